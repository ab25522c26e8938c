// The monitor daemon's internals, shared by its sources and its tests.
// Threads: the main thread runs the select loop and every bus callback; the
// timer library's thread runs the 5-second checks. Lock order: check lock ->
// module lock -> (the bus's own locks, inside monitor_send).
#ifndef MONITOR_MONITOR_INTERNAL_H
#define MONITOR_MONITOR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "libutils.h"
#include "qmb/msg.h"  // the log record and LOG_RECORD_MSG
#include "qmb/qmb.h"
#include "qztimer.h"

// ---- Operating-system calls ----
// Everything that acts on the machine goes through this table, so tests can
// replace it: they never kill, reboot, run commands or wait for real.
struct monitor_os {
  int (*run_command)(const char *command);  // system(); its status
  // Runs command for reading (popen) and reads at most size bytes of its
  // output into buf; the byte count, or -1 when the command cannot be run.
  int (*read_command)(const char *command, char *buf, int size);
  int (*kill)(pid_t pid, int sig);
  int (*reboot)(int how);
  void (*sleep_us)(unsigned us);
  long (*wall_clock)();  // seconds since the epoch
  long (*uptime)();      // whole seconds since boot
};
extern const monitor_os kMonitorRealOs;
extern monitor_os g_monitor_os;

// Plain diagnostic line on standard output (the text carries its own "\n"),
// written at once.
void monitor_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// While held, this thread's lines (and the bus's diagnostics) gather in
// standard output's buffer and are written together when it lets go: one
// write for the echoes of a run of records, not one each.
void monitor_output_hold(bool hold);

// Every callback's first check: a payload of exactly the expected length;
// otherwise "Monitor: receive invalid msg.\n" and false.
bool monitor_payload_ok(const void *payload, int length, size_t expected);

// Creates path for writing without following a symbolic link, refusing
// anything but a regular file owned by this process's user; truncates it
// when asked. The descriptor (close-on-exec), or -1.
int create_private_file(const char *path, bool truncate, bool append);

// ---- Bus ----
static_assert(MSG_MONITOR_ID == 5000 && LOG_RECORD_MSG == 34);
enum : uint32_t {
  LOG_CLEAN_MSG = 33,
  KOVA_STATE_MSG = 38,
  STREAM_REPORT_MSG = 61,
  MODULE_POLL_MSG = 68,
  MODULE_ALIVE_MSG = 69,
  CHECK_REGISTER_MSG = 70,
  EVENT_RAISE_MSG = 71,
  EXCEPTION_NOTICE_MSG = 72,
  LOG_NOTICE_MSG = 95,
};

extern qmb_handler *bus_handler;  // null when there is none
extern int bus_fd;

// The one path by which the monitor sends: refuses the bus's reserved ranges
// (id <= 32, 12289..20480) with -1, else qmb_send's result.
int monitor_send(uint32_t id, const void *data, unsigned length);
// The same, telling the outcome for each peer (qmb_send_each).
int monitor_send_each(uint32_t id, const void *data, unsigned length, const qmb_send_hooks *hooks);

// Whether a sender of the guarded messages (clean, state, stream, alive,
// register, raise) may be obeyed: root or the monitor's own user.
bool monitor_sender_allowed(uid_t uid);

// Creates the bus handler at 5000. While another process holds that port,
// says who (pid, uid) and tries again every second, for kBusIdentityTries
// seconds in all; null when it never got it.
constexpr int kBusIdentityTries = 30;
qmb_handler *create_bus_handler();
// The process holding netlink port `port` of the bus's protocol: true with
// its pid and uid (-1 each when they cannot be found) when the port is taken.
bool bus_port_holder(uint32_t port, pid_t *pid, long *uid);

// ---- Shared-memory log ring ----
constexpr key_t kRingShmKey = 444348;
constexpr key_t kRingSemKey = 444347;
constexpr uint32_t kRingSegmentBytes = 65536;
constexpr uint32_t kRingNoticeBytes = 2048;
constexpr int kLogRecordBytes = sizeof(msg_log_record);
static_assert(kLogRecordBytes == 204);
constexpr int kRingLineBytes = 1024;  // line buffer, NUL included
constexpr int kRingRetryMs = 20;      // how soon the main loop retries lines a reader held up
constexpr int kReceivesPerWake = 64;  // messages the main loop takes per wake-up at most

struct log_ring_state {
  char *ring_base;
  uint32_t ring_size;  // usable bytes: one less than the segment
  uint32_t ring_used;  // stored lines with their NULs
  int ring_shm_id;
  int ring_sem_id;
  uint32_t appended;   // bytes stored since the last notice
  uint32_t evicted;    // bytes dropped since the last notice
};
// Written by the main thread only.
extern log_ring_state g_log_ring;

int ring_init();
void ring_release();
// Moves lines that arrived while a reader held the semaphore into the ring;
// false while they still have to wait.
bool ring_flush_backlog();
// Around a run of messages taken at one wake-up: their log records go into
// the ring together at the end, under one hold of the semaphore, in order
// and with the notices they make due.
void ring_batch_begin();
void ring_batch_end();
int log_record_cb(const void *payload, int length);
int log_clean_cb(const void *payload, int length);

// ---- Regular check handles and auto-recovery modules ----
struct check_handle {
  list_head link;  // first
  int32_t id;
  int32_t type;
};

struct recovery_module {
  list_head link;  // first
  int32_t id;
  uint32_t missed;
  int32_t reported;
  int32_t limit;   // <= 0: kDefaultModuleLimit
  uint32_t owner_port;  // bus port that registered it (0: unknown), where its polls go
};

constexpr int32_t kDefaultModuleLimit = 24;

extern std::mutex g_check_lock;   // guards g_check_list; held across actions
extern std::mutex g_module_lock;  // guards g_module_list; never held while taking the check lock
extern list_head g_check_list;
extern list_head g_module_list;

void check_list_init();   // empties the list and adds the five default handles
void module_list_init();  // empties the list
// Unlinks and frees every handle and module (tests; the daemon never does).
void registry_clear();
void add_check_handle(int32_t id, int32_t type);
int32_t raise_event(int32_t id);
void run_periodic_checks();
int32_t module_check();
int module_alive_cb(const void *payload, int length);
int check_register_cb(const void *payload, int length);
// check_register_cb for a registration that came from bus port sender_port.
int check_register_from(const void *payload, int length, uint32_t sender_port);
int event_raise_cb(const void *payload, int length);

// ---- Main-application supervision ----
// Shared by the main thread (reports, start time-out, event 110) and the
// timer's thread (periodic checks, and the actions they raise): every field
// is atomic, and every counter update is one atomic operation.
// Payload of KOVA_STATE_MSG.
struct kova_state_msg {
  char name[64];  // NUL-terminated when shorter than the field
  int32_t pid;
};
static_assert(sizeof(kova_state_msg) == 68);

struct supervision_state {
  std::atomic<int32_t> main_pid{0};            // 0 none, -1 kova_no_restart, > 0 the pid
  std::atomic<int32_t> kova_start_uptime{-1};  // seconds; -1: no start being timed
  std::atomic<uint32_t> alive_seen{0};
  std::atomic<uint64_t> alive_elapsed_us{0};
  std::atomic<uint32_t> stream_bits{3};
  std::atomic<uint32_t> stream_check_on{1};
  std::atomic<uint64_t> stream_elapsed_us{0};
};
extern supervision_state g_supervision;

constexpr int32_t kStartTimeoutSec = 120;
constexpr uint64_t kCheckPeriodUs = 5000000;
constexpr uint64_t kSilenceLimitUs = 180000000;

// Back to the values at program start (tests).
void supervision_reset();
int kova_state_cb(const void *payload, int length);
int stream_report_cb(const void *payload, int length);
void start_timeout_check();
int32_t stream_check();
// Whether the process in main_pid has gone (a signal-0 test fails).
bool main_application_gone();
// A restarted application starts with fresh supervision: the main-alive and
// stream counters at 0, main-alive not yet seen.
void supervision_restarted();
int32_t main_alive_check();

// ---- Recovery actions ----
enum {
  ACTION_INIT_RESTART = 1,
  ACTION_INIT_RESTART_GUARDED = 2,
  ACTION_DIRECT_RESTART = 3,
  ACTION_DIRECT_RESTART_GUARDED = 4,
  ACTION_NOTIFY = 5,
};
using recovery_action = int32_t (*)(int32_t event);
// Indexed by action type; entry 0 is unused. Called under the check lock.
extern const recovery_action kRecoveryActions[6];

constexpr uint64_t kKillPollUs = 10000;
constexpr uint64_t kKillWaitUs = 60000000;
constexpr long kRebootHistorySec = 86400;

int record_exception(int32_t event, int init_flag, int direct_flag);
// SIGKILL, then signal-0 polls for up to a minute; true when the process is gone.
bool kill_and_wait(pid_t pid);
int32_t action_init_restart(int32_t event);
int32_t action_init_restart_guarded(int32_t event);
int32_t action_direct_restart(int32_t event);
int32_t action_direct_restart_guarded(int32_t event);
int32_t action_notify(int32_t event);

// ---- Daemon ----
extern struct qz_timer check_timer;

// Start-up from the bus handler to the ready file; 0, or the exit status.
int monitor_start();
// The select loop; returns after a select failure and the shutdown.
void monitor_loop();
enum class MonitorStart {
  kDetached,    // fork, the parent returns 0, the child leads a session of its own
  kForeground,  // stays the started process, for init systems that supervise it
};
// The whole program: detaches (unless told not to), starts, loops; the exit
// status.
int monitor_main(MonitorStart how);

#endif  // MONITOR_MONITOR_INTERNAL_H

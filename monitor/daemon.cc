// Start-up, the one-second select loop, the 5-second timer and shutdown.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

#include "monitor/monitor_internal.h"

qmb_handler *bus_handler = nullptr;
int bus_fd = -1;
struct qz_timer check_timer = {};

namespace {

constexpr uint64_t kCheckPeriodNs = 5000000000ull;
constexpr uint64_t kIdleUs = 1000000;
constexpr uint64_t kRetryUs = kRingRetryMs * 1000ull;
constexpr int kBusQueueBytes = 2 * 1024 * 1024;
constexpr const char kReadyFile[] = "/tmp/monitor_ready";

// The bus entry of one message: guarded messages change the monitor's state
// (restarts, reboots, the log), so only root or the monitor's own user may
// send them; the kernel supplies the sender's uid.
// Cb takes the payload and its length, and the sender's port when it needs it.
template <auto Cb, uint32_t Mid, bool Guarded>
int bus_entry(qmb_handler *h, const void *payload, int length, uint32_t sender_port) {
  if (Guarded) {
    uint32_t uid = static_cast<uint32_t>(-1);
    if (qmb_get_sender_cred(h, &uid, nullptr) != 0 || !monitor_sender_allowed(uid)) {
      monitor_print("Monitor: refuse msg %u from uid %u.\n", Mid, uid);
      return -1;
    }
  }
  if constexpr (std::is_invocable_v<decltype(Cb), const void *, int, uint32_t>) {
    return Cb(payload, length, sender_port);
  } else {
    return Cb(payload, length);
  }
}

struct bus_entry_def {
  uint32_t mid;
  qmb_callback callback;
};

// Attached in this order, before and after the registries are set up.
constexpr bus_entry_def kEarlyEntries[] = {
    {LOG_RECORD_MSG, bus_entry<log_record_cb, LOG_RECORD_MSG, false>},
    {LOG_CLEAN_MSG, bus_entry<log_clean_cb, LOG_CLEAN_MSG, true>},
    {KOVA_STATE_MSG, bus_entry<kova_state_cb, KOVA_STATE_MSG, true>},
};
constexpr bus_entry_def kLateEntries[] = {
    {STREAM_REPORT_MSG, bus_entry<stream_report_cb, STREAM_REPORT_MSG, true>},
    {MODULE_ALIVE_MSG, bus_entry<module_alive_cb, MODULE_ALIVE_MSG, true>},
    {CHECK_REGISTER_MSG, bus_entry<check_register_from, CHECK_REGISTER_MSG, true>},
    {EVENT_RAISE_MSG, bus_entry<event_raise_cb, EVENT_RAISE_MSG, true>},
};

template <size_t N>
void attach_all(const bus_entry_def (&entries)[N]) {
  for (const bus_entry_def &e : entries) qmb_attach_event(bus_handler, e.mid, e.callback);
}

// Runs on the timer library's thread.
int check_timer_expired(void *) {
  run_periodic_checks();
  qz_set_timer(&check_timer, kCheckPeriodNs, 0);
  return 0;
}

uint64_t monotonic_us() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void write_ready_file() {
  int fd = create_private_file(kReadyFile, true, false);
  if (fd < 0) {
    monitor_print("Fail to create file %s", kReadyFile);
    return;
  }
  close(fd);
}

void ignore_signal(int) {}

// Every process's log records come to this one queue. The handler's 128 KiB
// hold under a millisecond of a busy sender's records: a deeper queue rides
// out the moments the daemon is not scheduled. Beyond the system's limit
// only with privilege; the handler's own size stays otherwise.
void deepen_bus_queue() {
  int bytes = kBusQueueBytes;
  int fd = qmb_get_sockfd(bus_handler);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

void shutdown_after_select_failure() {
  monitor_print("monitor: select error, abort.\n");
  ring_release();
  qmb_destroy_handler(bus_handler);
  bus_handler = nullptr;
}

}  // namespace

int monitor_send(uint32_t id, const void *data, unsigned length) {
  return monitor_send_each(id, data, length, nullptr);
}

int monitor_send_each(uint32_t id, const void *data, unsigned length, const qmb_send_hooks *hooks) {
  if (id <= QMB_MID_RESERVED_MAX || (id >= QMB_MID_BOX_REFUSED_MIN && id <= QMB_MID_GLOBAL_MAX)) return -1;
  return qmb_send_each(bus_handler, id, data, length, hooks);
}

bool monitor_sender_allowed(uid_t uid) { return uid == 0 || uid == geteuid(); }

int monitor_start() {
  bus_handler = create_bus_handler();
  if (bus_handler == nullptr) {
    monitor_print("Monitor: create event handler failed.\n");
    return 255;
  }
  monitor_print("Monitor: create event handler ok.\n");
  deepen_bus_queue();
  attach_all(kEarlyEntries);
  check_list_init();
  module_list_init();
  attach_all(kLateEntries);
  if (ring_init() != 0) {
    qmb_destroy_handler(bus_handler);
    bus_handler = nullptr;
    return 255;
  }
  bus_fd = qmb_get_sockfd(bus_handler);
  check_timer.func = check_timer_expired;
  check_timer.data = nullptr;
  if (qz_create_timer(&check_timer) == 0) qz_set_timer(&check_timer, kCheckPeriodNs, 0);
  write_ready_file();
  return 0;
}

void monitor_loop() {
  // A whole second without a message raises the idle event. While log lines
  // wait for a reader to give the ring back, the wait is cut into short
  // slices so that they are retried without waiting for traffic; the idle
  // second still counts from the last message.
  uint64_t quiet_since = monotonic_us();
  // Traffic holds the idle event off, but any local process can keep the
  // bus busy: a dead application is looked for at least once a second
  // whatever comes.
  uint64_t looked_at = quiet_since;
  for (;;) {
    fflush(stdout);  // what the timer's thread or the bus wrote meanwhile
    bool backlog = !ring_flush_backlog();
    uint64_t idle = monotonic_us() - quiet_since;
    uint64_t wait = idle < kIdleUs ? kIdleUs - idle : 0;
    bool slice = backlog && wait > kRetryUs;
    if (slice) wait = kRetryUs;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(bus_fd, &readable);
    struct timeval timeout {static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
    int ready = select(bus_fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) break;
    start_timeout_check();
    if (ready == 0) {
      if (slice) continue;
      raise_event(110);
      quiet_since = looked_at = monotonic_us();
    } else if (FD_ISSET(bus_fd, &readable)) {
      // A run of messages per wake-up, up to the queue running dry: a busy
      // sender's records would otherwise overflow the queue while each one
      // paid for its own select and its own hold of the ring's semaphore.
      monitor_output_hold(true);
      ring_batch_begin();
      for (int taken = 0, n = 0; taken < kReceivesPerWake; taken += n) {
        n = qmb_receive_batch(bus_handler, kReceivesPerWake - taken);
        if (n <= 0) break;
      }
      ring_batch_end();
      monitor_output_hold(false);
      quiet_since = monotonic_us();
      if (quiet_since - looked_at >= kIdleUs) {
        looked_at = quiet_since;
        if (main_application_gone()) raise_event(110);
      }
    }
  }
  shutdown_after_select_failure();
}

int monitor_main(MonitorStart how) {
  // Lines reach a log file or pipe as they are written: monitor_print
  // flushes each, and the main loop every run of messages and every pass.
  setvbuf(stdout, nullptr, _IOFBF, 0);
  // A reader of our output that goes away (a logger that exits) must not
  // end the daemon: a write then only fails with EPIPE, which the output
  // functions ignore. A handler, not SIG_IGN, so that the programs we start
  // get the default back at exec.
  struct sigaction on_pipe {};
  on_pipe.sa_handler = ignore_signal;
  on_pipe.sa_flags = SA_RESTART;
  sigemptyset(&on_pipe.sa_mask);
  sigaction(SIGPIPE, &on_pipe, nullptr);
  if (how == MonitorStart::kDetached) {
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
      monitor_print("monitor: fork error");
      fflush(stdout);
      return 1;
    }
    if (child > 0) return 0;
    if (setsid() < 0) return 1;
  }
  [[maybe_unused]] int in_root = chdir("/");  // nothing is opened relative to it
  umask(0);
  prctl(PR_SET_NAME, "Monitor", 0, 0, 0);
  int status = monitor_start();
  if (status != 0) return status;
  monitor_loop();
  return 0;
}

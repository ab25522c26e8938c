// Recovery actions, chosen by a handle's action type and run inside a raise
// (under the check lock, on whichever thread raised).
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "monitor/monitor_internal.h"

namespace {

constexpr const char kExceptionFile[] = "/tmp/exception_file";
constexpr const char kExceptionLockFile[] = "/tmp/exception_file_lock";

constexpr const char kRestartMarker[] = "/tmp/main_restart";
constexpr const char kRebootHistory[] = "/tmp/exception_reboot";
constexpr const char kInitRestartCommand[] = "/etc/init.d/main start &";
constexpr const char kDirectRestartCommand[] = "/bin/main &";
// The exact process name: a bare "pgrep main" also matches every process
// whose name merely contains "main".
constexpr const char kFindMainCommand[] = "pgrep -x main";
constexpr int kPgrepReadBytes = 63;

// The process id at the start of the first line "pgrep" prints, or 0.
pid_t find_main_process() {
  char text[kPgrepReadBytes + 1];
  int n = g_monitor_os.read_command(kFindMainCommand, text, kPgrepReadBytes);
  if (n < 0) n = 0;
  if (n > 0 && text[n - 1] == '\n') --n;
  text[n] = '\0';
  long pid = 0;
  for (const char *p = text; *p >= '0' && *p <= '9' && pid <= INT32_MAX; ++p) pid = pid * 10 + (*p - '0');
  return pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// Whether the reboot history's first line for event is at most a day old.
// The file is someone else's: a planted FIFO must not block the open, a
// link is not followed.
bool rebooted_recently(int32_t event) {
  long now = g_monitor_os.wall_clock();
  int fd = open(kRebootHistory, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  FILE *history = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (history == nullptr) {
    if (fd >= 0) close(fd);
    monitor_print("Fail to open file %s", kRebootHistory);
    return false;
  }
  bool recent = false;
  int id = 0;
  long when = 0;
  while (fscanf(history, "%d,%ld\n", &id, &when) == 2) {
    if (id != event) continue;
    recent = when >= now - kRebootHistorySec;  // now - when <= a day, without overflow on any when
    break;
  }
  fclose(history);
  return recent;
}

}  // namespace

int record_exception(int32_t event, int init_flag, int direct_flag) {
  time_t now = static_cast<time_t>(g_monitor_os.wall_clock());
  struct tm tm {};
  localtime_r(&now, &tm);
  monitor_print("[%04d-%02d-%02d %02d:%02d:%02d] exception event(type:%d) happened.\n", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, event);

  // The lock file tells readers of the exception file that an append is on.
  int lock_fd = create_private_file(kExceptionLockFile, true, false);
  if (lock_fd < 0) monitor_print("Fail to create file %s", kExceptionLockFile);

  int result = -1;
  int fd = create_private_file(kExceptionFile, false, true);
  if (fd < 0) {
    monitor_print("Fail to create file %s", kExceptionFile);
  } else {
    char line[64];
    int len = snprintf(line, sizeof line, "%d,%d,%d,%ld\n", event, init_flag, direct_flag, static_cast<long>(now));
    // One write of the whole line: O_APPEND keeps concurrent appenders from
    // interleaving inside it.
    result = write(fd, line, static_cast<size_t>(len)) == len ? 0 : -1;
    if (close(fd) != 0) result = -1;
    if (result != 0) monitor_print("Fail to create file %s", kExceptionFile);
  }

  if (lock_fd >= 0) {
    close(lock_fd);
    unlink(kExceptionLockFile);
  }
  return result;
}

bool kill_and_wait(pid_t pid) {
  g_monitor_os.kill(pid, SIGKILL);
  for (uint64_t waited_us = 0;; waited_us += kKillPollUs) {
    if (g_monitor_os.kill(pid, 0) != 0) return true;
    if (waited_us >= kKillWaitUs) return false;
    g_monitor_os.sleep_us(kKillPollUs);
  }
}

int32_t action_init_restart(int32_t event) {
  supervision_state &s = g_supervision;
  pid_t pid = s.main_pid.load();
  if (pid <= 0) return -1;
  // Event 110 comes every idle second: it only replaces a process that is gone.
  if (event == 110 && g_monitor_os.kill(pid, 0) == 0) return -1;
  record_exception(event, 1, 0);
  if (!kill_and_wait(pid)) return 0;
  s.main_pid = 0;
  int fd = create_private_file(kRestartMarker, true, false);
  if (fd < 0) {
    monitor_print("Fail to create file %s", kRestartMarker);
  } else {
    close(fd);
  }
  g_monitor_os.run_command(kInitRestartCommand);
  supervision_restarted();
  // Lock order: the check lock (held by the raise) -> the module lock.
  std::lock_guard<std::mutex> lock(g_module_lock);
  for (list_head *p = g_module_list.next; p != &g_module_list; p = p->next) {
    auto *m = reinterpret_cast<recovery_module *>(p);
    m->reported = 0;
    m->limit = 0;
  }
  return 0;
}

int32_t action_direct_restart(int32_t event) {
  supervision_state &s = g_supervision;
  pid_t pid = s.main_pid.load();
  record_exception(event, 0, 1);
  if (pid <= 0) pid = find_main_process();
  if (pid <= 0 || kill_and_wait(pid)) {
    s.main_pid = 0;
    g_monitor_os.run_command(kDirectRestartCommand);
    // Counters left over from the killed process would have the new one
    // killed again at the next check.
    supervision_restarted();
    return 0;
  }
  monitor_print("Monitor: event(%d) happened, restart system.\n", event);
  g_monitor_os.sleep_us(1000000);
  if (g_monitor_os.reboot(RB_AUTOBOOT) != 0) {
    monitor_print("Monitor: reboot fail!");
    return -1;
  }
  return 0;
}

int32_t action_init_restart_guarded(int32_t event) {
  return rebooted_recently(event) ? action_notify(event) : action_init_restart(event);
}

int32_t action_direct_restart_guarded(int32_t event) {
  return rebooted_recently(event) ? action_notify(event) : action_direct_restart(event);
}

int32_t action_notify(int32_t event) {
  record_exception(event, 0, 0);
  return monitor_send(EXCEPTION_NOTICE_MSG, nullptr, 0);
}

const recovery_action kRecoveryActions[6] = {
    nullptr,           action_init_restart,          action_init_restart_guarded, action_direct_restart,
    action_direct_restart_guarded, action_notify,
};

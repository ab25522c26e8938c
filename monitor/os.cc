// The real operating-system calls behind the monitor's table, and the two
// small helpers every part of the monitor writes through.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "monitor/monitor_internal.h"

namespace {

int os_run_command(const char *command) { return system(command); }

int os_read_command(const char *command, char *buf, int size) {
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) return -1;
  size_t got = size > 0 ? fread(buf, 1, static_cast<size_t>(size), pipe) : 0;
  pclose(pipe);
  return static_cast<int>(got);
}

int os_kill(pid_t pid, int sig) { return kill(pid, sig); }

// The exception line written just before must survive the reboot.
int os_reboot(int how) {
  sync();
  return reboot(how);
}

void os_sleep_us(unsigned us) { usleep(us); }

long os_wall_clock() { return static_cast<long>(time(nullptr)); }

long os_uptime() { return static_cast<long>(get_sys_uptime()); }

}  // namespace

const monitor_os kMonitorRealOs = {
    os_run_command, os_read_command, os_kill, os_reboot, os_sleep_us, os_wall_clock, os_uptime,
};

monitor_os g_monitor_os = kMonitorRealOs;

namespace {
thread_local bool t_output_held = false;
}  // namespace

void monitor_print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  // Written at once (also the texts without a line end), unless this
  // thread holds its output for a run of messages.
  if (!t_output_held) fflush(stdout);
}

void monitor_output_hold(bool hold) {
  t_output_held = hold;
  if (!hold) fflush(stdout);
}

bool monitor_payload_ok(const void *payload, int length, size_t expected) {
  if (payload != nullptr && length >= 0 && static_cast<size_t>(length) == expected) return true;
  monitor_print("Monitor: receive invalid msg.\n");
  return false;
}

int create_private_file(const char *path, bool truncate, bool append) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; the checks after
  // it refuse anything that is not our own regular file (a FIFO, a device, a
  // hard link someone else made) before a single byte is truncated.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = open(path, flags, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      (truncate && ftruncate(fd, 0) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

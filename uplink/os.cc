// The real operating-system calls behind the uplink's table, and its one
// way of writing a diagnostic.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "libutils.h"
#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

int64_t os_monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long os_wall_clock() { return static_cast<long>(time(nullptr)); }

long os_uptime() { return static_cast<long>(get_sys_uptime()); }

int os_fstat(int fd, struct stat *st) { return ::fstat(fd, st); }

}  // namespace

const uplink_os kUplinkRealOs = {os_monotonic_ms, os_wall_clock, os_uptime, os_fstat};
uplink_os g_uplink_os = kUplinkRealOs;

void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

}  // namespace uplink

// Recovery actions, chosen by a handle's action type and run inside a raise
// (under the check lock, on whichever thread raised).
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "monitor/monitor_internal.h"

namespace {

constexpr const char kExceptionFile[] = "/tmp/exception_file";
constexpr const char kExceptionLockFile[] = "/tmp/exception_file_lock";

// A type whose action is not in place yet changes nothing.
int32_t action_not_built(int32_t) { return -1; }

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

int32_t action_notify(int32_t event) {
  record_exception(event, 0, 0);
  return monitor_send(EXCEPTION_NOTICE_MSG, nullptr, 0);
}

const recovery_action kRecoveryActions[6] = {
    action_not_built, action_not_built, action_not_built, action_not_built, action_not_built, action_notify,
};

// System uptime of the device utility library.
#include <time.h>

#include "libutils.h"

extern "C" unsigned long get_sys_uptime(void) {
  // CLOCK_BOOTTIME keeps counting through suspend, as the device's uptime does.
  struct timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<unsigned long>(now.tv_sec);
}

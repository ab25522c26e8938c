// Shared set-up of the fuzz targets.
#ifndef TESTS_SOAK_FUZZ_FUZZ_QUIET_H
#define TESTS_SOAK_FUZZ_FUZZ_QUIET_H

#include <stdio.h>
#include <stdlib.h>

#include "qmb/msg.h"

// The library's messages are formatted at every level (their arguments are
// part of what is checked) but not shown: a message box stands in and
// standard output goes to /dev/null.
inline void fuzz_quiet_messages() {
  static char box;
  g_msg_box_handler = reinterpret_cast<qmb_handler *>(&box);
  msg_set_debug_level(0);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

#endif  // TESTS_SOAK_FUZZ_FUZZ_QUIET_H

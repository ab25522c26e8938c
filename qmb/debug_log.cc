// Levelled debug log: one coloured, time-stamped line per accepted call.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "qmb/msg.h"

qmb_handler *g_msg_box_handler = nullptr;

namespace {

constexpr unsigned kMaxLevel = 3;

constexpr const char *kLevelTags[kMaxLevel + 1] = {
    "\033[43;37m[VERBOSE]\033[0m",
    "\033[44;37m[TRACE]\033[0m",
    "\033[45;37m[WARN]\033[0m",
    "\033[41;37m[ERROR]\033[0m",
};

// A plain word in the original design; relaxed atomics give the same cost
// without a data race when one thread changes the level while others log.
std::atomic<unsigned> debug_level{kMaxLevel};

}  // namespace

extern "C" int msg_debug(unsigned level, const char *function, int line, const char *format, ...) {
  // Set once by msg_box_init, possibly on another thread.
  if (__atomic_load_n(&g_msg_box_handler, __ATOMIC_ACQUIRE) == nullptr) return -1;
  if (level > kMaxLevel || function == nullptr || format == nullptr) return -1;
  if (level < debug_level.load(std::memory_order_relaxed)) return 0;

  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  printf("[%04d-%02d-%02d %02d:%02d:%02d] %s %s():%d - ", local.tm_year + 1900, local.tm_mon + 1,
         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kLevelTags[level], function, line);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fputs("\n", stdout);
  return 0;
}

extern "C" int msg_set_debug_level(unsigned level) {
  if (level > kMaxLevel) return -1;
  debug_level.store(level, std::memory_order_relaxed);
  return 0;
}

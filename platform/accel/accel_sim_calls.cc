// The call log, the per-function counts and fault injection, with their test API.
#include "accel_sim_calls.h"

#include <stdarg.h>
#include <stdio.h>

#include "accel_sim_state.h"

namespace accel_sim {

// Guards each SDK call and serves the log to tests from the same shared state. The lock is taken
// before the body runs and is not recursive, so a function holding a Call must not enter another
// one or a test function here. Counting goes on even when recording is off.
Call::Call(const char *function, const char *fmt, ...) : s_(sim()), lock_(s_.mutex) {
  CallLog &log = s_.log;
  if (log.recording) {
    char args[160];
    va_list ap;
    va_start(ap, fmt);
    // Arguments longer than 159 characters are cut.
    vsnprintf(args, sizeof args, fmt, ap);
    va_end(ap);
    log.calls.push_back(std::string(function) + "(" + args + ")");
  }
  log.call_counts[function] += 1;
  auto it = log.faults.find(function);
  // A fault fires once: armed with 2, it lets one call pass (2 to 1), hits the next (1 to 0), and
  // then stays at 0, which means disarmed.
  if (it != log.faults.end() && it->second.remaining > 0 && --it->second.remaining == 0) {
    failed_ = true;
    code_ = it->second.code;
  }
}

// The lock member is destroyed after this body, so the update still runs under the lock.
Call::~Call() { update_live(s_); }

}  // namespace accel_sim

using accel_sim::sim;

extern "C" {

void accel_sim_record_calls(int on) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  sim().log.recording = on != 0;
}

size_t accel_sim_call_count(void) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  return sim().log.calls.size();
}

const char *accel_sim_call(size_t index) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  return index < sim().log.calls.size() ? sim().log.calls[index].c_str() : nullptr;
}

void accel_sim_clear_calls(void) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  sim().log.calls.clear();
  // Armed faults survive a clear.
  sim().log.call_counts.clear();
}

void accel_sim_fail_call(const char *function, unsigned nth, int32_t code) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  if (function != nullptr) sim().log.faults[function] = accel_sim::Fault{nth, code};
}

unsigned accel_sim_calls_of(const char *function) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  const auto &counts = sim().log.call_counts;
  auto it = function == nullptr ? counts.end() : counts.find(function);
  return it == counts.end() ? 0 : it->second;
}

}  // extern "C"

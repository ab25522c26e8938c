// The call log and fault injection: every SDK call of the simulator goes
// through one Call guard, which takes the simulator's lock, counts the call,
// records it while a test asks for the log, and tells whether an armed fault
// hits it.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_CALLS_H
#define PLATFORM_ACCEL_ACCEL_SIM_CALLS_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace accel_sim {

struct Sim;

struct Fault {
  unsigned remaining = 0;  // 1: the next call fails
  int32_t code = 0;
};

struct CallLog {
  bool recording = false;
  std::vector<std::string> calls;               // only while recording
  std::map<std::string, unsigned> call_counts;  // by function: bounded by the API's size
  std::map<std::string, Fault> faults;
};

class Call {
 public:
  __attribute__((format(printf, 3, 4))) Call(const char *function, const char *fmt, ...);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  Sim &s() { return s_; }
  bool injected() const { return failed_; }
  int32_t code() const { return code_; }

 private:
  Sim &s_;
  std::lock_guard<std::mutex> lock_;
  bool failed_ = false;
  int32_t code_ = 0;
};

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_CALLS_H

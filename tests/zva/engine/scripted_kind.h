// A task kind whose behaviour a test scripts: it stands in for the load kind
// while the fixture lives, so queue and engine tests need no accelerator.
#ifndef TESTS_ZVA_ENGINE_SCRIPTED_KIND_H
#define TESTS_ZVA_ENGINE_SCRIPTED_KIND_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "zva/engine/task_kinds_internal.h"

namespace test {

// The record a scripted task runs on.
struct ScriptedTask {
  int32_t status = 0;         // what the task returns
  bool hold = false;          // block in proc until release()
  std::atomic<int> runs{0};   // how many times proc ran this record
};

class ScriptedKind {
 public:
  explicit ScriptedKind(unsigned type = 0);
  ~ScriptedKind();

  // Waits until `n` held tasks are blocked inside proc.
  void wait_held(int n);
  // Lets every held task (present and future) finish.
  void release();
  int started() const { return started_.load(); }
  // How many records the queue has checked (a check precedes taking a node).
  int checks() const { return checks_.load(); }

 private:
  static int check(void *param);
  static int32_t proc(void *param);

  unsigned type_;
  task_kind_ops saved_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::atomic<int> started_{0};
  std::atomic<int> checks_{0};
  static ScriptedKind *current_;
};

}  // namespace test

#endif  // TESTS_ZVA_ENGINE_SCRIPTED_KIND_H

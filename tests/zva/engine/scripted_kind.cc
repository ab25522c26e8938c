/*
 * Swaps the check and proc of one task kind for scripted ones and puts the saved callbacks back on
 * destruction. The static callbacks find their object through current_, so only one can be active
 * at a time. Held tasks wait in proc until release().
 */
#include "zva/engine/scripted_kind.h"

namespace test {

ScriptedKind *ScriptedKind::current_ = nullptr;

ScriptedKind::ScriptedKind(unsigned type) : type_(type), saved_(*task_kind(type)) {
  current_ = this;
  task_kind_ops *ops = task_kind(type);
  ops->check = check;
  ops->proc = proc;
}

ScriptedKind::~ScriptedKind() {
  // Wakes held tasks before the mutex and condition variable they wait on are destroyed.
  release();
  *task_kind(type_) = saved_;
  current_ = nullptr;
}

int ScriptedKind::check(void *param) {
  current_->checks_.fetch_add(1);
  return param != nullptr ? 0 : -1;
}

int32_t ScriptedKind::proc(void *param) {
  auto *task = static_cast<ScriptedTask *>(param);
  ScriptedKind *self = current_;
  self->started_.fetch_add(1);
  if (task->hold) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    ++self->held_;
    self->cv_.notify_all();
    self->cv_.wait(lock, [self] { return self->released_; });
  }
  task->runs.fetch_add(1);
  return task->status;
}

void ScriptedKind::wait_held(int n) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this, n] { return held_ >= n; });
}

void ScriptedKind::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

}  // namespace test

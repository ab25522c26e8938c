/*
 * Makes a chosen malloc call return null, counting calls only while a FailAlloc is alive; the
 * state is global, so two objects alive at once would disturb each other.
 */
#include "fail_alloc.h"

#include <stddef.h>

#include <atomic>

extern "C" void *__real_malloc(size_t size);

namespace {
std::atomic<bool> armed{false};
std::atomic<int> fail_at{0};
std::atomic<int> seen{0};
}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  // Counting starts at 1, so a target of 0 matches no call.
  if (armed.load() && seen.fetch_add(1) + 1 == fail_at.load()) return nullptr;
  return __real_malloc(size);
}

namespace test {

FailAlloc::FailAlloc(int nth) {
  seen.store(0);
  fail_at.store(nth);
  armed.store(true);
}

FailAlloc::~FailAlloc() { armed.store(false); }

int FailAlloc::calls() const { return seen.load(); }

}  // namespace test

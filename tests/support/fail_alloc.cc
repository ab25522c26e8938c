#include "support/fail_alloc.h"

#include <stddef.h>

#include <atomic>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void __real_free(void *p);

namespace {

constexpr int kTracked = 64;

std::atomic<bool> armed{false};
std::atomic<int> fail_at{0};
std::atomic<int> seen{0};
std::atomic<void *> live[kTracked];

}  // namespace

namespace {

// malloc and calloc share one count: the nth allocation of either fails.
template <typename Allocate>
void *counted(Allocate allocate) {
  if (!armed.load()) return allocate();
  const int n = seen.fetch_add(1) + 1;
  if (n == fail_at.load()) return nullptr;
  void *p = allocate();
  if (p != nullptr && n <= kTracked) live[n - 1].store(p);
  return p;
}

}  // namespace

// The wrappers are exported: a shared library of the program (libqmb) whose
// allocator references are unversioned, as under AddressSanitizer, binds to
// them too, and the link fails if they are hidden.
#define FAIL_ALLOC_EXPORT __attribute__((visibility("default")))

extern "C" FAIL_ALLOC_EXPORT void *__wrap_malloc(size_t size) {
  return counted([size] { return __real_malloc(size); });
}

extern "C" FAIL_ALLOC_EXPORT void *__wrap_calloc(size_t count, size_t size) {
  return counted([count, size] { return __real_calloc(count, size); });
}

extern "C" FAIL_ALLOC_EXPORT void __wrap_free(void *p) {
  if (p != nullptr) {
    for (auto &slot : live) {
      void *expected = p;
      if (slot.compare_exchange_strong(expected, nullptr)) break;
    }
  }
  __real_free(p);
}

namespace test {

FailAlloc::FailAlloc(int nth) {
  for (auto &slot : live) slot.store(nullptr);
  seen.store(0);
  fail_at.store(nth);
  armed.store(true);
}

FailAlloc::~FailAlloc() { armed.store(false); }

int FailAlloc::calls() const { return seen.load(); }

int FailAlloc::live_blocks() const {
  int n = 0;
  for (auto &slot : live) n += slot.load() != nullptr;
  return n;
}

}  // namespace test

// Fails a chosen malloc or calloc call of the code under test, and sees what is freed.
// A test program that links `test_fail_alloc` is linked with
// --wrap=malloc,calloc,free, so every malloc, calloc and free of its statically linked code
// (the library under test among it) goes through the wrappers; sanitizers
// keep working because the wrappers call the real functions. Calls are
// counted only while a FailAlloc is alive.
#ifndef TESTS_SUPPORT_FAIL_ALLOC_H
#define TESTS_SUPPORT_FAIL_ALLOC_H

namespace test {

class FailAlloc {
 public:
  // nth = 0 only counts; nth = k makes the k-th call return NULL (once).
  explicit FailAlloc(int nth = 0);
  ~FailAlloc();
  FailAlloc(const FailAlloc &) = delete;
  FailAlloc &operator=(const FailAlloc &) = delete;
  // malloc and calloc calls seen so far, the failed one included.
  int calls() const;
  // Blocks allocated while armed and not freed yet (the first 64 are tracked).
  int live_blocks() const;
};

}  // namespace test

#endif  // TESTS_SUPPORT_FAIL_ALLOC_H

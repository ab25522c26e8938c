// Fails a chosen malloc call of the code under test. The test executable is
// linked with -Wl,--wrap=malloc, so every malloc of the statically linked
// library goes through the wrapper; calls are counted only while a
// FailAlloc is alive.
#ifndef TESTS_ZVA_FACE_FAIL_ALLOC_H
#define TESTS_ZVA_FACE_FAIL_ALLOC_H

namespace test {

class FailAlloc {
 public:
  // nth = 0 only counts; nth = k makes the k-th call return NULL (once).
  explicit FailAlloc(int nth = 0);
  ~FailAlloc();
  FailAlloc(const FailAlloc &) = delete;
  FailAlloc &operator=(const FailAlloc &) = delete;
  // malloc calls seen so far, the failed one included.
  int calls() const;
};

}  // namespace test

#endif  // TESTS_ZVA_FACE_FAIL_ALLOC_H

// The assessment's two allocations, each made to fail for real: the call
// fails with 255, reports what it must, and frees everything it took.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/iqa/iqa_test_util.h"

namespace {

// While armed, counts the malloc calls of libzva, fails the one numbered
// fail_call (from 1), and records the blocks of the first kTracked calls so
// that the test can see them freed.
std::atomic<bool> armed{false};
std::atomic<int> calls{0};
std::atomic<int> fail_call{0};
constexpr int kTracked = 2;
std::atomic<void *> live[kTracked];

int live_blocks() {
  int n = 0;
  for (auto &p : live) n += p.load() != nullptr;
  return n;
}

}  // namespace

// The program is linked with --wrap=malloc and --wrap=free: the calls of
// its statically linked code (libzva among it) come here, and __real_*
// reach the C library's (or the sanitizer's) functions.
extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *p);

extern "C" void *__wrap_malloc(size_t size) {
  if (!armed.load()) return __real_malloc(size);
  const int n = calls.fetch_add(1) + 1;
  if (n == fail_call.load()) return nullptr;
  void *p = __real_malloc(size);
  if (n <= kTracked) live[n - 1].store(p);
  return p;
}

extern "C" void __wrap_free(void *p) {
  if (p != nullptr) {
    for (auto &slot : live) {
      void *expected = p;
      if (slot.compare_exchange_strong(expected, nullptr)) break;
    }
  }
  __real_free(p);
}

namespace {

struct Outcome {
  int32_t rc;
  int mallocs;
  int leaked;
  std::string text;
};

// One assessment with the n-th allocation failing (0: none fails).
Outcome assess_failing(iqa_test::request &r, int n) {
  test::StdoutCapture out;
  fflush(stdout);
  calls.store(0);
  fail_call.store(n);
  armed.store(true);
  const int32_t rc = r.run();
  armed.store(false);
  Outcome o{rc, calls.load(), live_blocks(), out.text()};
  for (auto &p : live) p.store(nullptr);
  return o;
}

TEST(FaceQualityMemory, EachAllocationFailingIsReportedAndReleased) {
  test::DebugLogOn log(3);
  iqa_test::request ok(100);
  const Outcome good = assess_failing(ok, 0);
  ASSERT_EQ(good.rc, 0);
  EXPECT_EQ(good.mallocs, 2) << "the working block and the crop";
  EXPECT_EQ(good.leaked, 0);

  iqa_test::request first(100);
  memset(&first.req.result, 0xAB, sizeof first.req.result);
  const Outcome a = assess_failing(first, 1);
  EXPECT_EQ(a.rc, 255);
  EXPECT_TRUE(test::zva_messages(a.text).empty()) << "the working block fails silently";
  EXPECT_EQ(a.leaked, 0);
  EXPECT_EQ(first.req.result.sharpness, 0);
  EXPECT_EQ(first.req.result.overall, 0);

  iqa_test::request second(100);
  uint16_t points[5][2];
  memcpy(points, second.req.landmarks, sizeof points);
  const Outcome b = assess_failing(second, 2);
  EXPECT_EQ(b.rc, 255);
  EXPECT_EQ(test::zva_messages(b.text), std::vector<std::string>{"zva_iqa crop_img malloc failed."});
  EXPECT_NE(b.text.find(" zva_iqa_img_preprocess():"), std::string::npos);
  EXPECT_EQ(b.leaked, 0) << "the working block is released";
  EXPECT_EQ(memcmp(second.req.landmarks, points, sizeof points), 0);
  EXPECT_EQ(second.req.result.overall, 0);
}

}  // namespace

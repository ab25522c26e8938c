// The assessment's two allocations, each made to fail for real: the call
// fails with 255, reports what it must, and frees everything it took.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "support/fail_alloc.h"
#include "support/log_capture.h"
#include "zva/iqa/iqa_test_util.h"

namespace {

// Runs a full assessment with a chosen allocation forced to fail and gathers the return code,
// allocation counts and log text for the test to judge. A run without failures comes first and
// establishes that there are two allocations, so failing the first and then the second covers
// both.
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
  int32_t rc;
  int mallocs, leaked;
  {
    test::FailAlloc fail(n);
    rc = r.run();
    mallocs = fail.calls();
    leaked = fail.live_blocks();
  }
  return Outcome{rc, mallocs, leaked, out.text()};
}

TEST(FaceQualityMemory, EachAllocationFailingIsReportedAndReleased) {
  test::DebugLogOn log(3);
  iqa_test::request ok(100);
  const Outcome good = assess_failing(ok, 0);
  ASSERT_EQ(good.rc, 0);
  EXPECT_EQ(good.mallocs, 2) << "the working block and the crop";
  EXPECT_EQ(good.leaked, 0);

  iqa_test::request first(100);
  // The non-zero fill shows that the zero scores below were written by the failing call.
  memset(&first.req.result, 0xAB, sizeof first.req.result);
  const Outcome a = assess_failing(first, 1);
  EXPECT_EQ(a.rc, 255);
  EXPECT_TRUE(test::zva_messages(a.text).empty()) << "the working block fails silently";
  EXPECT_EQ(a.leaked, 0);
  EXPECT_EQ(first.req.result.sharpness, 0);
  EXPECT_EQ(first.req.result.overall, 0);

  // The landmarks are saved because this failure must leave them unmoved.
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

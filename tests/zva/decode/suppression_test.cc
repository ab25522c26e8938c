// The suppression gives exactly what the plain pair loop over calc_iou_xyxy
// gives: the same boxes suppressed and the same messages, in the same order,
// on crowded random candidates with degenerate, non-finite and already
// suppressed boxes, for thresholds on both sides of 0, at 0, NaN, and counts
// around every vector width and beyond the candidate cap.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/simd_targets.h"
#include "zva/zva.h"

namespace {

// The suppression as specified: for each box not suppressed, every later box
// of its class not suppressed yet whose overlap reaches the threshold.
void plain_suppression(std::vector<yolo_box> &boxes, float threshold) {
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].suppressed) continue;
    for (size_t j = i + 1; j < boxes.size(); ++j)
      if (!boxes[j].suppressed && boxes[j].cls == boxes[i].cls && calc_iou_xyxy(boxes[i], boxes[j]) >= threshold)
        boxes[j].suppressed = 1;
  }
}

// Boxes crowded on a small area, so that many pairs overlap, touch or nest;
// a few of them degenerate, non-finite or suppressed from the start.
std::vector<yolo_box> crowd(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.0f, 60.0f), size(0.5f, 20.0f);
  std::vector<yolo_box> boxes(n);
  for (size_t i = 0; i < n; ++i) {
    yolo_box &b = boxes[i];
    b.x1 = float(int(pos(rng)));  // whole pixels: edges that touch exactly
    b.y1 = pos(rng);
    b.x2 = b.x1 + (rng() % 3 == 0 ? float(int(size(rng))) : size(rng));
    b.y2 = b.y1 + size(rng);
    b.score = 1.0f - float(i) / float(n);
    b.cls = int32_t(rng() % 3) - 1;  // -1, 0 and 1
    b.suppressed = rng() % 50 == 0;
    switch (rng() % 40) {
      case 0: b.x2 = b.x1; break;                          // no width
      case 1: b.y2 = b.y1 - 1.0f; break;                   // upside down
      case 2: b.x1 = NAN; break;
      case 3: b.y2 = INFINITY; break;
      case 4: b.x1 = -INFINITY, b.x2 = INFINITY; break;
      default: break;
    }
  }
  return boxes;
}

TEST(Suppression, EqualsThePlainPairLoop) {
  const float thresholds[] = {0.45f, 0.0f, -0.1f, 1.0f, 1e-7f, NAN};
  const size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 200, 499, 500, 501, 700};
  for (int64_t target : test::simd_targets()) {
    test::ForceSimdTarget force(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (float threshold : thresholds)
      for (size_t n : counts) {
        std::vector<yolo_box> ours = crowd(n, uint32_t(n * 31 + 7)), plain = ours;
        std::string ours_log, plain_log;
        {
          test::DebugLogOn log(1);
          test::StdoutCapture out;
          ASSERT_EQ(yolo_non_maximum_suppression(ours.data(), unsigned(n), threshold), 0);
          ours_log = out.text();
        }
        {
          test::DebugLogOn log(1);
          test::StdoutCapture out;
          plain_suppression(plain, threshold);
          plain_log = out.text();
        }
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(ours[i].suppressed, plain[i].suppressed) << "box " << i << " of " << n << ", threshold " << threshold;
        EXPECT_EQ(test::zva_messages(ours_log), test::zva_messages(plain_log)) << n << ", threshold " << threshold;
        if (n >= 200 && threshold == 0.45f) {
          int suppressed = 0;
          for (const yolo_box &b : ours) suppressed += b.suppressed;
          EXPECT_GT(suppressed, int(n) / 20) << "the crowd overlaps";
        }
      }
  }
}

}  // namespace

// YOLOv3 decoding in the darknet layout.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zva/zva.h"

namespace {

// Worked out in double and narrowed to float once, because the tests below compare scores with
// EXPECT_EQ and a different rounding would show.
float sig(float v) { return float(1.0 / (1.0 + exp(-double(v)))); }

// One YOLOv3 layer of lw x lh cells and its decode memory.
struct V3 {
  V3(int lw, int lh, int classes) : lw(lw), lh(lh), classes(classes), cells(lw * lh) {
    // sig(-20) is about 2e-9, so a cell that put() never touched stays far below the 0.5
    // confidence threshold.
    floats.assign(size_t(3) * cells * (classes + 5), -20.0f);  // sure "no" everywhere
    layer.width = uint32_t(lw);
    layer.height = uint32_t(lh);
    predicts.resize(500);
    class_score.resize(size_t(3) * cells * classes + 16);
    swap.resize(size_t(3) * cells * (classes + 5) + 16);
    final_pred.resize(100);
    desc.class_num = classes;
    desc.nms_threshold = 0.45f;
    desc.confindence_threshold = 0.5f;
    desc.bottom_num = 1;
    desc.anchor_num = 9;
    // These three pointers lead into this same object, so a copied V3 would still read the arrays
    // of the one it was copied from; pass it by reference.
    desc.anchors_scale = scales;
    desc.mask = mask;
    desc.biases = biases;
    desc.mask_group_num = 3;
    // The input is 8 times the grid, matching scales[0]: a 2 x 2 layer belongs to a 16 x 16 input.
    input.width = uint32_t(lw * 8);
    input.height = uint32_t(lh * 8);
  }
  // Each anchor owns a block of classes + 5 planes, and each plane holds one value per cell. With
  // 4 cells and 3 classes, cell 1, anchor 0, channel 4 is at 1 + 0 + 4 * 4 = 17, and the same
  // value of anchor 1 is 32 further on, at 49.
  float &at(int cell, int anchor, int ch) { return floats[size_t(cell) + size_t(anchor) * cells * (classes + 5) + size_t(ch) * cells]; }
  // A candidate of class k at a cell and anchor, with raw values.
  void put(int cell, int anchor, float tx, float ty, float tw, float th, float obj, int k, float logit) {
    at(cell, anchor, 0) = tx;
    at(cell, anchor, 1) = ty;
    at(cell, anchor, 2) = tw;
    at(cell, anchor, 3) = th;
    at(cell, anchor, 4) = obj;
    at(cell, anchor, 5 + k) = logit;
  }
  // Returns the number of boxes left in final_pred. The layer's floats go in through a one-element
  // pointer array, in step with bottom_num = 1.
  int run() {
    float *f = floats.data();
    yolov3_det_mem mem = {predicts.data(), class_score.data(), swap.data(), final_pred.data()};
    return yolov3_detection_out(&layer, desc, &f, mem, input);
  }
  // Turns the first count boxes in final_pred into entries, so it needs an earlier run() unless
  // count is 0. The caller owns entries, and out points at them afterwards.
  int deliver(det_result *entries, zva_buffer *out, int count) {
    out->va = entries;
    yolov3_det_mem mem = {predicts.data(), class_score.data(), swap.data(), final_pred.data()};
    return Detection_PrintResult(count, mem, uint16_t(input.width), uint16_t(input.height), out);
  }

  int lw, lh, classes, cells;
  std::vector<float> floats;
  ai_buf layer{};
  ai_buf input{};
  std::vector<region_box> predicts;
  std::vector<float> class_score, swap;
  std::vector<yolov3_pred> final_pred;
  YOLOV3_DESC desc{};
  int scales[3] = {8, 16, 32};
  // The first two numbers are swapped so that anchor 0 takes the second pair of biases (8 x 4) and
  // anchor 1 the first (4 x 2); a decoder that skipped the mask would give wrong sizes.
  int mask[9] = {1, 0, 2, 3, 4, 5, 6, 7, 8};
  int biases[18] = {4, 2, 8, 4, 16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

TEST(Yolov3, DarknetLayoutGivesTheBoxAndClassPlusOne) {
  V3 v(2, 2, 3);
  v.put(1, 0, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 2, 5.0f);  // cell (col 1, row 0), anchor 0 = anchor number 1 (8 x 4)
  ASSERT_EQ(v.run(), 1);
  // x = (1 + 0.5) / 2 = 0.75, y = 0.25, w = 8 / 16 = 0.5, h = 4 / 16 = 0.25.
  const yolov3_pred &p = v.final_pred[0];
  // Corners are centre minus or plus half the size, times the 16-pixel input: (0.75 - 0.25) * 16 =
  // 8 and (0.25 - 0.125) * 16 = 2.
  EXPECT_EQ(p.x1, 8.0f);
  EXPECT_EQ(p.x2, 16.0f);
  EXPECT_EQ(p.y1, 2.0f);
  EXPECT_EQ(p.y2, 6.0f);
  EXPECT_EQ(p.score, sig(5.0f) * sig(6.0f));
  EXPECT_EQ(p.cls, 3);
  det_result entries[DET_RESULT_MAX];
  zva_buffer out{};
  EXPECT_EQ(v.deliver(entries, &out, 1), 0);
  // One entry takes 24 bytes, and its corners are fractions of the input: 8 / 16 = 0.5, 2 / 16 =
  // 0.125.
  EXPECT_EQ(out.size, 24u);
  EXPECT_EQ(entries[0].x1, 0.5f);
  EXPECT_EQ(entries[0].y1, 0.125f);
  EXPECT_EQ(entries[0].x2, 1.0f);
  EXPECT_EQ(entries[0].y2, 0.375f);
  EXPECT_EQ(entries[0].clstype, 3.0f);
}

TEST(Yolov3, NothingAboveTheThreshold) {
  V3 v(2, 2, 2);
  EXPECT_EQ(v.run(), 0);
  det_result entries[DET_RESULT_MAX];
  zva_buffer out{};
  // A stale size from an earlier delivery, so the zero below must have been written by this call.
  out.size = 1200;
  v.deliver(entries, &out, 0);
  EXPECT_EQ(out.size, 0u);
}

TEST(Yolov3, SuppressionIgnoresTheClass) {
  V3 v(2, 2, 2);
  v.put(0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0, 2.0f);
  v.put(0, 1, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 1, 4.0f);  // anchor number 0 (4 x 2): inside the first box
  // The small box covers a quarter of the large one, an overlap of 0.25, so the threshold has to
  // be below that for suppression to happen.
  v.desc.nms_threshold = 0.2f;
  ASSERT_EQ(v.run(), 1);
  EXPECT_EQ(v.final_pred[0].cls, 2) << "the higher-scoring class 1 survives";
}

TEST(Yolov3, OverlapEqualToTheThresholdDoesNotSuppress) {
  V3 v(2, 2, 1);
  v.put(0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0, 4.0f);
  v.put(0, 1, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0, 2.0f);
  // The same two boxes as decoded above, as centre and size. The areas are 0.125 and 0.03125,
  // powers of two, so their ratio is exactly 0.25 with no rounding.
  region_box a{0.25f, 0.25f, 0.5f, 0.25f, 1, 0}, b{0.25f, 0.25f, 0.25f, 0.125f, 1, 0};
  v.desc.nms_threshold = box_iou_yolo(a, b);  // 0.25
  EXPECT_EQ(v.run(), 2);
  // One float step lower is enough for 0.25 to exceed the threshold, which pins the comparison as
  // strictly greater.
  v.desc.nms_threshold = std::nextafter(v.desc.nms_threshold, 0.0f);
  EXPECT_EQ(v.run(), 1);
}

TEST(Yolov3, EdgeLeftOfTheInputIsDeliveredAsZero) {
  V3 v(2, 2, 1);
  // The centre is at sig(-2) / 2 = 0.0596 and the width is 1, so x1 is (0.0596 - 0.5) * 16, about
  // -7.05, and x2 is about 8.95, which is delivered as 8 / 16 = 0.5.
  v.put(0, 2, -2.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0, 4.0f);  // anchor number 2 (16 x 16) near the left edge
  ASSERT_EQ(v.run(), 1);
  EXPECT_LT(v.final_pred[0].x1, 0.0f);
  det_result entries[DET_RESULT_MAX];
  zva_buffer out{};
  v.deliver(entries, &out, 1);
  EXPECT_EQ(entries[0].x1, 0.0f);
  EXPECT_EQ(entries[0].x2, std::floor(v.final_pred[0].x2) / 16);
}

TEST(Yolov3, AtMost50EntriesDelivered) {
  V3 v(8, 8, 1);
  // Each box is about 0.006 wide while the centres are 0.125 apart, so none is suppressed. The
  // logit grows with the cell, which gives every box a different score.
  for (int c = 0; c < 64; ++c) v.put(c, 0, 0.0f, 0.0f, -3.0f, -3.0f, 6.0f, 0, 1.0f + c * 0.01f);  // tiny, apart
  ASSERT_EQ(v.run(), 64);
  // Room for all 64, so the limit has to show in the size: 50 * 24 = 1200.
  std::vector<det_result> entries(64);
  zva_buffer out{};
  v.deliver(entries.data(), &out, 64);
  EXPECT_EQ(out.size, 1200u);
  EXPECT_GT(entries[0].score, entries[49].score);
}

// A textbook YOLOv3 decode of one layer: activations, candidates in scan
// order, sort by score, class-agnostic greedy suppression, pixel corners.
std::vector<yolov3_pred> textbook(V3 &v) {
  std::vector<region_box> cands;
  const int netw = v.lw * v.scales[0], neth = v.lh * v.scales[0];
  // Cells, then anchors, then classes: this order decides which candidates fit under the limit of
  // 500 and how equal scores are ranked after the sort.
  for (int c = 0; c < v.cells; ++c) {
    for (int a = 0; a < 3; ++a) {
      const int m = v.mask[a];
      const float obj = sig(v.at(c, a, 4));
      for (int k = 0; k < v.classes; ++k) {
        const float p = sig(v.at(c, a, 5 + k)) * obj;
        // One anchor can yield a candidate for each class that passes, not just its best one. A
        // score equal to the threshold is left out.
        if (!(p > v.desc.confindence_threshold) || cands.size() >= 500) continue;
        region_box b;
        b.x = (float(c % v.lw) + sig(v.at(c, a, 0))) / float(v.lw);
        b.y = (float(c / v.lw) + sig(v.at(c, a, 1))) / float(v.lh);
        b.w = float(v.biases[2 * m] * exp(double(v.at(c, a, 2))) / netw);
        b.h = float(v.biases[2 * m + 1] * exp(double(v.at(c, a, 3))) / neth);
        b.score = p;
        b.cls = k;
        cands.push_back(b);
      }
    }
  }
  // A stable sort keeps equal scores in scan order, so the expected result is well defined.
  std::stable_sort(cands.begin(), cands.end(), [](const region_box &a, const region_box &b) { return a.score > b.score; });
  std::vector<bool> gone(cands.size(), false);
  std::vector<yolov3_pred> kept;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (gone[i]) continue;
    const region_box &a = cands[i];
    for (size_t j = i + 1; j < cands.size(); ++j) {
      const region_box &b = cands[j];
      const float ow = std::min(a.x + a.w * 0.5f, b.x + b.w * 0.5f) - std::max(a.x - a.w * 0.5f, b.x - b.w * 0.5f);
      const float oh = std::min(a.y + a.h * 0.5f, b.y + b.h * 0.5f) - std::max(a.y - a.h * 0.5f, b.y - b.h * 0.5f);
      // Without the sign test, boxes apart on both axes would multiply two negative lengths into a
      // positive area.
      const float inter = ow < 0 || oh < 0 ? 0.0f : ow * oh;
      if (!gone[j] && inter / (b.w * b.h + a.w * a.h - inter) > v.desc.nms_threshold) gone[j] = true;
    }
    if (kept.size() < 100) {
      const double W = v.input.width, H = v.input.height;
      // The 0.5 here is a double, unlike the 0.5f in the suppression above; the corners are
      // narrowed to float only at the end, as the exact comparisons need.
      kept.push_back(yolov3_pred{float((a.x - a.w * 0.5) * W), float((a.y - a.h * 0.5) * H), float((a.x + a.w * 0.5) * W),
                                 float((a.y + a.h * 0.5) * H), a.score, a.cls + 1});
    }
  }
  return kept;
}

TEST(Yolov3, AgreesWithATextbookDecoderOnRandomTensors) {
  // A fixed seed repeats the same tensors on each run, so a failing round can be reproduced.
  std::mt19937 rng(17);
  std::normal_distribution<float> n(0.0f, 2.0f);
  for (int round = 0; round < 20; ++round) {
    // Unequal sides make a mix-up of width and height visible.
    V3 v(6, 5, 3);
    for (float &f : v.floats) f = n(rng);
    v.desc.nms_threshold = 0.2f + 0.1f * (round % 5);
    const int count = v.run();
    const auto want = textbook(v);
    ASSERT_EQ(count, int(want.size())) << round;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(v.final_pred[i].score, want[i].score) << round << " " << i;
      EXPECT_EQ(v.final_pred[i].cls, want[i].cls);
      EXPECT_EQ(v.final_pred[i].x1, want[i].x1);
      EXPECT_EQ(v.final_pred[i].y2, want[i].y2);
    }
  }
}

TEST(Yolov3Helpers, CorrectBoxesOnASquareGridLeavesTheBox) {
  region_box box{0.3f, 0.6f, 0.2f, 0.1f, 0.9f, 1};
  const region_box before = box;
  EXPECT_EQ(correct_yolo_boxes(&box, 13, 13, 416, 416, 1), 416);
  EXPECT_EQ(memcmp(&box, &before, sizeof box), 0);
  // With 0 as the last argument the box is scaled to grid cells, so 0.3 becomes 3.9; with 1 it
  // stays a fraction.
  EXPECT_EQ(correct_yolo_boxes(&box, 13, 13, 416, 416, 0), 416);
  EXPECT_FLOAT_EQ(box.x, 0.3f * 13);
  EXPECT_FLOAT_EQ(box.h, 0.1f * 13);
}

TEST(Yolov3Helpers, OverlapAndIou) {
  EXPECT_EQ(overlap_yolo(0.5f, 1.0f, 1.0f, 1.0f), 0.5f);
  // The spans are -0.5 to 0.5 and 2.5 to 3.5. The gap comes back as a negative length, and
  // box_intersection_yolo has to turn that into 0.
  EXPECT_EQ(overlap_yolo(0.0f, 1.0f, 3.0f, 1.0f), -2.0f);
  const region_box a{0, 0, 2, 2, 1, 0}, b{1, 0, 2, 2, 1, 0}, far{5, 5, 1, 1, 1, 0};
  EXPECT_EQ(box_intersection_yolo(a, b), 2.0f);
  // Two areas of 4 less the shared 2.
  EXPECT_EQ(box_union_yolo(a, b), 6.0f);
  EXPECT_EQ(box_iou_yolo(a, b), 2.0f / 6.0f);
  EXPECT_EQ(box_intersection_yolo(a, far), 0.0f);
  EXPECT_EQ(sigmoid(0.0f), 0.5f);
}

TEST(Yolov3Helpers, CompNeverReportsEquality) {
  const region_box lo{0, 0, 0, 0, 0.1f, 0}, hi{0, 0, 0, 0, 0.9f, 0};
  EXPECT_EQ(comp(&lo, &hi), 1);
  EXPECT_EQ(comp(&hi, &lo), -1);
  // Anything but a lower first score gives -1, even an item against itself, so callers can't use 0
  // to detect a tie.
  EXPECT_EQ(comp(&hi, &hi), -1);
}

TEST(Yolov3Helpers, NmsDropsBelowMinScoreAndKeepsOrder) {
  region_box items[] = {{0.5f, 0.5f, 0.2f, 0.2f, 0.9f, 0}, {0.5f, 0.5f, 0.2f, 0.2f, 0.8f, 1},
                        {0.1f, 0.1f, 0.1f, 0.1f, 0.7f, 2}, {0.9f, 0.9f, 0.1f, 0.1f, -0.5f, 3}};
  // The second box equals the first and is suppressed, the last is below the minimum score of 0,
  // and the survivors move up to the front of the array.
  EXPECT_EQ(yolo_nms(items, 4, 0, 0.5f), 2);
  EXPECT_EQ(items[0].cls, 0);
  EXPECT_EQ(items[1].cls, 2);
}

TEST(Yolov3Helpers, PrintDetectoutInfo) {
  yolov3_pred preds[2] = {{1, 2, 3, 4, 0.5f, 3}, {5, 6, 7, 8, 0.25f, 1}};
  yolov3_det_mem mem = {nullptr, nullptr, nullptr, preds};
  testing::internal::CaptureStdout();
  const int ret = print_detectout_info(2, mem);
  fflush(stdout);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text,
            "obj info: (clstype: 3 score: 0.500000 [1.000000 2.000000 3.000000 4.000000])\r\n"
            "obj info: (clstype: 1 score: 0.250000 [5.000000 6.000000 7.000000 8.000000])\r\n");
  // 78 is the length of one printed line, not the 156 of both; with a count of 0 or less, the
  // count itself comes back.
  EXPECT_EQ(ret, 78);
  EXPECT_EQ(print_detectout_info(0, mem), 0);
  EXPECT_EQ(print_detectout_info(-3, mem), -3);
}

}  // namespace

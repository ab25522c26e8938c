// YOLOv5 and YOLOv6 decoding: hand-computed grids, the sort's exact order,
// suppression edges, buffer limits, and a textbook cross-check.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/zva.h"

namespace {

// Float layers of a YOLOv5 network of input h x w: layer L has 3 anchors of
// (h / stride) x (w / stride) cells of classes + 5 values.
struct V5Layers {
  V5Layers(int h, int w, int classes, int layers = 1) : h(h), w(w), per(classes + 5) {
    // Layer l has stride 8 << l, so a 16 x 16 input with one class gives 3 * 2 * 2 * 6 = 72
    // floats. All start at zero, which scores 0, so only cells a test fills can become candidates.
    for (int l = 0; l < layers; ++l) data.emplace_back(size_t(3) * (h >> (3 + l)) * (w >> (3 + l)) * per, 0.0f);
  }
  float *cell(int layer, int anchor, int y, int x) {
    const int cols = w >> (3 + layer), rows = h >> (3 + layer);
    // Anchors are the outermost index, then rows, then columns, with a cell's values side by side.
    // In that 16 x 16 layer, anchor 1, y 1, x 1 starts at ((1 * 2 + 1) * 2 + 1) * 6 = 42.
    return data[layer].data() + ((size_t(anchor) * rows + y) * cols + x) * per;
  }
  std::vector<float *> ptrs() {
    std::vector<float *> p;
    for (auto &d : data) p.push_back(d.data());
    return p;
  }
  int h, w, per;
  std::vector<std::vector<float>> data;
};

// A result buffer for one decode. buf.size goes in as the capacity and comes back as the bytes
// written, from which count() is derived, so each decode needs a new object. The array has one
// entry beyond DET_RESULT_MAX to show a write past the end.
struct Out {
  det_result entries[DET_RESULT_MAX + 1];
  zva_buffer buf{};
  Out() {
    memset(entries, 0x7F, sizeof entries);  // a pattern that no decoder writes
    buf.va = entries;
    buf.size = DET_RESULT_BYTES;
  }
  int count() const { return int(buf.size / sizeof(det_result)); }
  // Compares bytes up to and including the spare last entry, so it finds both stale entries after
  // the results and an overrun.
  bool untouched_from(int i) const {
    det_result pattern;
    memset(&pattern, 0x7F, sizeof pattern);
    for (; i <= DET_RESULT_MAX; ++i)
      if (memcmp(&entries[i], &pattern, sizeof pattern) != 0) return false;
    return true;
  }
};

// Working space for candidates, which the caller has to supply at its full size of YOLO_BOX_MAX.
std::vector<yolo_box> box_area() { return std::vector<yolo_box>(YOLO_BOX_MAX); }

void put(float *p, std::vector<float> values) { std::copy(values.begin(), values.end(), p); }

// Takes the description by value because the decoder wants a pointer to a mutable one. The pointer
// table and the working boxes live only for the call, the results stay in `out`. Height is passed
// before width.
int decode_v5(YOLO_DESC desc, V5Layers &l, Out &out) {
  auto boxes = box_area();
  auto ptrs = l.ptrs();
  return post_proc_yolov5(&desc, ptrs.data(), boxes.data(), &out.buf, float(l.h), float(l.w));
}

TEST(Yolov5, OneCellGivesItsBox) {
  V5Layers l(16, 16, 1);
  // The values of a cell are x, y, width, height, objectness and then one score per class; the
  // box's score is 0.9 * 1.0.
  put(l.cell(0, 0, 0, 1), {0.5f, 0.5f, 0.5f, 0.5f, 0.9f, 1.0f});
  Out out;
  EXPECT_EQ(decode_v5({1, 1, 0.45f, 0.25f}, l, out), 0);
  ASSERT_EQ(out.count(), 1);
  // cx = (2 * 0.5 - 0.5 + 1) * 8 = 12, cy = 4; half sizes 0.5 * 4 * 0.25 * (10, 13) = (5, 6.5).
  const det_result e = out.entries[0];
  // Coordinates are divided by the input size and not clipped: the box reaches from y -2.5 to x 17
  // in an input of 16, and the results keep the negative value and the one above 1.
  EXPECT_EQ(e.x1, 7.0f / 16);
  EXPECT_EQ(e.x2, 17.0f / 16);
  EXPECT_EQ(e.y1, -2.5f / 16);
  EXPECT_EQ(e.y2, 10.5f / 16);
  EXPECT_EQ(e.score, 0.9f);
  EXPECT_EQ(e.clstype, 0.0f);
  EXPECT_TRUE(out.untouched_from(1));
}

TEST(Yolov5, AnchorsAndLayersOfTheBuiltInTable) {
  V5Layers l(32, 32, 2, 2);
  // With a stride of 16 this layer has 2 x 2 cells. Class 1 wins with 0.8 against 0.3, and the
  // objectness of 1 leaves that score as it is.
  put(l.cell(1, 2, 1, 0), {0.25f, 0.75f, 0.5f, 1.0f, 1.0f, 0.3f, 0.8f});  // layer 1, anchor 2: (59, 119)
  Out out;
  decode_v5({2, 2, 0.45f, 0.25f}, l, out);
  ASSERT_EQ(out.count(), 1);
  // cx = (0.5 - 0.5 + 0) * 16 = 0, cy = (1.5 - 0.5 + 1) * 16 = 32; half w = 0.5 * 4 * 0.25 * 59 = 29.5, half h = 238.
  EXPECT_EQ(out.entries[0].x1, -29.5f / 32);
  EXPECT_EQ(out.entries[0].x2, 29.5f / 32);
  EXPECT_EQ(out.entries[0].y1, (32.0f - 238.0f) / 32);
  EXPECT_EQ(out.entries[0].score, 0.8f);
  EXPECT_EQ(out.entries[0].clstype, 1.0f);
}

TEST(Yolov5, ScoreEqualToTheThresholdMakesNoCandidate) {
  V5Layers l(16, 16, 1);
  // 1.0 * 0.25 equals the threshold exactly and is dropped, while the next float above it in the
  // following cell is kept; a comparison with >= would give two results.
  put(l.cell(0, 0, 0, 0), {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.25f});
  put(l.cell(0, 1, 1, 1), {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, std::nextafter(0.25f, 1.0f)});
  Out out;
  decode_v5({1, 1, 0.45f, 0.25f}, l, out);
  ASSERT_EQ(out.count(), 1);
  EXPECT_EQ(out.entries[0].score, std::nextafter(0.25f, 1.0f));
}

TEST(Yolov5, NoCandidateWritesNothing) {
  V5Layers l(16, 16, 3);
  Out out;
  decode_v5({1, 3, 0.45f, 0.25f}, l, out);
  // The size has to be set to 0 even with no candidates, or the caller would take the capacity it
  // passed in for results.
  EXPECT_EQ(out.buf.size, 0u);
  EXPECT_TRUE(out.untouched_from(0));
  Out none;
  decode_v5({0, 3, 0.45f, 0.25f}, l, none);  // bottom_num 0
  EXPECT_EQ(none.buf.size, 0u);
  EXPECT_TRUE(none.untouched_from(0));
}

TEST(Yolov5, SuppressionIsPerClassAndAtTheThreshold) {
  // Two classes at the same place: both delivered. Within a class, the later
  // box goes when its overlap equals the threshold and stays just above it.
  V5Layers l(16, 16, 2);
  // The first box has centre (4, 4) and half sizes (5, 6.5). The square roots below give anchor 1
  // the same halves, 0.5 * 4 * 5 / 32 * 16 = 5 and 0.5 * 4 * 6.5 / 60 * 30 = 6.5, but class 1.
  put(l.cell(0, 0, 0, 0), {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.9f, 0.0f});
  put(l.cell(0, 0, 1, 1), {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.8f});
  // Anchor 1 (16 x 30) sized to cover the first box almost exactly.
  put(l.cell(0, 1, 0, 0), {0.5f, 0.5f, sqrtf(5.0f / 32), sqrtf(6.5f / 60), 1.0f, 0.0f, 0.85f});
  put(l.cell(0, 0, 0, 1), {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.7f, 0.0f});   // class 0, shifted by a cell
  Out probe;
  // No overlap can reach a threshold of 2, so all four boxes come out by score: 0.9, 0.85, 0.8,
  // 0.7. Entries 0 and 3 are therefore the two of class 0.
  decode_v5({1, 2, 2.0f, 0.25f}, l, probe);  // nothing suppressed
  ASSERT_EQ(probe.count(), 4);
  const auto as_box = [](const det_result &e) {
    // Multiplying by 16 undoes the division exactly, as it is a power of two, so the overlap
    // computed here is the very float the decoder compares with the threshold.
    return yolo_box{e.x1 * 16, e.y1 * 16, e.x2 * 16, e.y2 * 16, e.score, int(e.clstype), 0};
  };
  const float iou = calc_iou_xyxy(as_box(probe.entries[0]), as_box(probe.entries[3]));
  ASSERT_GT(iou, 0.0f);
  Out at;
  // The class-0 pair overlaps by about 26 / 234 = 0.11. The two class-1 boxes share only about 10
  // / 250 = 0.04 and both stay at this threshold.
  decode_v5({1, 2, iou, 0.25f}, l, at);
  EXPECT_EQ(at.count(), 3);
  EXPECT_EQ(at.entries[2].score, 0.8f) << "the shifted class-0 box went";
  Out above;
  decode_v5({1, 2, std::nextafter(iou, 1.0f), 0.25f}, l, above);
  EXPECT_EQ(above.count(), 4);
}

TEST(Yolov5, First500CandidatesInScanOrderAndBest50Written) {
  V5Layers l(256, 256, 1);  // 3 x 32 x 32 = 3072 predictions
  int n = 0;
  for (int a = 0; a < 3; ++a)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x, ++n) put(l.cell(0, a, y, x), {0.5f, 0.5f, 0.1f, 0.1f, 1.0f, 0.3f + n * 1e-4f});
  Out out;
  // The cap of 500 applies while scanning, before the sort: later cells score up to about 0.607
  // and still never get in. The threshold of 2 keeps suppression out of the count.
  decode_v5({1, 1, 2.0f, 0.25f}, l, out);
  ASSERT_EQ(out.count(), 50);
  EXPECT_EQ(out.buf.size, 1200u);
  // Scores rise in scan order: the best of the first 500 are cells 499 down to 450.
  for (int k = 0; k < 50; ++k) EXPECT_EQ(out.entries[k].score, 0.3f + (499 - k) * 1e-4f) << k;
  EXPECT_TRUE(out.untouched_from(50));
}

TEST(Yolov6, DistancesFromTheCellCentre) {
  const int classes = 2, per = classes + 4;
  std::vector<float> layer(size_t(2) * 2 * per, 0.0f);
  // One prediction per cell and no anchors: distances to the left, top, right and bottom edges in
  // cells, then the class scores. There is no objectness, so the score is the class value itself.
  put(&layer[(0 * 2 + 1) * per], {0.5f, 0.25f, 1.0f, 0.75f, 0.1f, 0.6f});
  float *layers[] = {layer.data()};
  YOLO_DESC desc = {1, classes, 0.45f, 0.25f};
  auto boxes = box_area();
  Out out;
  EXPECT_EQ(post_proc_yolov6(&desc, layers, boxes.data(), &out.buf, 16.0f, 16.0f), 0);
  ASSERT_EQ(out.count(), 1);
  // Cell (x 1, y 0), centre (1.5, 0.5), stride 8.
  EXPECT_EQ(out.entries[0].x1, 8.0f / 16);
  EXPECT_EQ(out.entries[0].y1, 2.0f / 16);
  EXPECT_EQ(out.entries[0].x2, 20.0f / 16);
  EXPECT_EQ(out.entries[0].y2, 10.0f / 16);
  EXPECT_EQ(out.entries[0].score, 0.6f);
  EXPECT_EQ(out.entries[0].clstype, 1.0f);
}

TEST(YoloArgmax, FirstOfEqualMaximaWins) {
  float obj = 0.5f, scores[] = {0.2f, 0.7f, 0.7f}, score = 0;
  int cls = -1;
  EXPECT_EQ(yolo_class_argmax(&obj, scores, 3, &score, &cls), 0);
  EXPECT_EQ(cls, 1);
  EXPECT_EQ(score, 0.35f);
  // With no classes the result is still written: class 0 and a score of -0.5, which is the
  // objectness times -1.
  EXPECT_EQ(yolo_class_argmax(&obj, scores, 0, &score, &cls), 0);
  EXPECT_EQ(cls, 0);
  EXPECT_EQ(score, -0.5f);
}

std::vector<int> sorted_tags(std::vector<std::pair<float, int>> items) {
  std::vector<yolo_box> boxes;
  for (auto [score, tag] : items) boxes.push_back(yolo_box{0, 0, 1, 1, score, tag, 0});
  // The bounds are inclusive, so the last index is the size less one.
  yolo_descending_sort_box(boxes.data(), 0, int(boxes.size()) - 1, 7);
  std::vector<int> tags;
  for (const auto &b : boxes) tags.push_back(b.cls);
  return tags;
}

TEST(YoloSort, EqualScoresEndInTheProcedureOrder) {
  // Traced by hand through the partition steps.
  EXPECT_EQ(sorted_tags({{1, 0}, {1, 1}, {1, 2}}), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(sorted_tags({{2, 0}, {1, 1}, {2, 2}, {1, 3}}), (std::vector<int>{2, 0, 3, 1}));
  EXPECT_EQ(sorted_tags({{5, 0}}), std::vector<int>{0});
  EXPECT_EQ(sorted_tags({{1, 0}, {3, 1}, {2, 2}}), (std::vector<int>{1, 2, 0}));
}

TEST(YoloSort, RandomScoresComeOutDescending) {
  std::mt19937 rng(3);
  for (int n : {2, 3, 10, 100, 500, 1000}) {
    std::vector<yolo_box> boxes(n);
    // Only 50 different scores are drawn, so longer inputs are sure to hold ties. The unique index
    // in the class field lets the check below prove that no box was lost or doubled.
    for (int i = 0; i < n; ++i) boxes[i] = yolo_box{0, 0, 1, 1, float(rng() % 50) / 10, i, 0};
    auto before = boxes;
    ASSERT_EQ(yolo_descending_sort_box(boxes.data(), 0, n - 1, 7), 0);
    for (int i = 1; i < n; ++i) ASSERT_GE(boxes[i - 1].score, boxes[i].score) << n;
    std::vector<int> tags;
    for (const auto &b : boxes) tags.push_back(b.cls);
    std::sort(tags.begin(), tags.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(tags[i], i);
  }
  // One more than the 1000 boxes sorted successfully above; the call has to report failure.
  std::vector<yolo_box> many(1001);
  test::DebugLogOn log(1);
  test::StdoutCapture out;
  EXPECT_EQ(yolo_descending_sort_box(many.data(), 0, 1000, 7), -1) << "beyond the range stack";
}

TEST(YoloIou, DegenerateBoxesAreReportedAndNeverOverlap) {
  test::DebugLogOn log(1);
  test::StdoutCapture out;
  const yolo_box a{0, 0, 4, 4, 1, 0, 0}, flat{1, 1, 3, 1, 1, 0, 0}, apart{5, 0, 6, 4, 1, 0, 0};
  EXPECT_EQ(calc_iou_xyxy(a, flat), 0.0f);
  EXPECT_EQ(calc_iou_xyxy(a, apart), 0.0f);
  // The small constant in the divisor keeps even a box's overlap with itself just below 1, so the
  // 4 x 4 box does not reach a threshold of exactly 1.0.
  EXPECT_EQ(calc_iou_xyxy(a, a), float(16.0 / (16.0 + 0.000001)));
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"Invalid box coordinates."});
}

// A textbook decoder: candidates in scan order (at most 500), sorted by
// score, greedy suppression per class; the library's arithmetic for boxes.
using Kept = std::vector<std::tuple<float, int, float, float>>;  // score, class, x1, y2

Kept textbook_nms(std::vector<yolo_box> cands, float nms, int w, int h) {
  // Equal scores keep scan order here but not in the library's sort, so the comparison relies on
  // random tensors whose scores differ.
  std::stable_sort(cands.begin(), cands.end(), [](const yolo_box &a, const yolo_box &b) { return a.score > b.score; });
  Kept kept;
  std::vector<bool> gone(cands.size(), false);
  for (size_t i = 0; i < cands.size(); ++i) {
    if (gone[i]) continue;
    // The limit of 50 applies to what is reported, not to suppression, and coordinates are divided
    // by the input size as in the results.
    if (kept.size() < 50) kept.emplace_back(cands[i].score, cands[i].cls, cands[i].x1 / w, cands[i].y2 / h);
    for (size_t j = i + 1; j < cands.size(); ++j) {
      const yolo_box &a = cands[i], &b = cands[j];
      if (gone[j] || a.cls != b.cls) continue;
      const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1), ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
      // Boxes that only touch have no overlap; without this test two negative extents would
      // multiply to a positive area.
      if (iw <= 0 || ih <= 0) continue;
      const double inter = iw * ih;
      const double uni = double(a.x2 - a.x1) * (a.y2 - a.y1) + double(b.x2 - b.x1) * (b.y2 - b.y1) - inter;
      if (inter / uni >= nms) gone[j] = true;
    }
  }
  return kept;
}

Kept textbook_v5(V5Layers &l, const YOLO_DESC &d) {
  const float anchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}}, {{30, 61}, {62, 45}, {59, 119}},
                                  {{116, 90}, {156, 198}, {373, 326}}};
  std::vector<yolo_box> cands;
  for (int layer = 0; layer < d.bottom_num; ++layer) {
    const int s = 8 << layer, rows = l.h / s, cols = l.w / s;
    for (int a = 0; a < 3; ++a)
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
          const float *p = l.cell(layer, a, y, x);
          // max_element returns the first of equal maxima, the same choice yolo_class_argmax
          // makes.
          const float *best = std::max_element(p + 5, p + 5 + d.class_num);
          const float score = p[4] * *best;
          // Written as a negated > so that a NaN score is dropped too. The cap counts accepted
          // candidates in scan order.
          if (!(score > d.confindence_threshold) || cands.size() >= 500) continue;
          // Evaluated in double and rounded to float once, because expect_kept compares for exact
          // equality and a different rounding step would show.
          const float cx = float((2.0 * p[0] - 0.5 + x) * s), cy = float((2.0 * p[1] - 0.5 + y) * s);
          const float hw = 0.5f * float(4.0 * p[2] * p[2] * anchors[layer][a][0]);
          const float hh = 0.5f * float(4.0 * p[3] * p[3] * anchors[layer][a][1]);
          cands.push_back(yolo_box{cx - hw, cy - hh, cx + hw, cy + hh, score, int(best - (p + 5)), 0});
        }
  }
  return textbook_nms(cands, d.nms_threshold, l.w, l.h);
}

Kept textbook_v6(const std::vector<std::vector<float>> &layers, int h, int w, const YOLO_DESC &d) {
  std::vector<yolo_box> cands;
  for (int layer = 0; layer < d.bottom_num; ++layer) {
    const int s = 8 << layer, rows = h / s, cols = w / s;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const float *p = layers[layer].data() + (size_t(y) * cols + x) * (d.class_num + 4);
        const float *best = std::max_element(p + 4, p + 4 + d.class_num);
        if (!(*best > d.confindence_threshold) || cands.size() >= 500) continue;
        const float cx = x + 0.5f, cy = y + 0.5f, fs = float(s);
        cands.push_back(yolo_box{(cx - p[0]) * fs, (cy - p[1]) * fs, (cx + p[2]) * fs, (cy + p[3]) * fs, *best,
                                 int(best - (p + 4)), 0});
      }
  }
  return textbook_nms(cands, d.nms_threshold, w, h);
}

void expect_kept(const Out &out, const Kept &want, int round) {
  // Fatal, so that the loop never indexes `want` past its end; it returns from this helper only,
  // and the caller goes on to its next round.
  ASSERT_EQ(out.count(), int(want.size())) << round;
  for (int k = 0; k < out.count(); ++k) {
    EXPECT_EQ(out.entries[k].score, std::get<0>(want[k])) << round << " " << k;
    EXPECT_EQ(out.entries[k].clstype, float(std::get<1>(want[k])));
    EXPECT_EQ(out.entries[k].x1, std::get<2>(want[k]));
    EXPECT_EQ(out.entries[k].y2, std::get<3>(want[k]));
  }
}

TEST(Yolov6, AgreesWithATextbookDecoderOnRandomTensors) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int h = 64, w = 96, classes = 4;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<float>> layers;
    for (int l = 0; l < 3; ++l) {
      layers.emplace_back(size_t(h >> (3 + l)) * (w >> (3 + l)) * (classes + 4));
      for (float &v : layers.back()) v = 2.0f * u(rng);
    }
    // Values run from 0 to 2, so a threshold of 1.6 passes a cell when any of its four classes
    // exceeds it. The suppression threshold cycles through 0.3, 0.35, 0.4, 0.45 and 0.5.
    const YOLO_DESC d = {3, classes, 0.3f + 0.05f * (round % 5), 1.6f};
    float *ptrs[3] = {layers[0].data(), layers[1].data(), layers[2].data()};
    auto boxes = box_area();
    Out out;
    post_proc_yolov6(const_cast<YOLO_DESC *>(&d), ptrs, boxes.data(), &out.buf, float(h), float(w));
    expect_kept(out, textbook_v6(layers, h, w, d), round);
  }
}

TEST(Yolov5, AgreesWithATextbookDecoderOnRandomTensors) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int round = 0; round < 20; ++round) {
    // A 64 x 96 input has 96 + 24 + 6 = 126 cells in its three layers, or 378 predictions with
    // three anchors, so these rounds stay under the cap of 500.
    V5Layers l(64, 96, 3, 3);
    for (auto &layer : l.data)
      for (float &v : layer) v = u(rng);
    const YOLO_DESC d = {3, 3, 0.3f + 0.05f * (round % 5), 0.5f};
    Out out;
    decode_v5(d, l, out);
    expect_kept(out, textbook_v5(l, d), round);
  }
}

}  // namespace

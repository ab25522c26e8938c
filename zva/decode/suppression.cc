// Per-class non-maximum suppression of the YOLOv5/YOLOv6 candidates and the
// overlap measure it uses.
//
// The suppression is quadratic in the candidates (up to 500), so the pair
// test is made cheap without changing a single result: every box is checked
// once for what calc_iou_xyxy would refuse, and a vector pass over all later
// boxes of one box rejects, in single precision, the pairs that are disjoint
// or of another class or already suppressed. Min, max and subtraction are
// exact in IEEE arithmetic, so a pair rejected there has an overlap of 0 in
// calc_iou_xyxy as well; every other pair goes through calc_iou_xyxy's own
// formula (double division included), in the same order as the plain double
// loop, so the boxes, their order and the messages stay the same.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zva/decode/suppression.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "zva/decode/suppression_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Marks the boxes after i that box i suppresses (see suppress_after).
void SuppressAfter(SuppressionBoxes &s, uint32_t i, uint32_t count, float threshold, yolo_box *boxes) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t lanes = hn::Lanes(d);
  if (lanes > kSuppressionPad) {  // wider than the padding: box by box
    for (uint32_t j = i + 1; j < count; ++j) suppress_pair(boxes, i, j, threshold);
    return;
  }
  const auto x1 = hn::Set(d, s.x1[i]), y1 = hn::Set(d, s.y1[i]), x2 = hn::Set(d, s.x2[i]), y2 = hn::Set(d, s.y2[i]);
  const auto cls = hn::Set(di, s.cls[i]);
  const auto zero = hn::Zero(d);
  // The columns are padded to whole vectors; lanes from count on are ignored.
  for (size_t j = i + 1; j < count; j += lanes) {
    const auto iw = hn::Sub(hn::Min(hn::LoadU(d, s.x2 + j), x2), hn::Max(hn::LoadU(d, s.x1 + j), x1));
    const auto ih = hn::Sub(hn::Min(hn::LoadU(d, s.y2 + j), y2), hn::Max(hn::LoadU(d, s.y1 + j), y1));
    const auto same = hn::RebindMask(d, hn::Eq(hn::LoadU(di, s.cls + j), cls));
    // Irregular boxes always go through the exact test (its message).
    const auto irregular = hn::RebindMask(d, hn::Ne(hn::LoadU(di, s.irregular + j), hn::Zero(di)));
    const auto overlap = hn::And(hn::Gt(iw, zero), hn::Gt(ih, zero));
    const auto live = hn::RebindMask(d, hn::Ne(hn::LoadU(di, s.live + j), hn::Zero(di)));
    const auto candidate = hn::And(hn::And(same, live), hn::Or(overlap, irregular));
    if (hn::AllFalse(d, candidate)) continue;
    const size_t end = j + lanes < count ? j + lanes : count;
    for (size_t k = j; k < end; ++k)
      if (suppress_pair(boxes, i, uint32_t(k), threshold)) s.live[k] = 0;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <math.h>

#include <algorithm>

#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace zva {
HWY_EXPORT(SuppressAfter);

// The dispatch macros name a kernel as seen from its own namespace (the
// static-dispatch form of a single-target build as well).
void suppress_after(SuppressionBoxes &s, uint32_t i, uint32_t count, float threshold, yolo_box *boxes) {
  HWY_DYNAMIC_DISPATCH(SuppressAfter)(s, i, count, threshold, boxes);
}

}  // namespace zva

float iou_of(const yolo_box &a, const yolo_box &b) {
  if (a.x1 >= a.x2 || a.y1 >= a.y2 || b.x1 >= b.x2 || b.y1 >= b.y2) {
    ZVA_LOG_AS("calc_iou_xyxy", 3, ZVA_COLOR_ERROR, "Invalid box coordinates.");
    return 0.0f;
  }
  const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  if (iw <= 0) return 0.0f;
  const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (ih <= 0) return 0.0f;
  const float inter = iw * ih;
  const float u = (b.x2 - b.x1) * (b.y2 - b.y1) + (a.x2 - a.x1) * (a.y2 - a.y1) - inter;
  return static_cast<float>(inter / (static_cast<double>(u) + 0.000001));
}

bool suppress_pair(yolo_box *boxes, uint32_t i, uint32_t j, float threshold) {
  yolo_box &b = boxes[j];
  if (b.suppressed || b.cls != boxes[i].cls || !(iou_of(boxes[i], b) >= threshold)) return false;
  b.suppressed = 1;
  return true;
}

namespace {

// What calc_iou_xyxy refuses (and reports) or where the vector pass's min
// and max could differ from std::min and std::max: NaN, and infinities
// to be safe.
bool irregular_box(const yolo_box &b) {
  return !(b.x1 < b.x2) || !(b.y1 < b.y2) || !isfinite(b.x1) || !isfinite(b.y1) || !isfinite(b.x2) ||
         !isfinite(b.y2);
}

// The plain double loop, for what the vector pass does not take: thresholds
// at or below 0 (disjoint boxes suppress each other there) and more boxes
// than the pass has room for.
void suppress_plain(yolo_box *boxes, unsigned count, float threshold) {
  for (unsigned i = 0; i < count; ++i) {
    if (boxes[i].suppressed) continue;
    for (unsigned j = i + 1; j < count; ++j) suppress_pair(boxes, i, j, threshold);
  }
}

}  // namespace

extern "C" {

float calc_iou_xyxy(yolo_box a, yolo_box b) { return iou_of(a, b); }

int yolo_non_maximum_suppression(yolo_box *boxes, unsigned count, float threshold) {
  if (count > kSuppressionBoxesMax || 0.0f >= threshold) {
    suppress_plain(boxes, count, threshold);
    return 0;
  }
  SuppressionBoxes s;
  for (unsigned j = 0; j < count; ++j) {
    const yolo_box &b = boxes[j];
    s.x1[j] = b.x1, s.y1[j] = b.y1, s.x2[j] = b.x2, s.y2[j] = b.y2;
    s.cls[j] = b.cls;
    s.irregular[j] = irregular_box(b);
    s.live[j] = !b.suppressed;
  }
  // The padding is read by the last vector only, and never acted on.
  for (unsigned j = count; j < count + kSuppressionPad; ++j) {
    s.x1[j] = s.y1[j] = s.x2[j] = s.y2[j] = 0.0f;
    s.cls[j] = s.irregular[j] = s.live[j] = 0;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (boxes[i].suppressed) continue;
    if (s.irregular[i]) {
      for (unsigned j = i + 1; j < count; ++j)
        if (suppress_pair(boxes, i, j, threshold)) s.live[j] = 0;
    } else {
      zva::suppress_after(s, i, count, threshold, boxes);
    }
  }
  return 0;
}

}  // extern "C"

#endif  // HWY_ONCE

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

#include <string.h>

#include "zva/decode/suppression_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Marks the later boxes of its class that the box at position p
// suppresses, in box order.
void SuppressAfter(SuppressionBoxes &s, uint32_t p, float threshold, yolo_box *boxes) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const size_t lanes = hn::Lanes(d);
  const int32_t group = s.code[p] & ~3;
  const uint32_t end = s.group_end[p];
  auto test = [&](uint32_t q) {
    if ((s.code[q] & 3) != 0 && suppress_pair(boxes, s.box[p], s.box[q], threshold)) s.code[q] = group;
  };
  if (lanes > kSuppressionPad) {  // wider than the padding: box by box
    for (uint32_t q = p + 1; q < end; ++q) test(q);
    return;
  }
  const auto x1 = hn::Set(d, s.x1[p]), y1 = hn::Set(d, s.y1[p]), x2 = hn::Set(d, s.x2[p]), y2 = hn::Set(d, s.y2[p]);
  const auto live = hn::Set(di, group + kSuppressionLive);
  const auto irregular = hn::Set(di, group + kSuppressionIrregular);
  const auto zero = hn::Zero(d);
  // Lanes past the class belong to another group or to the padding.
  for (uint32_t q = p + 1; q < end; q += uint32_t(lanes)) {
    const auto iw = hn::Sub(hn::Min(hn::LoadU(d, s.x2 + q), x2), hn::Max(hn::LoadU(d, s.x1 + q), x1));
    const auto ih = hn::Sub(hn::Min(hn::LoadU(d, s.y2 + q), y2), hn::Max(hn::LoadU(d, s.y1 + q), y1));
    const auto code = hn::LoadU(di, s.code + q);
    const auto overlap = hn::And(hn::Gt(iw, zero), hn::Gt(ih, zero));
    // Irregular boxes always go through the exact test (its message).
    const auto candidate = hn::Or(hn::And(overlap, hn::RebindMask(d, hn::Eq(code, live))),
                                  hn::RebindMask(d, hn::Eq(code, irregular)));
    if (hn::AllFalse(d, candidate)) continue;
    // Only the candidate lanes, in order (at most 64 lanes: the padding).
    uint8_t bytes[8] = {};
    hn::StoreMaskBits(d, candidate, bytes);
    uint64_t bits;
    memcpy(&bits, bytes, sizeof bits);
    for (; bits != 0; bits &= bits - 1) {
      const uint32_t k = q + uint32_t(__builtin_ctzll(bits));
      if (k < end) test(k);
    }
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
void suppress_after(SuppressionBoxes &s, uint32_t p, float threshold, yolo_box *boxes) {
  HWY_DYNAMIC_DISPATCH(SuppressAfter)(s, p, threshold, boxes);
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

// Lays the boxes out in columns by class (std::sort of (class, index) keys:
// no allocation, and the order is fixed since the keys differ).
void group_by_class(const yolo_box *boxes, unsigned count, SuppressionBoxes &s) {
  uint64_t keys[kSuppressionBoxesMax];
  for (unsigned j = 0; j < count; ++j)
    keys[j] = uint64_t(uint32_t(boxes[j].cls) ^ 0x80000000u) << 32 | j;  // signed order of the class
  std::sort(keys, keys + count);
  int32_t group = -4;
  for (unsigned q = 0; q < count; ++q) {
    const unsigned j = unsigned(keys[q] & 0xFFFF);
    if (q == 0 || (keys[q] >> 32) != (keys[q - 1] >> 32)) group += 4;
    const yolo_box &b = boxes[j];
    s.x1[q] = b.x1, s.y1[q] = b.y1, s.x2[q] = b.x2, s.y2[q] = b.y2;
    s.code[q] = group + (b.suppressed ? 0 : irregular_box(b) ? kSuppressionIrregular : kSuppressionLive);
    s.box[q] = uint16_t(j);
    s.pos[j] = uint16_t(q);
  }
  for (unsigned q = count; q-- > 0;)
    s.group_end[q] = q + 1 < count && (s.code[q + 1] & ~3) == (s.code[q] & ~3) ? s.group_end[q + 1] : uint16_t(q + 1);
  // The padding is read by the last vectors only, and never acted on.
  for (unsigned q = count; q < count + kSuppressionPad; ++q) {
    s.x1[q] = s.y1[q] = s.x2[q] = s.y2[q] = 0.0f;
    s.code[q] = -1;
  }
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
  group_by_class(boxes, count, s);
  for (unsigned i = 0; i < count; ++i) {
    if (boxes[i].suppressed) continue;
    const uint32_t p = s.pos[i];
    if ((s.code[p] & 3) == kSuppressionIrregular) {
      const int32_t group = s.code[p] & ~3;
      for (uint32_t q = p + 1; q < s.group_end[p]; ++q)
        if ((s.code[q] & 3) != 0 && suppress_pair(boxes, i, s.box[q], threshold)) s.code[q] = group;
    } else {
      zva::suppress_after(s, p, threshold, boxes);
    }
  }
  return 0;
}

}  // extern "C"

#endif  // HWY_ONCE

// The suppression's pair test as the vector pass of suppression.cc sees it.
#ifndef ZVA_DECODE_SUPPRESSION_INTERNAL_H
#define ZVA_DECODE_SUPPRESSION_INTERNAL_H

#include <stdint.h>

#include "zva/zva.h"

// Boxes the vector pass takes at once (the decoders' candidate cap), and the
// padding after them: a whole vector of the widest target (2048-bit SVE).
constexpr uint32_t kSuppressionBoxesMax = YOLO_BOX_MAX;
constexpr uint32_t kSuppressionPad = 64;

// The boxes in columns, grouped by class (each class in box order), so a
// box meets only the later boxes of its own class. code holds
// group * 4 + state, state 0 once suppressed, 1 live, 2 live and irregular
// (what calc_iou_xyxy refuses or the vector pass must not judge, see
// suppression.cc); the padding holds -1.
struct SuppressionBoxes {
  static constexpr uint32_t kSize = kSuppressionBoxesMax + kSuppressionPad;
  float x1[kSize], y1[kSize], x2[kSize], y2[kSize];
  int32_t code[kSize];
  uint16_t box[kSuppressionBoxesMax];        // the box at each position
  uint16_t pos[kSuppressionBoxesMax];        // the position of each box
  uint16_t group_end[kSuppressionBoxesMax];  // by position: one past its class's last
};

constexpr int32_t kSuppressionLive = 1, kSuppressionIrregular = 2;

// calc_iou_xyxy of boxes passed by reference (its message included).
float iou_of(const yolo_box &a, const yolo_box &b);

// The plain pair test: box i suppresses box j if j is not suppressed yet, of
// the same class and overlaps it by at least the threshold. Returns whether
// it did.
bool suppress_pair(yolo_box *boxes, uint32_t i, uint32_t j, float threshold);

#endif  // ZVA_DECODE_SUPPRESSION_INTERNAL_H

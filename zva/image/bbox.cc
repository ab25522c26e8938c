// Box expansion and overlap on normalised boxes, in single precision. Each
// expansion reads every input field before it writes the output, so the two
// may be the same record.
#include "zva/zva.h"

namespace {

float clamp01(float t) { return t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t; }

struct Span {
  float lo, hi;
};

// One direction of the auto-pad expansion: grow both sides by `pad`, then
// slide the span back inside [0, 1] instead of cutting it.
Span auto_pad(float lo, float hi, float ratio) {
  const float pad = (hi - lo) * ratio;
  const float a = lo - pad;
  const float grown = ((pad + pad) + hi) - lo;
  if (a < 0.0f) {
    if (grown <= 1.0f) return {0.0f, clamp01(grown)};
  } else {
    const float b = hi + pad;
    if (b <= 1.0f) return {a < 1.0f ? a : 1.0f, clamp01(b)};
  }
  return {clamp01(1.0f - grown), 1.0f};
}

}  // namespace

void bbox_expand(const bbox *in, bbox *out, float rx, float ry) {
  const bbox b = *in;
  const float pw = (b.x2 - b.x1) * rx, ph = (b.y2 - b.y1) * ry;
  *out = {clamp01(b.x1 - pw), clamp01(b.y1 - ph), clamp01(b.x2 + pw), clamp01(b.y2 + ph)};
}

void bbox_expand_auto_pad(const bbox *in, bbox *out, float rx, float ry) {
  const bbox b = *in;
  const Span x = auto_pad(b.x1, b.x2, rx), y = auto_pad(b.y1, b.y2, ry);
  *out = {x.lo, y.lo, x.hi, y.hi};
}

void fas_bbox_expand(const bbox *in, bbox *out, float scale) {
  const bbox b = *in;
  const float w = b.x2 - b.x1, h = b.y2 - b.y1;
  if (w == 0.0f || h == 0.0f) {  // the fit limits 1/w, 1/h would be infinite
    *out = b;
    return;
  }
  float s = scale;
  if (1.0f / w <= s) s = 1.0f / w;
  if (1.0f / h <= s) s = 1.0f / h;
  const float cx = b.x1 + 0.5f * w, cy = b.y1 + 0.5f * h;
  const float hw = (w * s) * 0.5f, hh = (h * s) * 0.5f;
  float x1 = cx - hw, x2 = hw + cx, y1 = cy - hh, y2 = hh + cy;
  if (x1 < 0.0f) {
    x2 -= x1;
    x1 = 0.0f;
  }
  if (y1 < 0.0f) {
    y2 -= y1;
    y1 = 0.0f;
  }
  if (x2 > 1.0f) {
    x1 -= x2 - 1.0f;
    x2 = 1.0f;
  }
  if (y2 > 1.0f) {
    y1 -= y2 - 1.0f;
    y2 = 1.0f;
  }
  *out = {x1, y1, x2, y2};
}

float get_iou(const bbox *a, const bbox *b) {
  const float ix1 = a->x1 > b->x1 ? a->x1 : b->x1;
  const float ix2 = a->x2 < b->x2 ? a->x2 : b->x2;
  const float iy1 = a->y1 > b->y1 ? a->y1 : b->y1;
  const float iy2 = a->y2 < b->y2 ? a->y2 : b->y2;
  if (ix1 >= ix2 || iy1 >= iy2) return 0.0f;
  const float inter = (ix2 - ix1) * (iy2 - iy1);
  // Boxes with sides near the smallest normal float overlap by an area that
  // rounds to 0, and so does their union: 0 / 0 would be NaN.
  if (!(inter > 0.0f)) return 0.0f;
  const float uni = (b->x2 - b->x1) * (b->y2 - b->y1) + (a->x2 - a->x1) * (a->y2 - a->y1) - inter;
  const float iou = inter / uni;
  return iou < 1.0f ? iou : 1.0f;  // rounding may put the union a hair below the overlap
}

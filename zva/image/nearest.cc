// Nearest-neighbour resize of YUV420 semi-planar images, and the dispatch of
// the byte-lookup kernels (the lens remap of undistort.cc uses them too).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zva/image/nearest.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "zva/image/nearest-inl.h"

#if HWY_ONCE
#include <stdlib.h>

#include "zva/image/image_internal.h"
#include "zva/image/nearest_internal.h"
#include "zva/zva.h"

namespace zva {
HWY_EXPORT(ResizeNnRow);
HWY_EXPORT(Remap);
}  // namespace zva

// The dispatch macros name a kernel as seen from its own namespace (the
// static-dispatch form of a single-target build as well).
using namespace zva;  // NOLINT(google-build-using-namespace)

void resize_nn_row(const uint8_t *src, const ByteGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
  HWY_DYNAMIC_DISPATCH(ResizeNnRow)(src, plan, ofs, dst, n);
}

void remap(const uint8_t *src, uint8_t *dst, const int16_t *map, uint32_t width, uint32_t height, size_t count) {
  const uint64_t plane = uint64_t{width} * height;
  if (!image_vector_enabled() || plane < 4 || plane > INT32_MAX) return remap_ref(src, dst, map, width, height, count);
  HWY_DYNAMIC_DISPATCH(Remap)(src, dst, map, width, height, count);
}

namespace {

// floor(a * b / c) without the 32-bit wrap of the product.
uint32_t scale_index(uint32_t a, uint32_t b, uint32_t c) { return uint32_t(uint64_t{a} * b / c); }

}  // namespace

int32_t img_resize_nn(const img_buf *src, img_buf *dst) {
  if (!src || !dst || !src->data || !dst->data) return -1;
  const uint32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const uint8_t *src_uv = src->data + size_t(src->stride) * sh;
  uint8_t *dst_uv = dst->data + size_t(dst->stride) * dh;
  if (sw == dw && sh == dh) {
    const size_t rows = size_t(sh) + sh / 2;
    if (src->stride == dst->stride)
      memcpy(dst->data, src->data, size_t(src->stride) * rows);
    else
      copy_rows(src->data, src->stride, dst->data, dst->stride, dw, rows);
    return 0;
  }
  // Every destination pixel needs a source pixel, and a chroma row needs a
  // whole pair.
  if (dw == 0 || dh == 0 || sw < 2 || sh < 2 || dw > INT32_MAX || sw > INT32_MAX) return -1;
  // One allocation: the luma and chroma tables, then their shuffle plans.
  const bool vec = image_vector_enabled();
  const size_t plan_bytes = vec ? byte_gather_plan_bytes(int32_t(dw)) : 0;
  int32_t *xofs = static_cast<int32_t *>(malloc(sizeof(int32_t) * 2 * size_t(dw) + 2 * plan_bytes));
  if (!xofs) return -1;
  int32_t *uofs = xofs + dw;
  for (uint32_t j = 0; j < dw; ++j) {
    xofs[j] = int32_t(scale_index(j, sw, dw));
    uint32_t v = xofs[j];
    if ((v ^ j) & 1) ++v;  // keep the component lane
    if (v >= sw) v -= 2;   // stay inside the row, same lane
    uofs[j] = int32_t(v);
  }
  const int32_t n = int32_t(dw);
  ByteGatherPlan luma_plan, chroma_plan;
  if (vec) {
    uint8_t *plans = reinterpret_cast<uint8_t *>(uofs + dw);
    luma_plan = byte_gather_plan(xofs, n, 0, sw, plans);
    chroma_plan = byte_gather_plan(uofs, n, 0, sw, plans + plan_bytes);
  }
  auto row = [&](const uint8_t *s, const int32_t *ofs, uint8_t *d, const ByteGatherPlan &plan) {
    if (vec)
      resize_nn_row(s, plan, ofs, d, n);
    else
      resize_nn_row_ref(s, ofs, d, n);
  };
  for (uint32_t i = 0; i < dh; ++i)
    row(src->data + size_t(src->stride) * scale_index(sh, i, dh), xofs, dst->data + size_t(dst->stride) * i,
        luma_plan);
  // An odd source height has sh / 2 chroma rows: upscaling by two or more
  // would otherwise reach the row after the plane.
  const uint32_t last_uv_row = sh / 2 - 1;
  for (uint32_t i = 0; i < dh / 2; ++i) {
    uint32_t sy = scale_index(sh, i, dh);
    if (sy > last_uv_row) sy = last_uv_row;
    row(src_uv + size_t(src->stride) * sy, uofs, dst_uv + size_t(dst->stride) * i, chroma_plan);
  }
  free(xofs);
  return 0;
}

#endif  // HWY_ONCE

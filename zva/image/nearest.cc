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
HWY_EXPORT(ResizeNnRowWide);
HWY_EXPORT(ResizeNnWideOrder);
HWY_EXPORT(Remap);
}  // namespace zva

// The dispatch macros name a kernel as seen from its own namespace (the
// static-dispatch form of a single-target build as well).
using namespace zva;  // NOLINT(google-build-using-namespace)

void resize_nn_row(const uint8_t *src, const ByteGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
  HWY_DYNAMIC_DISPATCH(ResizeNnRow)(src, plan, ofs, dst, n);
}

void resize_nn_row_wide(const uint8_t *src, const WideGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
  HWY_DYNAMIC_DISPATCH(ResizeNnRowWide)(src, plan, ofs, dst, n);
}

WideGatherOrder resize_nn_wide_order() { return HWY_DYNAMIC_DISPATCH(ResizeNnWideOrder)(); }

void remap(const uint8_t *src, uint8_t *dst, const int16_t *map, uint32_t width, uint32_t height, size_t count) {
  const uint64_t plane = uint64_t{width} * height;
  if (!image_vector_enabled() || plane < 4 || plane > INT32_MAX) return remap_ref(src, dst, map, width, height, count);
  HWY_DYNAMIC_DISPATCH(Remap)(src, dst, map, width, height, count);
}

namespace {

// floor(i * num / den) for i = 0, 1, 2, ... by stepping the quotient and the
// remainder: no division per index (a 64-bit one is a library call on
// 32-bit ARM).
class ScaledIndex {
 public:
  ScaledIndex(uint32_t num, uint32_t den) : step_(num / den), rem_step_(num % den), den_(den) {}
  uint32_t value() const { return quot_; }
  void next() {
    quot_ += step_;
    // rem_ + rem_step_ >= den_, without the wrap of the sum.
    if (rem_ >= den_ - rem_step_) {
      rem_ -= den_ - rem_step_;
      ++quot_;
    } else {
      rem_ += rem_step_;
    }
  }

 private:
  uint32_t step_, rem_step_, den_, quot_ = 0, rem_ = 0;  // rem_ < den_
};

// How one call fetches the bytes of a row through its offset table: a wide
// plan when the target has one and it fits, else the 16-byte one, else (no
// vector path) the table itself.
struct NnRowPlan {
  WideGatherPlan wide;
  ByteGatherPlan narrow;
  bool vec = false;
};

NnRowPlan nn_row_plan(const int32_t *ofs, int32_t n, uint32_t row_bytes, bool vec, WideGatherOrder order,
                      uint8_t *storage) {
  NnRowPlan plan;
  plan.vec = vec;
  plan.wide = wide_gather_plan(ofs, n, row_bytes, order, storage);
  if (vec && !plan.wide.windows) plan.narrow = byte_gather_plan(ofs, n, 0, row_bytes, storage);
  return plan;
}

void nn_row(const uint8_t *src, const NnRowPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
  if (plan.wide.windows)
    resize_nn_row_wide(src, plan.wide, ofs, dst, n);
  else if (plan.vec)
    resize_nn_row(src, plan.narrow, ofs, dst, n);
  else
    resize_nn_row_ref(src, ofs, dst, n);
}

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
  // One allocation: the luma and chroma tables, then their plans (either
  // kind fits the larger size).
  const int32_t n = int32_t(dw);
  const bool vec = image_vector_enabled();
  const WideGatherOrder order = vec ? resize_nn_wide_order() : WideGatherOrder::kNone;
  size_t plan_bytes = vec ? byte_gather_plan_bytes(n) : 0;
  if (order != WideGatherOrder::kNone && wide_gather_plan_bytes(n) > plan_bytes) plan_bytes = wide_gather_plan_bytes(n);
  int32_t *xofs = static_cast<int32_t *>(malloc(sizeof(int32_t) * 2 * size_t(dw) + 2 * plan_bytes));
  if (!xofs) return -1;
  int32_t *uofs = xofs + dw;
  ScaledIndex col(sw, dw);
  for (uint32_t j = 0; j < dw; ++j, col.next()) {
    xofs[j] = int32_t(col.value());
    uint32_t v = xofs[j];
    if ((v ^ j) & 1) ++v;  // keep the component lane
    if (v >= sw) v -= 2;   // stay inside the row, same lane
    uofs[j] = int32_t(v);
  }
  uint8_t *plans = reinterpret_cast<uint8_t *>(uofs + dw);
  const NnRowPlan luma_plan = nn_row_plan(xofs, n, sw, vec, order, plans);
  const NnRowPlan chroma_plan = nn_row_plan(uofs, n, sw, vec, order, plans + plan_bytes);
  ScaledIndex row(sh, dh);
  for (uint32_t i = 0; i < dh; ++i, row.next())
    nn_row(src->data + size_t(src->stride) * row.value(), luma_plan, xofs, dst->data + size_t(dst->stride) * i, n);
  // An odd source height has sh / 2 chroma rows: upscaling by two or more
  // would otherwise reach the row after the plane.
  const uint32_t last_uv_row = sh / 2 - 1;
  ScaledIndex uv_row(sh, dh);
  for (uint32_t i = 0; i < dh / 2; ++i, uv_row.next()) {
    const uint32_t sy = uv_row.value() > last_uv_row ? last_uv_row : uv_row.value();
    nn_row(src_uv + size_t(src->stride) * sy, chroma_plan, uofs, dst_uv + size_t(dst->stride) * i, n);
  }
  free(xofs);
  return 0;
}

#endif  // HWY_ONCE

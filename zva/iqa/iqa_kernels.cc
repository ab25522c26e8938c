// Runtime dispatch of the quality-assessment kernels: foreach_target compiles
// iqa_kernels-inl.h once per vector unit, and each call runs the best one the
// machine supports (ZVA_SCALAR_ONLY builds only the portable emulation).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zva/iqa/iqa_kernels.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "zva/iqa/iqa_kernels-inl.h"

#if HWY_ONCE
// The dispatching calls stay inside the kernels' namespace, where
// HWY_DYNAMIC_DISPATCH (a direct call when only one target is built) finds
// the per-target functions.
namespace iqa_kernels {
HWY_EXPORT(OnlyYColTable);
HWY_EXPORT(OnlyYRow);
HWY_EXPORT(FilterInterior);
HWY_EXPORT(FaceSums);

void DispatchOnlyYColTable(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx) {
  HWY_DYNAMIC_DISPATCH(OnlyYColTable)(xs, src_width, dst_width, sx, fx);
}

void DispatchOnlyYRow(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width,
                      uint32_t dst_width, const uint32_t *sx, const uint32_t *fx, uint8_t *out) {
  HWY_DYNAMIC_DISPATCH(OnlyYRow)(row0, row1, wy, src_width, dst_width, sx, fx, out);
}

void DispatchFilterInterior(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                            const int32_t *kernel) {
  HWY_DYNAMIC_DISPATCH(FilterInterior)(dst, width, height, src, kernel);
}

iqa_face_sums DispatchFaceSums(const uint8_t *face) { return HWY_DYNAMIC_DISPATCH(FaceSums)(face); }
}  // namespace iqa_kernels

void only_y_col_table(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx) {
  iqa_kernels::DispatchOnlyYColTable(xs, src_width, dst_width, sx, fx);
}

void only_y_row(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width, uint32_t dst_width,
                const uint32_t *sx, const uint32_t *fx, uint8_t *out) {
  iqa_kernels::DispatchOnlyYRow(row0, row1, wy, src_width, dst_width, sx, fx, out);
}

void filter_interior(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src, const int32_t *kernel) {
  iqa_kernels::DispatchFilterInterior(dst, width, height, src, kernel);
}

iqa_face_sums face_sums(const uint8_t *face) { return iqa_kernels::DispatchFaceSums(face); }
#endif  // HWY_ONCE

// Runtime dispatch of the quality-assessment kernels: foreach_target compiles
// iqa_kernels-inl.h once per vector unit, and each call runs the best one the
// machine supports (ZVA_SCALAR_ONLY builds only the portable emulation).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zva/iqa/iqa_kernels.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "zva/iqa/iqa_kernels-inl.h"

#if HWY_ONCE
namespace iqa_kernels {
HWY_EXPORT(OnlyYColTable);
HWY_EXPORT(FilterInterior);
HWY_EXPORT(FaceSums);
}  // namespace iqa_kernels

void only_y_col_table(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx) {
  HWY_DYNAMIC_DISPATCH(iqa_kernels::OnlyYColTable)(xs, src_width, dst_width, sx, fx);
}

void filter_interior(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src, const int32_t *kernel) {
  HWY_DYNAMIC_DISPATCH(iqa_kernels::FilterInterior)(dst, width, height, src, kernel);
}

iqa_face_sums face_sums(const uint8_t *face) { return HWY_DYNAMIC_DISPATCH(iqa_kernels::FaceSums)(face); }
#endif  // HWY_ONCE

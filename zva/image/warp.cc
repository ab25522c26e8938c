// Public affine warp functions: set up the column terms once per call and run
// the best vector kernel of the machine (chosen once per call).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zva/image/warp.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "zva/image/warp-inl.h"

#if HWY_ONCE
#include "zva/image/image_internal.h"
#include "zva/image/warp_internal.h"
#include "zva/zva.h"

namespace zva {
HWY_EXPORT(warp_plane_c1_vec);
HWY_EXPORT(warp_plane_c2_vec);

namespace {

template <int Ch>
int32_t warp_plane(const warp::WarpPlane &p, const float *m, int32_t border_mode, uint32_t border_value,
                   int32_t *given) {
  if (p.dw <= 0 || p.dh <= 0) return 0;
  // An empty source is never read, so it may come without an address.
  if (m == nullptr || p.dst == nullptr || (p.src == nullptr && p.sw > 0 && p.sh > 0)) return -1;
  warp::WarpTable tab(given, p.dw);
  if (!tab.ok()) return -1;
  warp::warp_column_terms(m, p.dw, tab.a(), tab.b());
  const uint8_t border[2] = {static_cast<uint8_t>(border_value), static_cast<uint8_t>(border_value >> 8)};
  const bool keep = border_mode == warp::kWarpBorderKeep;
  if constexpr (Ch == 1) {
    HWY_DYNAMIC_DISPATCH(warp_plane_c1_vec)(p, m, keep, border, tab.a(), tab.b());
  } else {
    HWY_DYNAMIC_DISPATCH(warp_plane_c2_vec)(p, m, keep, border, tab.a(), tab.b());
  }
  return 0;
}

}  // namespace
}  // namespace zva

int32_t warpaffine_bilinear_c1(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                               int32_t dh, int32_t dstride, const float *m, int32_t border_mode,
                               uint32_t border_value, int32_t *tab) {
  return zva::warp_plane<1>({src, sw, sh, sstride, dst, dw, dh, dstride}, m, border_mode, border_value, tab);
}

int32_t warpaffine_bilinear_c2(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                               int32_t dh, int32_t dstride, const float *m, int32_t border_mode,
                               uint32_t border_value, int32_t *tab) {
  return zva::warp_plane<2>({src, sw, sh, sstride, dst, dw, dh, dstride}, m, border_mode, border_value, tab);
}

int32_t warpaffine_bilinear_yuv420sp(const img_buf *src, img_buf *dst, const float *m, int32_t border_mode,
                                     uint32_t border_value) {
  if (src == nullptr || dst == nullptr || m == nullptr || src->data == nullptr || dst->data == nullptr) return -1;
  const int32_t dw = static_cast<int32_t>(dst->width);
  // One table serves both planes: the chroma plane is half as wide.
  zva::warp::WarpTable tab(nullptr, dw);
  if (!tab.ok()) return -1;
  const int32_t sstride = static_cast<int32_t>(src->stride), dstride = static_cast<int32_t>(dst->stride);
  if (warpaffine_bilinear_c1(src->data, static_cast<int32_t>(src->width), static_cast<int32_t>(src->height), sstride,
                             dst->data, dw, static_cast<int32_t>(dst->height), dstride, m, border_mode,
                             border_value & 0xFFu, tab.a()) != 0)
    return -1;
  // Both chroma grids are half-sized, so only the translation halves.
  const float chroma_m[6] = {m[0], m[1], 0.5f * m[2], m[3], m[4], 0.5f * m[5]};
  const uint8_t *src_uv = src->data + chroma_plane_offset(src->stride, src->height);
  uint8_t *dst_uv = dst->data + chroma_plane_offset(dst->stride, dst->height);
  return warpaffine_bilinear_c2(src_uv, static_cast<int32_t>(src->width / 2), static_cast<int32_t>(src->height / 2),
                                sstride, dst_uv, dw / 2, static_cast<int32_t>(dst->height / 2), dstride, chroma_m,
                                border_mode, (border_value >> 8) & 0xFFFFu, tab.a());
}
#endif  // HWY_ONCE

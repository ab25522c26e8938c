// Scalar reference of the affine warp, and the per-call setup that the
// reference and the vector kernels share (column terms, scratch table).
#include <stdlib.h>

// Positions are computed in single precision, product then sum: the project
// builds with -ffp-contract=off, so no multiply-add is fused on any machine.
#include "zva/image/warp_internal.h"

namespace zva::warp {

int32_t warp_fixed(float t) {
  // Single precision throughout, as the positions are defined; the
  // saturation keeps the float-to-int conversion defined.
  const float s = t * static_cast<float>(kWarpOne);
  if (!(s == s)) return 0;
  if (s >= static_cast<float>(kWarpTermLimit)) return kWarpTermLimit;
  if (s <= -static_cast<float>(kWarpTermLimit)) return -kWarpTermLimit;
  return static_cast<int32_t>(s >= 0.0f ? s + 0.5f : s - 0.5f);
}

void warp_column_terms(const float m[6], int32_t dw, int32_t *a, int32_t *b) {
  for (int32_t x = 0; x < dw; ++x) {
    a[x] = warp_fixed(m[0] * static_cast<float>(x));
    b[x] = warp_fixed(m[3] * static_cast<float>(x));
  }
}

int32_t warp_row_x(const float m[6], int32_t y) { return warp_fixed(m[1] * static_cast<float>(y) + m[2]); }
int32_t warp_row_y(const float m[6], int32_t y) { return warp_fixed(m[4] * static_cast<float>(y) + m[5]); }

WarpTable::WarpTable(int32_t *given, int32_t dw) : tab_(given), dw_(dw), owned_(false) {
  if (tab_ == nullptr && dw > 0) {
    tab_ = static_cast<int32_t *>(malloc(sizeof(int32_t) * 2 * static_cast<size_t>(dw)));
    owned_ = true;
  }
}

WarpTable::~WarpTable() {
  if (owned_) free(tab_);
}

namespace {

template <int Ch>
int32_t warp_plane_ref(const WarpPlane &p, const float m[6], int32_t border_mode, uint32_t border_value,
                       int32_t *given) {
  if (p.dw <= 0 || p.dh <= 0) return 0;
  WarpTable tab(given, p.dw);
  if (!tab.ok()) return -1;
  warp_column_terms(m, p.dw, tab.a(), tab.b());
  const uint8_t border[2] = {static_cast<uint8_t>(border_value), static_cast<uint8_t>(border_value >> 8)};
  const bool keep = border_mode == kWarpBorderKeep;
  for (int32_t y = 0; y < p.dh; ++y) {
    const int32_t x0 = warp_row_x(m, y), y0 = warp_row_y(m, y);
    uint8_t *row = p.dst + static_cast<intptr_t>(y) * p.dstride;
    for (int32_t x = 0; x < p.dw; ++x)
      warp_pixel<Ch>(p, x0 + tab.a()[x], y0 + tab.b()[x], keep, border, row + static_cast<intptr_t>(x) * Ch);
  }
  return 0;
}

}  // namespace

int32_t warpaffine_bilinear_c1_ref(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst,
                                   int32_t dw, int32_t dh, int32_t dstride, const float m[6], int32_t border_mode,
                                   uint32_t border_value, int32_t *tab) {
  return warp_plane_ref<1>({src, sw, sh, sstride, dst, dw, dh, dstride}, m, border_mode, border_value, tab);
}

int32_t warpaffine_bilinear_c2_ref(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst,
                                   int32_t dw, int32_t dh, int32_t dstride, const float m[6], int32_t border_mode,
                                   uint32_t border_value, int32_t *tab) {
  return warp_plane_ref<2>({src, sw, sh, sstride, dst, dw, dh, dstride}, m, border_mode, border_value, tab);
}

}  // namespace zva::warp

// Affine warp internals shared by the public entry points, the vector kernels
// and the scalar reference.
//
// Fixed point: a source position is 22.10 (kWarpFracBits fraction bits); the
// bilinear weights are the 10-bit fractions, and the two interpolation stages
// shift by 5 and 15, so 1024 * 1024 / 32 / 32768 = 1 with the fraction
// truncated.
#ifndef ZVA_IMAGE_WARP_INTERNAL_H
#define ZVA_IMAGE_WARP_INTERNAL_H

#include <stdint.h>
#include <string.h>

namespace zva::warp {

constexpr int kWarpFracBits = 10;
constexpr int32_t kWarpOne = 1 << kWarpFracBits;
constexpr int32_t kWarpFracMask = kWarpOne - 1;
constexpr int kWarpTopShift = 5;
constexpr int kWarpValueShift = 15;
// Pixels judged together by their first and last member.
constexpr int kWarpBlock = 8;
// Every fixed-point term saturates here, so that the sum of a row term and a
// column term never leaves int32 (positions saturate at +-2^20 pixels).
constexpr int32_t kWarpTermLimit = (1 << 30) - 1;
// Border mode value that leaves uncomputable pixels untouched.
constexpr int32_t kWarpBorderKeep = 1;

// One plane as the primitives see it; width counts pixels of Ch bytes.
struct WarpPlane {
  const uint8_t *src;
  int32_t sw, sh, sstride;
  uint8_t *dst;
  int32_t dw, dh, dstride;
};

// round(t * 1024) half away from zero, saturated to +-kWarpTermLimit; NaN
// counts as 0.
int32_t warp_fixed(float t);

// Per-column terms: a[x] = round(m0 * x * 1024), b[x] = round(m3 * x * 1024).
void warp_column_terms(const float m[6], int32_t dw, int32_t *a, int32_t *b);

// Per-row terms: round((m1 * y + m2) * 1024) and round((m4 * y + m5) * 1024).
// Out of line and built without contraction: a fused multiply-add in one
// caller's target code would move positions by one unit against another's.
int32_t warp_row_x(const float m[6], int32_t y);
int32_t warp_row_y(const float m[6], int32_t y);

// True when (sx, sy), (sx + 1, sy), (sx, sy + 1) and (sx + 1, sy + 1) all lie
// inside the source. 64-bit bounds: widths are never trusted to be >= 1.
inline bool warp_inside4(const WarpPlane &p, int32_t sx, int32_t sy) {
  return sx >= 0 && sy >= 0 && int64_t{sx} < int64_t{p.sw} - 1 && int64_t{sy} < int64_t{p.sh} - 1;
}

// True when the pixel is wholly beyond one edge: every neighbour is border.
inline bool warp_outside(const WarpPlane &p, int32_t sx, int32_t sy) {
  return sx < -1 || sy < -1 || sx >= p.sw || sy >= p.sh;
}

inline int32_t warp_blend(int32_t p00, int32_t p10, int32_t p01, int32_t p11, int32_t fx, int32_t fy) {
  const int32_t top = (p00 * (kWarpOne - fx) + p10 * fx) >> kWarpTopShift;
  const int32_t bottom = (p01 * (kWarpOne - fx) + p11 * fx) >> kWarpTopShift;
  return (top * (kWarpOne - fy) + bottom * fy) >> kWarpValueShift;
}

// Interpolates a pixel whose four neighbours lie inside the source.
template <int Ch>
inline void warp_interp_inside(const WarpPlane &p, int32_t X, int32_t Y, uint8_t *out) {
  const int32_t sx = X >> kWarpFracBits, sy = Y >> kWarpFracBits;
  const int32_t fx = X & kWarpFracMask, fy = Y & kWarpFracMask;
  const uint8_t *s0 = p.src + static_cast<intptr_t>(sy) * p.sstride + static_cast<intptr_t>(sx) * Ch;
  const uint8_t *s1 = s0 + p.sstride;
  for (int c = 0; c < Ch; ++c) out[c] = static_cast<uint8_t>(warp_blend(s0[c], s0[Ch + c], s1[c], s1[Ch + c], fx, fy));
}

// One destination pixel at source position (X, Y) in 22.10, by the exact
// per-pixel rules. `border` holds the Ch border bytes. A source byte is read
// only when its column and row lie inside the source.
template <int Ch>
inline void warp_pixel(const WarpPlane &p, int32_t X, int32_t Y, bool keep, const uint8_t *border, uint8_t *out) {
  const int32_t sx = X >> kWarpFracBits, sy = Y >> kWarpFracBits;
  const int32_t fx = X & kWarpFracMask, fy = Y & kWarpFracMask;
  if (warp_inside4(p, sx, sy)) {
    warp_interp_inside<Ch>(p, X, Y, out);
    return;
  }
  if (keep) return;
  if (warp_outside(p, sx, sy)) {
    for (int c = 0; c < Ch; ++c) out[c] = border[c];
    return;
  }
  // Straddling an edge: each neighbour is the source pixel or the border.
  const bool col0 = sx >= 0, col1 = int64_t{sx} + 1 < p.sw;
  const bool row0 = sy >= 0, row1 = int64_t{sy} + 1 < p.sh;
  const uint8_t *s0 = row0 ? p.src + static_cast<intptr_t>(sy) * p.sstride : nullptr;
  const uint8_t *s1 = row1 ? p.src + (static_cast<intptr_t>(sy) + 1) * p.sstride : nullptr;
  for (int c = 0; c < Ch; ++c) {
    const int32_t b = border[c];
    const int32_t p00 = row0 && col0 ? s0[static_cast<intptr_t>(sx) * Ch + c] : b;
    const int32_t p10 = row0 && col1 ? s0[(static_cast<intptr_t>(sx) + 1) * Ch + c] : b;
    const int32_t p01 = row1 && col0 ? s1[static_cast<intptr_t>(sx) * Ch + c] : b;
    const int32_t p11 = row1 && col1 ? s1[(static_cast<intptr_t>(sx) + 1) * Ch + c] : b;
    out[c] = static_cast<uint8_t>(warp_blend(p00, p10, p01, p11, fx, fy));
  }
}

// The scalar reference: every pixel by the per-pixel rules, no blocks, no
// vectors. Same contract as the public primitives; the oracle of the tests.
int32_t warpaffine_bilinear_c1_ref(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst,
                                   int32_t dw, int32_t dh, int32_t dstride, const float m[6], int32_t border_mode,
                                   uint32_t border_value, int32_t *tab);
int32_t warpaffine_bilinear_c2_ref(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst,
                                   int32_t dw, int32_t dh, int32_t dstride, const float m[6], int32_t border_mode,
                                   uint32_t border_value, int32_t *tab);

// Scratch table of 2 * dw int32 (column terms a, then b): the caller's, or
// one allocated with malloc and freed by the destructor. ok() is false when
// the allocation failed; a width of 0 or less needs no table.
class WarpTable {
 public:
  WarpTable(int32_t *given, int32_t dw);
  ~WarpTable();
  WarpTable(const WarpTable &) = delete;
  WarpTable &operator=(const WarpTable &) = delete;
  bool ok() const { return tab_ != nullptr || dw_ <= 0; }
  int32_t *a() const { return tab_; }
  int32_t *b() const { return tab_ + dw_; }

 private:
  int32_t *tab_;
  int32_t dw_;
  bool owned_;
};

}  // namespace zva::warp

#endif  // ZVA_IMAGE_WARP_INTERNAL_H

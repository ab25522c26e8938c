// Vector kernels of the affine warp, compiled once per Highway target (the
// including file sets HWY_TARGET_INCLUDE and includes foreach_target.h).
//
// A destination row is walked in blocks of kWarpBlock pixels. The source
// position is monotonic along a row (each column term is a rounded multiple
// of x), so the first and the last pixel of a block bound all of it: both
// with four neighbours inside means the whole block is, both beyond one edge
// means the whole block is border. Other blocks, and the row's tail, take the
// per-pixel rules, so the result equals the per-pixel reference exactly.
#if defined(ZVA_IMAGE_WARP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_WARP_INL_H_
#undef ZVA_IMAGE_WARP_INL_H_
#else
#define ZVA_IMAGE_WARP_INL_H_
#endif

#include <string.h>

#include <type_traits>

#include <hwy/highway.h>

#include "zva/image/warp_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Bilinear blend of N values at once. Each 32-bit lane of `top` / `bottom`
// holds one value's left and right neighbour as two int16 (left in the low
// half); wx / wy hold (1024 - f, f) the same way, so one pairwise widening
// multiply-add gives p0 * (1024 - f) + p1 * f.
template <class D32, class V16>
HWY_INLINE hn::VFromD<D32> warp_blend_vec(D32 d32, V16 top, V16 bottom, V16 wx, V16 wy) {
  const hn::Repartition<int16_t, D32> d16;
  auto odd = hn::Zero(d32);
  auto t = hn::ReorderWidenMulAccumulate(d32, top, wx, hn::Zero(d32), odd);
  t = hn::ShiftRight<warp::kWarpTopShift>(hn::RearrangeToOddPlusEven(t, odd));
  odd = hn::Zero(d32);
  auto b = hn::ReorderWidenMulAccumulate(d32, bottom, wx, hn::Zero(d32), odd);
  b = hn::ShiftRight<warp::kWarpTopShift>(hn::RearrangeToOddPlusEven(b, odd));
  // top and bottom are at most 255 * 1024 >> 5 = 8160: they pack as int16.
  const auto tb = hn::BitCast(d16, hn::Or(t, hn::ShiftLeft<16>(b)));
  odd = hn::Zero(d32);
  const auto v = hn::ReorderWidenMulAccumulate(d32, tb, wy, hn::Zero(d32), odd);
  return hn::ShiftRight<warp::kWarpValueShift>(hn::RearrangeToOddPlusEven(v, odd));
}

// Interpolates kWarpBlock pixels whose four neighbours all lie inside the
// source. a / b point at the block's column terms; out at its first pixel.
template <int Ch>
HWY_INLINE void warp_block8(const warp::WarpPlane &p, const int32_t *HWY_RESTRICT a,
                            const int32_t *HWY_RESTRICT b, int32_t x0, int32_t y0, uint8_t *HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  // One-lane target: no pairwise multiply-add; the exact scalar blend.
  for (int i = 0; i < warp::kWarpBlock; ++i) warp::warp_interp_inside<Ch>(p, x0 + a[i], y0 + b[i], out + i * Ch);
#else
  // The neighbour pairs of each pixel: 2 bytes (one channel) or 4 bytes (two
  // interleaved channels) from each of the two source rows.
  using Pair = std::conditional_t<Ch == 1, uint16_t, uint32_t>;
  alignas(64) Pair top[warp::kWarpBlock];
  alignas(64) Pair bottom[warp::kWarpBlock];
  for (int i = 0; i < warp::kWarpBlock; ++i) {
    const int32_t X = x0 + a[i], Y = y0 + b[i];
    const uint8_t *s = p.src + static_cast<intptr_t>(Y >> warp::kWarpFracBits) * p.sstride +
                       static_cast<intptr_t>(X >> warp::kWarpFracBits) * Ch;
    memcpy(&top[i], s, sizeof(Pair));
    memcpy(&bottom[i], s + p.sstride, sizeof(Pair));
  }

  const hn::CappedTag<int32_t, warp::kWarpBlock> d32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const size_t n = hn::Lanes(d32);
  const auto one = hn::Set(d32, warp::kWarpOne);
  const auto frac = hn::Set(d32, warp::kWarpFracMask);
  const auto vx0 = hn::Set(d32, x0), vy0 = hn::Set(d32, y0);
  for (size_t j = 0; j < static_cast<size_t>(warp::kWarpBlock); j += n) {
    const auto fx = hn::And(hn::Add(vx0, hn::LoadU(d32, a + j)), frac);
    const auto fy = hn::And(hn::Add(vy0, hn::LoadU(d32, b + j)), frac);
    const auto wx = hn::BitCast(d16, hn::Or(hn::ShiftLeft<16>(fx), hn::Sub(one, fx)));
    const auto wy = hn::BitCast(d16, hn::Or(hn::ShiftLeft<16>(fy), hn::Sub(one, fy)));
    if constexpr (Ch == 1) {
      const hn::Rebind<uint8_t, decltype(d16)> du8;
      const auto t = hn::PromoteTo(d16, hn::LoadU(du8, reinterpret_cast<const uint8_t *>(top + j)));
      const auto bt = hn::PromoteTo(d16, hn::LoadU(du8, reinterpret_cast<const uint8_t *>(bottom + j)));
      const auto v = warp_blend_vec(d32, t, bt, wx, wy);
      hn::StoreU(hn::DemoteTo(hn::Rebind<uint8_t, decltype(d32)>(), v), hn::Rebind<uint8_t, decltype(d32)>(),
                 out + j);
    } else {
      // Bytes of a pair: first channel at 0 and 2, second at 1 and 3.
      const hn::RebindToUnsigned<decltype(d32)> du32;
      const auto lo = hn::Set(du32, 0x00FF00FFu);
      const auto tw = hn::LoadU(du32, top + j), bw = hn::LoadU(du32, bottom + j);
      const auto v0 = warp_blend_vec(d32, hn::BitCast(d16, hn::And(tw, lo)), hn::BitCast(d16, hn::And(bw, lo)),
                                     wx, wy);
      const auto v1 = warp_blend_vec(d32, hn::BitCast(d16, hn::And(hn::ShiftRight<8>(tw), lo)),
                                     hn::BitCast(d16, hn::And(hn::ShiftRight<8>(bw), lo)), wx, wy);
      const auto v = hn::BitCast(d16, hn::Or(v0, hn::ShiftLeft<16>(v1)));
      const hn::Rebind<uint8_t, decltype(d16)> du8;
      hn::StoreU(hn::DemoteTo(du8, v), du8, out + 2 * j);
    }
  }
#endif
}

// Warps a whole plane with precomputed column terms a / b (dw each).
template <int Ch>
HWY_INLINE void warp_plane_vec(const warp::WarpPlane &p, const float *m, bool keep, const uint8_t *border,
                               const int32_t *a, const int32_t *b) {
  using warp::kWarpBlock;
  using warp::kWarpFracBits;
  for (int32_t y = 0; y < p.dh; ++y) {
    const int32_t x0 = warp::warp_row_x(m, y), y0 = warp::warp_row_y(m, y);
    uint8_t *row = p.dst + static_cast<intptr_t>(y) * p.dstride;
    int32_t x = 0;
    for (; x + kWarpBlock <= p.dw; x += kWarpBlock) {
      uint8_t *out = row + static_cast<intptr_t>(x) * Ch;
      const int32_t sxa = (x0 + a[x]) >> kWarpFracBits, sya = (y0 + b[x]) >> kWarpFracBits;
      const int32_t sxb = (x0 + a[x + kWarpBlock - 1]) >> kWarpFracBits;
      const int32_t syb = (y0 + b[x + kWarpBlock - 1]) >> kWarpFracBits;
      if (warp::warp_inside4(p, sxa, sya) && warp::warp_inside4(p, sxb, syb)) {
        warp_block8<Ch>(p, a + x, b + x, x0, y0, out);
        continue;
      }
      if ((sxa < -1 && sxb < -1) || (sxa >= p.sw && sxb >= p.sw) || (sya < -1 && syb < -1) ||
          (sya >= p.sh && syb >= p.sh)) {
        if (!keep) {
          for (int i = 0; i < kWarpBlock; ++i) memcpy(out + i * Ch, border, Ch);
        }
        continue;
      }
      for (int i = 0; i < kWarpBlock; ++i)
        warp::warp_pixel<Ch>(p, x0 + a[x + i], y0 + b[x + i], keep, border, out + i * Ch);
    }
    for (; x < p.dw; ++x)
      warp::warp_pixel<Ch>(p, x0 + a[x], y0 + b[x], keep, border, row + static_cast<intptr_t>(x) * Ch);
  }
}

inline void warp_plane_c1_vec(const warp::WarpPlane &p, const float *m, bool keep, const uint8_t *border,
                              const int32_t *a, const int32_t *b) {
  warp_plane_vec<1>(p, m, keep, border, a, b);
}

inline void warp_plane_c2_vec(const warp::WarpPlane &p, const float *m, bool keep, const uint8_t *border,
                              const int32_t *a, const int32_t *b) {
  warp_plane_vec<2>(p, m, keep, border, a, b);
}

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_WARP_INL_H_

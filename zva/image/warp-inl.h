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

// The neighbour word of one source row as the gather would fetch it: the
// 2 * Ch bytes from s on in little-endian order, the rest zero.
template <int Ch>
HWY_INLINE uint32_t warp_word(const uint8_t *s) {
  uint32_t w = 0;
  for (int i = 0; i < 2 * Ch; ++i) w |= uint32_t{s[i]} << (8 * i);
  return w;
}

// Interpolates kWarpBlock pixels whose four neighbours all lie inside the
// source. a / b point at the block's column terms; out at its first pixel.
// Each pixel needs one 32-bit word from each of its two source rows: the
// left and right neighbour's byte (one channel, in bytes 0 and 1) or both
// channels of both (bytes 0-3). With `gather` the words are fetched with a
// vector gather at 32-bit byte offsets; the caller allows it only when the
// offsets fit and the 4 bytes read lie inside the source row.
template <int Ch>
HWY_INLINE void warp_block8(const warp::WarpPlane &p, const int32_t *HWY_RESTRICT a,
                            const int32_t *HWY_RESTRICT b, int32_t x0, int32_t y0, bool gather,
                            uint8_t *HWY_RESTRICT out) {
#if HWY_TARGET == HWY_SCALAR
  // One-lane target: no pairwise multiply-add; the exact scalar blend.
  (void)gather;
  for (int i = 0; i < warp::kWarpBlock; ++i) warp::warp_interp_inside<Ch>(p, x0 + a[i], y0 + b[i], out + i * Ch);
#else
  using warp::kWarpFracBits;
  alignas(64) uint32_t top[warp::kWarpBlock];
  alignas(64) uint32_t bottom[warp::kWarpBlock];
  if (!gather) {
    for (int i = 0; i < warp::kWarpBlock; ++i) {
      const int32_t X = x0 + a[i], Y = y0 + b[i];
      const uint8_t *s = p.src + static_cast<intptr_t>(Y >> kWarpFracBits) * p.sstride +
                         static_cast<intptr_t>(X >> kWarpFracBits) * Ch;
      const uint8_t *t = s + p.sstride;
      top[i] = warp_word<Ch>(s);
      bottom[i] = warp_word<Ch>(t);
    }
  }

  const hn::CappedTag<int32_t, warp::kWarpBlock> d32;
  const hn::RebindToUnsigned<decltype(d32)> du32;
  const hn::Repartition<int16_t, decltype(d32)> d16;
  const size_t n = hn::Lanes(d32);
  const auto one = hn::Set(d32, warp::kWarpOne);
  const auto frac = hn::Set(d32, warp::kWarpFracMask);
  const auto vx0 = hn::Set(d32, x0), vy0 = hn::Set(d32, y0);
  const auto stride = hn::Set(d32, p.sstride);
  const int32_t *row0 = reinterpret_cast<const int32_t *>(p.src);
  const int32_t *row1 = reinterpret_cast<const int32_t *>(p.src + p.sstride);
  const auto lo = hn::Set(du32, 0x00FF00FFu);
  for (size_t j = 0; j < static_cast<size_t>(warp::kWarpBlock); j += n) {
    const auto X = hn::Add(vx0, hn::LoadU(d32, a + j));
    const auto Y = hn::Add(vy0, hn::LoadU(d32, b + j));
    const auto fx = hn::And(X, frac), fy = hn::And(Y, frac);
    const auto wx = hn::BitCast(d16, hn::Or(hn::ShiftLeft<16>(fx), hn::Sub(one, fx)));
    const auto wy = hn::BitCast(d16, hn::Or(hn::ShiftLeft<16>(fy), hn::Sub(one, fy)));
    hn::VFromD<decltype(du32)> tw, bw;
    if (gather) {
      const auto sx = hn::ShiftRight<kWarpFracBits>(X), sy = hn::ShiftRight<kWarpFracBits>(Y);
      const auto off = hn::Add(hn::Mul(sy, stride), hn::ShiftLeft<Ch - 1>(sx));
      tw = hn::BitCast(du32, hn::GatherOffset(d32, row0, off));
      bw = hn::BitCast(du32, hn::GatherOffset(d32, row1, off));
    } else {
      tw = hn::Load(du32, top + j);
      bw = hn::Load(du32, bottom + j);
    }
    if constexpr (Ch == 1) {
      // Bytes 0 and 1 become the two int16 halves of the lane.
      const auto byte0 = hn::Set(du32, 0xFFu), byte1 = hn::Set(du32, 0xFF00u);
      const auto t = hn::BitCast(d16, hn::Or(hn::And(tw, byte0), hn::ShiftLeft<8>(hn::And(tw, byte1))));
      const auto bt = hn::BitCast(d16, hn::Or(hn::And(bw, byte0), hn::ShiftLeft<8>(hn::And(bw, byte1))));
      const auto v = warp_blend_vec(d32, t, bt, wx, wy);
      const hn::Rebind<uint8_t, decltype(d32)> du8;
      hn::StoreU(hn::DemoteTo(du8, v), du8, out + j);
    } else {
      // First channel at bytes 0 and 2, second at 1 and 3.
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
  // Gathers take 32-bit byte offsets from the plane start (and its second
  // row): the whole plane must lie within their reach.
  const int64_t span = (p.sstride < 0 ? -int64_t{p.sstride} : int64_t{p.sstride}) * (int64_t{p.sh} + 1) +
                       int64_t{p.sw} * Ch;
  const bool offsets_fit = span < (int64_t{1} << 31) - 4;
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
        // One channel reads 2 bytes beyond the right neighbour.
        const bool gather = offsets_fit && (Ch == 2 || int64_t{sxa > sxb ? sxa : sxb} + 4 <= p.sw);
        warp_block8<Ch>(p, a + x, b + x, x0, y0, gather, out);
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

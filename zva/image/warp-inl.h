// Vector kernels of the affine warp, compiled once per Highway target (the
// including file sets HWY_TARGET_INCLUDE and includes foreach_target.h).
//
// A destination row is walked in blocks of kWarpBlock pixels. The source
// position is monotonic along a row (each column term is a rounded multiple
// of x), so the first and the last pixel of a block bound all of it: both
// with four neighbours inside means the whole block is, both beyond one edge
// means the whole block is border. Other blocks, and the row's tail, take the
// per-pixel rules, so the result equals the per-pixel reference exactly.
// Inside blocks fetch each pixel's neighbours with a vector gather where the
// target has one, and with lane loads on NEON, where gathers are emulated.
#if defined(ZVA_IMAGE_WARP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_WARP_INL_H_
#undef ZVA_IMAGE_WARP_INL_H_
#else
#define ZVA_IMAGE_WARP_INL_H_
#endif

#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include <hwy/highway.h>

#include "zva/image/neon_target.h"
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

#if ZVA_IS_NEON_TARGET(HWY_TARGET)
// NEON has no gather: each pixel's two neighbour pairs are loaded straight
// into vector lanes (one structure load per source row, which also splits
// the bytes by neighbour and channel), and the blend runs in int16 lanes.
//
// The blend of warp_blend in 16 bits, exactly: with d = p10 - p00,
//   (p00 * (1024 - fx) + p10 * fx) >> 5 = 32 * p00 + ((d * fx) >> 5),
// since 1024 * p00 is a multiple of 32; and with e = bottom - top,
//   (top * (1024 - fy) + bottom * fy) >> 15 = (top + ((e * fy) >> 10)) >> 5,
// since floor(floor(z) / 32) = floor(z / 32). The doubling high-half
// multiply gives (2 * u * v) >> 16 (a floor; it saturates only at
// -32768 * -32768): (32 * d) * (32 * fx) gives (d * fx) >> 5 and
// e * (32 * fy) gives (e * fy) >> 10, all terms within int16 (|32 * d| <=
// 8160, 32 * fx <= 32736, top and bottom within [0, 8160]).
HWY_INLINE uint8x8_t warp_blend_neon(uint8x8_t p00, uint8x8_t p10, uint8x8_t p01, uint8x8_t p11, int16x8_t fx32,
                                     int16x8_t fy32) {
  const int16x8_t dt = vshlq_n_s16(vreinterpretq_s16_u16(vsubl_u8(p10, p00)), 5);
  const int16x8_t db = vshlq_n_s16(vreinterpretq_s16_u16(vsubl_u8(p11, p01)), 5);
  const int16x8_t top = vaddq_s16(vreinterpretq_s16_u16(vshll_n_u8(p00, 5)), vqdmulhq_s16(dt, fx32));
  const int16x8_t bottom = vaddq_s16(vreinterpretq_s16_u16(vshll_n_u8(p01, 5)), vqdmulhq_s16(db, fx32));
  const int16x8_t v = vaddq_s16(top, vqdmulhq_s16(vsubq_s16(bottom, top), fy32));
  return vshrn_n_u16(vreinterpretq_u16_s16(v), 5);
}

// 32 * (fraction of 22.10 positions), as int16: bits 0-9 moved to 5-14.
HWY_INLINE int16x8_t warp_frac32_neon(int32x4_t lo, int32x4_t hi) {
  const uint16x8_t low = vcombine_u16(vmovn_u32(vreinterpretq_u32_s32(lo)), vmovn_u32(vreinterpretq_u32_s32(hi)));
  return vreinterpretq_s16_u16(vshrq_n_u16(vshlq_n_u16(low, 16 - warp::kWarpFracBits), 11 - warp::kWarpFracBits));
}

// The address of lane I of a block's neighbour positions. On 32-bit ARM the
// lanes hold whole addresses (modular arithmetic gives the true address of a
// byte inside the plane); elsewhere byte offsets from the plane start, which
// the caller checked to fit.
template <int I>
HWY_INLINE const uint8_t *warp_lane_ptr_neon(const uint8_t *src, int32x4_t lo, int32x4_t hi) {
  const int32_t lane = I < 4 ? vgetq_lane_s32(lo, I & 3) : vgetq_lane_s32(hi, I & 3);
  if constexpr (sizeof(uintptr_t) == 4) {
    (void)src;
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(lane)));
  } else {
    return src + lane;
  }
}

// Structure loads of the 2 * Ch neighbour bytes of both rows of each lane:
// top.val[k] / bottom.val[k] hold byte k of every pixel's pair.
template <int Ch, int... I>
HWY_INLINE void warp_load_pairs_neon(const uint8_t *src, intptr_t stride, int32x4_t lo, int32x4_t hi,
                                     std::integer_sequence<int, I...>,
                                     std::conditional_t<Ch == 1, uint8x8x2_t, uint8x8x4_t> &top,
                                     std::conditional_t<Ch == 1, uint8x8x2_t, uint8x8x4_t> &bottom) {
  if constexpr (Ch == 1) {
    ((top = vld2_lane_u8(warp_lane_ptr_neon<I>(src, lo, hi), top, I),
      bottom = vld2_lane_u8(warp_lane_ptr_neon<I>(src, lo, hi) + stride, bottom, I)),
     ...);
  } else {
    ((top = vld4_lane_u8(warp_lane_ptr_neon<I>(src, lo, hi), top, I),
      bottom = vld4_lane_u8(warp_lane_ptr_neon<I>(src, lo, hi) + stride, bottom, I)),
     ...);
  }
}

// The inside blocks [first, last) of a row on NEON, 8 pixels per block.
// The plane's start and row stride come as values, so that the stores,
// which may alias the plane's description, do not make the loop reload
// them; the loaded pairs live across blocks, each block refilling every
// lane.
template <int Ch>
HWY_INLINE void warp_run_neon(const uint8_t *src, int32_t sstride, const int32_t *HWY_RESTRICT a,
                              const int32_t *HWY_RESTRICT b, int32_t x0, int32_t y0, int32_t first, int32_t last,
                              uint8_t *HWY_RESTRICT row) {
  static_assert(warp::kWarpBlock == 8, "one block fills the 8 lanes of a D register");
  using warp::kWarpFracBits;
  const int32x4_t vx0 = vdupq_n_s32(x0), vy0 = vdupq_n_s32(y0), vstride = vdupq_n_s32(sstride);
  const int32_t origin = sizeof(uintptr_t) == 4 ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(src)) : 0;
  const int32x4_t base = vdupq_n_s32(origin);
  const auto seq = std::make_integer_sequence<int, warp::kWarpBlock>{};
  const uint8x8_t zero = vdup_n_u8(0);
  std::conditional_t<Ch == 1, uint8x8x2_t, uint8x8x4_t> top, bottom;
  for (int k = 0; k < 2 * Ch; ++k) top.val[k] = bottom.val[k] = zero;
  for (int32_t blk = first; blk < last; ++blk) {
    const int32_t x = blk * warp::kWarpBlock;
    const int32x4_t xl = vaddq_s32(vx0, vld1q_s32(a + x)), xh = vaddq_s32(vx0, vld1q_s32(a + x + 4));
    const int32x4_t yl = vaddq_s32(vy0, vld1q_s32(b + x)), yh = vaddq_s32(vy0, vld1q_s32(b + x + 4));
    // Every lane is inside, so the integer parts are >= 0; each channel
    // adds the column once more.
    int32x4_t al = vsraq_n_s32(base, xl, kWarpFracBits), ah = vsraq_n_s32(base, xh, kWarpFracBits);
    if constexpr (Ch == 2) {
      al = vsraq_n_s32(al, xl, kWarpFracBits);
      ah = vsraq_n_s32(ah, xh, kWarpFracBits);
    }
    al = vmlaq_s32(al, vshrq_n_s32(yl, kWarpFracBits), vstride);
    ah = vmlaq_s32(ah, vshrq_n_s32(yh, kWarpFracBits), vstride);
    const int16x8_t fx32 = warp_frac32_neon(xl, xh), fy32 = warp_frac32_neon(yl, yh);
    warp_load_pairs_neon<Ch>(src, sstride, al, ah, seq, top, bottom);
    uint8_t *out = row + static_cast<intptr_t>(x) * Ch;
    if constexpr (Ch == 1) {
      vst1_u8(out, warp_blend_neon(top.val[0], top.val[1], bottom.val[0], bottom.val[1], fx32, fy32));
    } else {
      uint8x8x2_t v;
      v.val[0] = warp_blend_neon(top.val[0], top.val[2], bottom.val[0], bottom.val[2], fx32, fy32);
      v.val[1] = warp_blend_neon(top.val[1], top.val[3], bottom.val[1], bottom.val[3], fx32, fy32);
      vst2_u8(out, v);
    }
  }
}
#endif  // ZVA_IS_NEON_TARGET(HWY_TARGET)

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

// Interpolates the inside blocks [first, last) of a destination row.
template <int Ch>
HWY_INLINE void warp_inside_run(const warp::WarpPlane &p, const int32_t *a, const int32_t *b, int32_t x0, int32_t y0,
                                int32_t first, int32_t last, bool offsets_fit, uint8_t *row) {
  using warp::kWarpBlock;
  using warp::kWarpFracBits;
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
  if (sizeof(uintptr_t) == 4 || offsets_fit) {
    warp_run_neon<Ch>(p.src, p.sstride, a, b, x0, y0, first, last, row);
    return;
  }
#endif
  for (int32_t k = first; k < last; ++k) {
    const int32_t x = k * kWarpBlock;
    const int32_t sxa = (x0 + a[x]) >> kWarpFracBits, sxb = (x0 + a[x + kWarpBlock - 1]) >> kWarpFracBits;
    // One channel reads 2 bytes beyond the right neighbour.
    const bool gather = offsets_fit && (Ch == 2 || int64_t{sxa > sxb ? sxa : sxb} + 4 <= p.sw);
    warp_block8<Ch>(p, a + x, b + x, x0, y0, gather, row + static_cast<intptr_t>(x) * Ch);
  }
}

// Warps a whole plane with precomputed column terms a / b (dw each).
//
// Along a row both source coordinates are monotonic, so the pixels with four
// neighbours inside form one interval and the blocks wholly inside it one
// run: the blocks before and after it are found from the row's two ends,
// and the run needs no test per block.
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
  const int32_t blocks = p.dw / kWarpBlock;
  for (int32_t y = 0; y < p.dh; ++y) {
    const int32_t x0 = warp::warp_row_x(m, y), y0 = warp::warp_row_y(m, y);
    uint8_t *row = p.dst + static_cast<intptr_t>(y) * p.dstride;
    auto corner = [&](int32_t k, int32_t i, int32_t &sx, int32_t &sy) {
      sx = (x0 + a[k * kWarpBlock + i]) >> kWarpFracBits;
      sy = (y0 + b[k * kWarpBlock + i]) >> kWarpFracBits;
    };
    auto inside = [&](int32_t k) {
      int32_t sxa, sya, sxb, syb;
      corner(k, 0, sxa, sya);
      corner(k, kWarpBlock - 1, sxb, syb);
      return warp::warp_inside4(p, sxa, sya) && warp::warp_inside4(p, sxb, syb);
    };
    // A block not wholly inside: border when wholly beyond one edge, else
    // pixel by pixel.
    auto edge = [&](int32_t k) {
      uint8_t *out = row + static_cast<intptr_t>(k) * kWarpBlock * Ch;
      int32_t sxa, sya, sxb, syb;
      corner(k, 0, sxa, sya);
      corner(k, kWarpBlock - 1, sxb, syb);
      if ((sxa < -1 && sxb < -1) || (sxa >= p.sw && sxb >= p.sw) || (sya < -1 && syb < -1) ||
          (sya >= p.sh && syb >= p.sh)) {
        if (!keep) {
          for (int i = 0; i < kWarpBlock; ++i) memcpy(out + i * Ch, border, Ch);
        }
        return;
      }
      for (int i = 0; i < kWarpBlock; ++i) {
        const int32_t x = k * kWarpBlock + i;
        warp::warp_pixel<Ch>(p, x0 + a[x], y0 + b[x], keep, border, out + i * Ch);
      }
    };
    int32_t first = 0, last = blocks;
    while (first < last && !inside(first)) edge(first++);
    while (last > first && !inside(last - 1)) edge(--last);
    warp_inside_run<Ch>(p, a, b, x0, y0, first, last, offsets_fit, row);
    for (int32_t x = blocks * kWarpBlock; x < p.dw; ++x)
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

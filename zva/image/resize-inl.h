// Bilinear horizontal and vertical passes, compiled once per vector target
// (included through hwy/foreach_target.h by resize.cc). Results equal the
// scalar formulas of resize_internal.h bit for bit. Lanes hold little-endian
// packed int16 pairs (every Highway target is little-endian).

// Per-target include guard, toggled by foreach_target.
#if defined(ZVA_IMAGE_RESIZE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_RESIZE_INL_H_
#undef ZVA_IMAGE_RESIZE_INL_H_
#else
#define ZVA_IMAGE_RESIZE_INL_H_
#endif

#include "hwy/highway.h"
#include "zva/image/resize_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One 32-bit lane per destination pixel: the neighbours come in with 32-bit
// gathers at their byte offsets, the products are formed in 32 bits (255 x
// 2048 does not fit 16) and narrowed after the shift by 4.
template <int Ch>
HWY_INLINE void ResizeHpassT(const uint8_t *HWY_RESTRICT src, const int32_t *HWY_RESTRICT xofs,
                             const int16_t *HWY_RESTRICT alpha, int16_t *HWY_RESTRICT dst, int32_t dst_w,
                             int32_t vec_w) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<int16_t, decltype(d32)> d16_half;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d32));
  const int32_t *base = reinterpret_cast<const int32_t *>(src);
  const auto byte = hn::Set(d32, 0xFF);
  const auto low16 = hn::Set(d32, 0xFFFF);
  // Channel k of a gathered pixel word.
  auto chan = [&](decltype(byte) v, int k) { return hn::And(hn::ShiftRightSame(v, 8 * k), byte); };
  auto blend = [&](decltype(byte) l, decltype(byte) r, decltype(byte) a0, decltype(byte) a1) {
    return hn::ShiftRight<kResizeHpassShift>(hn::Add(hn::Mul(l, a0), hn::Mul(r, a1)));
  };
  int32_t dx = 0;
  for (; dx + n <= vec_w; dx += n) {
    const auto ofs = hn::LoadU(d32, xofs + dx);
    // Vector loads and stores may alias: int16 pairs move as int32 lanes.
    const auto w = hn::LoadU(d32, reinterpret_cast<const int32_t *>(alpha + 2 * dx));
    const auto a0 = hn::And(w, low16);
    const auto a1 = hn::ShiftRight<16>(w);
    const auto px = hn::GatherOffset(d32, base, ofs);
    if constexpr (Ch == 1) {
      hn::StoreU(hn::DemoteTo(d16_half, blend(chan(px, 0), chan(px, 1), a0, a1)), d16_half, dst + dx);
    } else if constexpr (Ch == 2) {
      // px = L0 L1 R0 R1; the two outputs of a pixel share one lane.
      const auto o0 = blend(chan(px, 0), chan(px, 2), a0, a1);
      const auto o1 = blend(chan(px, 1), chan(px, 3), a0, a1);
      hn::StoreU(hn::Or(o0, hn::ShiftLeft<16>(o1)), d32, reinterpret_cast<int32_t *>(dst + 2 * dx));
    } else {
      static_assert(Ch == 4, "1, 2 or 4 channels");
      const auto pr = hn::GatherOffset(d32, base, hn::Add(ofs, hn::Set(d32, 4)));
      const auto lo = hn::Or(blend(chan(px, 0), chan(pr, 0), a0, a1),
                             hn::ShiftLeft<16>(blend(chan(px, 1), chan(pr, 1), a0, a1)));
      const auto hi = hn::Or(blend(chan(px, 2), chan(pr, 2), a0, a1),
                             hn::ShiftLeft<16>(blend(chan(px, 3), chan(pr, 3), a0, a1)));
      hn::StoreInterleaved2(lo, hi, d32, reinterpret_cast<int32_t *>(dst + 4 * dx));
    }
  }
  resize_hpass_ref<Ch>(src, xofs, alpha, dst, dst_w, dx);
}

void ResizeHpass1(const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst, int32_t dst_w,
                  int32_t vec_w) {
  ResizeHpassT<1>(src, xofs, alpha, dst, dst_w, vec_w);
}
void ResizeHpass2(const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst, int32_t dst_w,
                  int32_t vec_w) {
  ResizeHpassT<2>(src, xofs, alpha, dst, dst_w, vec_w);
}
void ResizeHpass4(const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst, int32_t dst_w,
                  int32_t vec_w) {
  ResizeHpassT<4>(src, xofs, alpha, dst, dst_w, vec_w);
}

// (r * b) >> 16 is the high half of the signed 16 x 16 product, so the whole
// vertical pass stays in int16 lanes and ends in a saturating narrow to u8.
void ResizeVpass(const int16_t *HWY_RESTRICT rows0, const int16_t *HWY_RESTRICT rows1, int16_t b0, int16_t b1,
                 uint8_t *HWY_RESTRICT dst, int32_t n) {
  const hn::ScalableTag<int16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d16));
  const auto vb0 = hn::Set(d16, b0);
  const auto vb1 = hn::Set(d16, b1);
  const auto two = hn::Set(d16, 2);
  int32_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto s = hn::Add(hn::Add(hn::MulHigh(hn::LoadU(d16, rows0 + i), vb0),
                                   hn::MulHigh(hn::LoadU(d16, rows1 + i), vb1)),
                           two);
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<2>(s)), d8, dst + i);
  }
  resize_vpass_ref(rows0, rows1, b0, b1, dst, n, i);
}

// The target this copy was compiled for, to show what the dispatcher picked.
const char *DispatchedTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_RESIZE_INL_H_

// Bilinear horizontal and vertical passes, compiled once per vector target
// (included through hwy/foreach_target.h by resize.cc). Results equal the
// scalar formulas of resize_internal.h bit for bit.

// Per-target include guard, toggled by foreach_target.
#if defined(ZVA_IMAGE_RESIZE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_RESIZE_INL_H_
#undef ZVA_IMAGE_RESIZE_INL_H_
#else
#define ZVA_IMAGE_RESIZE_INL_H_
#endif

#include "hwy/highway.h"
#include "zva/image/byte_gather-inl.h"
#include "zva/image/resize_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

#if HWY_ARCH_X86 && !HWY_CAP_GE256
// The blend of 16 values on a 128-bit x86 unit: (L, R) byte pairs widened to
// 16 bits meet their (a0, a1) weight pairs in one pairwise multiply-add
// each, L a0 + R a1 exactly in 32 bits, then >> 4 and a narrowing to int16.
HWY_INLINE void MaddBlend16(hn::Vec<hn::FixedTag<uint8_t, 16>> l, hn::Vec<hn::FixedTag<uint8_t, 16>> r,
                            const int16_t *HWY_RESTRICT a01, int16_t *HWY_RESTRICT dst) {
  const hn::FixedTag<uint8_t, 16> d8;
  const hn::FixedTag<int16_t, 8> d16;
  const hn::FixedTag<int16_t, 4> d16h;
  const hn::FixedTag<int32_t, 4> d32;
  const auto zero = hn::Zero(d8);
  const auto lr_lo = hn::InterleaveLower(d8, l, r), lr_hi = hn::InterleaveUpper(d8, l, r);
  const hn::Vec<decltype(d8)> pairs[4] = {hn::InterleaveLower(d8, lr_lo, zero), hn::InterleaveUpper(d8, lr_lo, zero),
                                          hn::InterleaveLower(d8, lr_hi, zero), hn::InterleaveUpper(d8, lr_hi, zero)};
  hn::Vec<decltype(d16h)> half[4];
  for (int k = 0; k < 4; ++k) {
    auto unused = hn::Zero(d32);
    const auto sum = hn::ReorderWidenMulAccumulate(d32, hn::BitCast(d16, pairs[k]), hn::LoadU(d16, a01 + 8 * k),
                                                   hn::Zero(d32), unused);
    half[k] = hn::DemoteTo(d16h, hn::ShiftRight<4>(hn::RearrangeToOddPlusEven(sum, unused)));
  }
  hn::StoreU(hn::Combine(d16, half[1], half[0]), d16, dst);
  hn::StoreU(hn::Combine(d16, half[3], half[2]), d16, dst + 8);
}
#endif

// Both neighbours of 16 values come from the plan's windows with byte
// shuffles. The products are split so that they fit 16-bit lanes: with
// a = 16 ah + al (al < 16), (L a0 + R a1) >> 4 = (L a0h + R a1h) +
// ((L a0l + R a1l) >> 4), where L a0h + R a1h <= 255 x 256 and the low sum
// <= 255 x 30.
template <int Groups>
HWY_INLINE void ResizeHpassBlocks(const uint8_t *HWY_RESTRICT src, const ResizeHpassPlan &p,
                                  int16_t *HWY_RESTRICT dst) {
  const hn::FixedTag<uint8_t, 16> d8;
  // The weights step: all 16 values at once where vectors reach 256 bits.
#if HWY_CAP_GE256
  const hn::Rebind<uint16_t, decltype(d8)> d16;
#else
  const hn::FixedTag<uint16_t, 8> d16;
  [[maybe_unused]] const hn::FixedTag<uint8_t, 8> d8h;
#endif
  const hn::Rebind<int16_t, decltype(d16)> di16;
  const auto to_right = hn::Set(d8, static_cast<uint8_t>(p.ch));
  const auto low4 = hn::Set(d16, 15);
  const int32_t *HWY_RESTRICT base = p.gather.base;
  const uint8_t *HWY_RESTRICT mask = p.gather.mask;
  const uint16_t *HWY_RESTRICT a0s = p.a0;
  const uint16_t *HWY_RESTRICT a1s = p.a1;
  const int32_t blocks = p.gather.blocks;
  // Not used on 128-bit x86 (MaddBlend16).
  [[maybe_unused]] auto blend = [&](decltype(hn::Zero(d16)) lw, decltype(hn::Zero(d16)) rw, size_t i) {
    const auto a0 = hn::LoadU(d16, a0s + i), a1 = hn::LoadU(d16, a1s + i);
    const auto hi = hn::Add(hn::Mul(lw, hn::ShiftRight<4>(a0)), hn::Mul(rw, hn::ShiftRight<4>(a1)));
    const auto lo = hn::Add(hn::Mul(lw, hn::And(a0, low4)), hn::Mul(rw, hn::And(a1, low4)));
    hn::StoreU(hn::BitCast(di16, hn::Add(hi, hn::ShiftRight<4>(lo))), di16, dst + i);
  };
  for (int32_t b = 0; b < blocks; ++b) {
    auto l = hn::Zero(d8), r = hn::Zero(d8);
    for (int32_t g = 0; g < Groups; ++g) {
      const auto window = hn::LoadU(d8, src + base[b * Groups + g]);
      const auto m = hn::LoadU(d8, mask + size_t(b * Groups + g) * 16);
      l = hn::Or(l, hn::TableLookupBytesOr0(window, m));
      r = hn::Or(r, hn::TableLookupBytesOr0(window, hn::Add(m, to_right)));
    }
    const size_t i = size_t(b) * 16;
#if HWY_ARCH_X86 && !HWY_CAP_GE256
    MaddBlend16(l, r, p.a01 + 2 * i, dst + i);
#elif HWY_CAP_GE256
    blend(hn::PromoteTo(d16, l), hn::PromoteTo(d16, r), i);
#else
    blend(hn::PromoteTo(d16, hn::LowerHalf(d8h, l)), hn::PromoteTo(d16, hn::LowerHalf(d8h, r)), i);
    blend(hn::PromoteTo(d16, hn::UpperHalf(d8h, l)), hn::PromoteTo(d16, hn::UpperHalf(d8h, r)), i + 8);
#endif
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

#if ZVA_IS_NEON_TARGET(HWY_TARGET)
// 8 values per block: both neighbours from one 32-byte window by two
// lookups, and the blend of resize_hpass_value as (L a0h + R a1h) +
// ((L a0l + R a1l) >> 4) in widening byte products, which is exact:
// 16 (L a0h + R a1h) is a multiple of 16, and neither sum leaves 16 bits
// (a0h + a1h <= 128, a0l + a1l <= 30).
HWY_INLINE void ResizeHpassWindows(const uint8_t *HWY_RESTRICT src, const ResizeWindowPlan &p,
                                   int16_t *HWY_RESTRICT dst) {
  const uint8_t *HWY_RESTRICT record = p.record;
  const int32_t *HWY_RESTRICT base = p.base;
  for (int32_t b = p.blocks; b > 0; --b, dst += kWideGatherOutputs) {
    const NeonTable window = NeonLoadTable(src + *base++);
    const uint8x16_t at = vld1q_u8(record);
    record += 16;
    // A de-interleaving load puts the four weight parts in their own registers.
    const uint8x8x4_t w = vld4_u8(record);
    record += 32;
    const uint8x8_t l = NeonLookup(window, vget_low_u8(at)), r = NeonLookup(window, vget_high_u8(at));
    const uint16x8_t h = vmlal_u8(vmull_u8(l, w.val[0]), r, w.val[1]);
    const uint16x8_t f = vmlal_u8(vmull_u8(l, w.val[2]), r, w.val[3]);
    vst1q_s16(dst, vreinterpretq_s16_u16(vsraq_n_u16(h, f, kResizeHpassShift)));
  }
}

WideGatherOrder WindowOrder() { return kNeonTableOrder; }
#else
WideGatherOrder WindowOrder() { return WideGatherOrder::kNone; }
#endif

void ResizeHpass(const uint8_t *src, const ResizeHpassPlan &p, int16_t *dst) {
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
  if (p.window.blocks > 0) {
    ResizeHpassWindows(src, p.window, dst);
    resize_hpass_elements_ref(src, p, dst, p.window.blocks * kWideGatherOutputs);
    return;
  }
#endif
#if HWY_TARGET != HWY_SCALAR
  WithGatherGroups(p.gather.groups, [&](auto groups) { ResizeHpassBlocks<groups.value>(src, p, dst); });
  resize_hpass_elements_ref(src, p, dst, p.gather.blocks * kGatherBlock);
#else
  resize_hpass_elements_ref(src, p, dst, 0);
#endif
}

// (r * b) >> 16 is the high half of the signed 16 x 16 product, so the whole
// vertical pass stays in int16 lanes and ends in a saturating narrow to u8.
void ResizeVpass(const int16_t *HWY_RESTRICT rows0, const int16_t *HWY_RESTRICT rows1, int16_t b0, int16_t b1,
                 uint8_t *HWY_RESTRICT dst, int32_t n) {
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
  // NEON has no plain high-half multiply, but its doubling one gives
  // (2 r b) >> 16 in one instruction (it saturates only at -32768 x -32768,
  // which 11-bit weights never reach), and halving that is (r b) >> 16. The
  // rounding narrow with unsigned saturation is the + 2, >> 2 and clamp.
  const int16x8_t vb0 = vdupq_n_s16(b0), vb1 = vdupq_n_s16(b1);
  const int16_t *HWY_RESTRICT r0 = rows0;
  const int16_t *HWY_RESTRICT r1 = rows1;
  uint8_t *HWY_RESTRICT out = dst;
  int32_t i = 0;
  for (; i + 16 <= n; i += 16, r0 += 16, r1 += 16, out += 16) {
    const int16x8_t p0 = vshrq_n_s16(vqdmulhq_s16(vld1q_s16(r0), vb0), 1);
    const int16x8_t p1 = vshrq_n_s16(vqdmulhq_s16(vld1q_s16(r0 + 8), vb0), 1);
    const int16x8_t s0 = vsraq_n_s16(p0, vqdmulhq_s16(vld1q_s16(r1), vb1), 1);
    const int16x8_t s1 = vsraq_n_s16(p1, vqdmulhq_s16(vld1q_s16(r1 + 8), vb1), 1);
    vst1_u8(out, vqrshrun_n_s16(s0, 2));
    vst1_u8(out + 8, vqrshrun_n_s16(s1, 2));
  }
  resize_vpass_ref(rows0, rows1, b0, b1, dst, n, i);
#else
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
#endif
}

// The target this copy was compiled for, to show what the dispatcher picked.
const char *DispatchedTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_RESIZE_INL_H_

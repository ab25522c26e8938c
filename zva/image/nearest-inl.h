// Byte-lookup kernels of the nearest-neighbour resize and the lens remap,
// compiled once per vector target (included through hwy/foreach_target.h by
// nearest.cc). Results equal the scalar references of nearest_internal.h.

// Per-target include guard, toggled by foreach_target.
#if defined(ZVA_IMAGE_NEAREST_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_NEAREST_INL_H_
#undef ZVA_IMAGE_NEAREST_INL_H_
#else
#define ZVA_IMAGE_NEAREST_INL_H_
#endif

#include <stddef.h>

#include "hwy/highway.h"
#include "zva/image/byte_gather-inl.h"
#include "zva/image/nearest_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

template <int Groups>
HWY_INLINE void ResizeNnBlocks(const uint8_t *HWY_RESTRICT src, const ByteGatherPlan &p, uint8_t *HWY_RESTRICT dst) {
  const hn::FixedTag<uint8_t, 16> d8;
  const int32_t *HWY_RESTRICT base = p.base;
  const uint8_t *HWY_RESTRICT mask = p.mask;
  const int32_t blocks = p.blocks;
  for (int32_t b = 0; b < blocks; ++b) {
    auto out = hn::Zero(d8);
    for (int32_t g = 0; g < Groups; ++g) {
      const auto window = hn::LoadU(d8, src + base[b * Groups + g]);
      out = hn::Or(out, hn::TableLookupBytesOr0(window, hn::LoadU(d8, mask + size_t(b * Groups + g) * 16)));
    }
    hn::StoreU(out, d8, dst + size_t(b) * 16);
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

// Whole blocks through the plan's windows and shuffles, the rest through the
// table.
void ResizeNnRow(const uint8_t *src, const ByteGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
#if HWY_TARGET != HWY_SCALAR
  WithGatherGroups(plan.groups, [&](auto groups) { ResizeNnBlocks<groups.value>(src, plan, dst); });
  resize_nn_row_ref(src, ofs, dst, n, plan.blocks * kGatherBlock);
#else
  (void)plan;
  resize_nn_row_ref(src, ofs, dst, n);
#endif
}

// Entries are (u, v) int16 pairs, one 32-bit lane each. A gather reads the 4
// bytes at min(index, plane - 4) and shifts the wanted byte down, so it never
// reads past the plane; lanes whose entry is outside the image keep the
// destination byte. Needs a plane of 4 to 2^31 - 1 bytes.
void Remap(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst, const int16_t *HWY_RESTRICT map,
           uint32_t width, uint32_t height, size_t count) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const size_t lanes = hn::Lanes(d32);
  const int32_t *base = reinterpret_cast<const int32_t *>(src);
  const auto w = hn::Set(d32, static_cast<int32_t>(width));
  const auto h = hn::Set(d32, static_cast<int32_t>(height));
  const auto minus1 = hn::Set(d32, -1);
  const auto last4 = hn::Set(d32, static_cast<int32_t>(size_t{width} * height - 4));
  const auto byte = hn::Set(d32, 0xFF);
  size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    const auto e = hn::LoadU(d32, reinterpret_cast<const int32_t *>(map + 2 * k));
    const auto u = hn::ShiftRight<16>(hn::ShiftLeft<16>(e));
    const auto v = hn::ShiftRight<16>(e);
    const auto inside = hn::And(hn::And(hn::Gt(u, minus1), hn::Lt(u, w)), hn::And(hn::Gt(v, minus1), hn::Lt(v, h)));
    const auto index = hn::Add(hn::Mul(hn::IfThenElseZero(inside, v), w), hn::IfThenElseZero(inside, u));
    const auto at = hn::Min(index, last4);
    const auto px = hn::GatherOffset(d32, base, at);
    const auto sample = hn::And(hn::Shr(px, hn::ShiftLeft<3>(hn::Sub(index, at))), byte);
    const auto old = hn::PromoteTo(d32, hn::LoadU(d8, dst + k));
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElse(inside, sample, old)), d8, dst + k);
  }
  remap_ref(src, dst, map, width, height, count, k);
}

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_NEAREST_INL_H_

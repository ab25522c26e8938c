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
#include "zva/image/nearest_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One 32-bit gather per output byte; the low byte is the sample.
void ResizeNnRow(const uint8_t *HWY_RESTRICT src, const int32_t *HWY_RESTRICT ofs, uint8_t *HWY_RESTRICT dst,
                 int32_t n, int32_t vec_n) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d32));
  const int32_t *base = reinterpret_cast<const int32_t *>(src);
  const auto byte = hn::Set(d32, 0xFF);
  int32_t j = 0;
  for (; j + lanes <= vec_n; j += lanes) {
    const auto px = hn::GatherOffset(d32, base, hn::LoadU(d32, ofs + j));
    hn::StoreU(hn::DemoteTo(d8, hn::And(px, byte)), d8, dst + j);
  }
  resize_nn_row_ref(src, ofs, dst, n, j);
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
    const auto inside = hn::And(hn::And(u > minus1, u < w), hn::And(v > minus1, v < h));
    const auto index = hn::Add(hn::Mul(hn::IfThenElseZero(inside, v), w), hn::IfThenElseZero(inside, u));
    const auto at = hn::Min(index, last4);
    const auto px = hn::GatherOffset(d32, base, at);
    const auto sample = hn::And(px >> hn::ShiftLeft<3>(hn::Sub(index, at)), byte);
    const auto old = hn::PromoteTo(d32, hn::LoadU(d8, dst + k));
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElse(inside, sample, old)), d8, dst + k);
  }
  remap_ref(src, dst, map, width, height, count, k);
}

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_NEAREST_INL_H_

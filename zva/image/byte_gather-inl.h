// The per-target side of the shuffle plans of byte_gather_internal.h: runs a block
// kernel instantiated for the plan's number of windows per block, so the
// window loop is unrolled, and NEON's lookups of wide windows. Included by
// the -inl.h kernels that use plans.

// Per-target include guard, toggled by foreach_target.
#if defined(ZVA_IMAGE_BYTE_GATHER_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_BYTE_GATHER_INL_H_
#undef ZVA_IMAGE_BYTE_GATHER_INL_H_
#else
#define ZVA_IMAGE_BYTE_GATHER_INL_H_
#endif

#include <type_traits>

#include "hwy/highway.h"
#include "zva/image/byte_gather_internal.h"
#include "zva/image/neon_target.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {

// Calls body(std::integral_constant<int32_t, groups>{}); nothing for an
// empty plan.
template <class Body>
HWY_INLINE void WithGatherGroups(int32_t groups, Body body) {
  switch (groups) {
    case 1: return body(std::integral_constant<int32_t, 1>{});
    case 2: return body(std::integral_constant<int32_t, 2>{});
    case 4: return body(std::integral_constant<int32_t, 4>{});
    case 8: return body(std::integral_constant<int32_t, 8>{});
    case 16: return body(std::integral_constant<int32_t, 16>{});
    default: return;
  }
}

#if ZVA_IS_NEON_TARGET(HWY_TARGET)

// 32-byte tables of NEON's byte lookup, laid out as kNeonTableOrder says:
// NeonLookup gives the table's bytes at the positions `index`, 0 for
// positions past the table; NeonLookupOr keeps the bytes of `old` there.
// NeonTablePositions gives the positions of window bytes 0..31.
#if HWY_ARCH_ARM_A64
constexpr WideGatherOrder kNeonTableOrder = WideGatherOrder::kInOrder;
using NeonTable = uint8x16x2_t;
HWY_INLINE NeonTable NeonLoadTable(const uint8_t *HWY_RESTRICT p) { return {{vld1q_u8(p), vld1q_u8(p + 16)}}; }
HWY_INLINE uint8x8_t NeonLookup(const NeonTable &t, uint8x8_t index) { return vqtbl2_u8(t, index); }
HWY_INLINE uint8x8_t NeonLookupOr(uint8x8_t old, const NeonTable &t, uint8x8_t index) {
  return vqtbx2_u8(old, t, index);
}
HWY_INLINE uint16x8_t NeonTablePositions(uint16x8_t byte) { return byte; }
#else
constexpr WideGatherOrder kNeonTableOrder = WideGatherOrder::kDeinterleaved4;
using NeonTable = uint8x8x4_t;
HWY_INLINE NeonTable NeonLoadTable(const uint8_t *HWY_RESTRICT p) { return vld4_u8(p); }
HWY_INLINE uint8x8_t NeonLookup(const NeonTable &t, uint8x8_t index) { return vtbl4_u8(t, index); }
HWY_INLINE uint8x8_t NeonLookupOr(uint8x8_t old, const NeonTable &t, uint8x8_t index) {
  return vtbx4_u8(old, t, index);
}
// 8 * (b % 4) + b / 4 = 8 * b - 31 * (b / 4). (A vector operand, not a
// scalar one: those must sit in the few registers d0-d7.)
HWY_INLINE uint16x8_t NeonTablePositions(uint16x8_t byte) {
  return vmlsq_u16(vshlq_n_u16(byte, 3), vshrq_n_u16(byte, 2), vdupq_n_u16(31));
}
#endif

#endif  // ZVA_IS_NEON_TARGET(HWY_TARGET)

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_BYTE_GATHER_INL_H_

// The per-target side of the shuffle plans of byte_gather_internal.h: runs a block
// kernel instantiated for the plan's number of windows per block, so the
// window loop is unrolled. Included by the -inl.h kernels that use plans.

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

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_BYTE_GATHER_INL_H_

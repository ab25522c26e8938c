// The vector targets that the kernels' vector = scalar tests go through are
// real: each one listed is the one dispatch then runs, and an ARM build (the
// device's 32-bit one included) lists NEON.
#include <stdint.h>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tests/simd/dispatch_test.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace simd_probe {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The target this copy was compiled for, and one vector operation so that the
// copy is a real vector path: the sum of 1..lanes over a full vector.
int64_t compiled_target(int64_t *lanes, int64_t *lane_sum) {
  const hn::ScalableTag<int32_t> d;
  *lanes = int64_t(hn::Lanes(d));
  *lane_sum = hn::GetLane(hn::SumOfLanes(d, hn::Iota(d, 1)));
  return HWY_TARGET;
}

}  // namespace HWY_NAMESPACE
}  // namespace simd_probe
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <gtest/gtest.h>

#include "support/simd_targets.h"

namespace simd_probe {
HWY_EXPORT(compiled_target);
int64_t dispatched_target(int64_t *lanes, int64_t *lane_sum) {
  return HWY_DYNAMIC_DISPATCH(compiled_target)(lanes, lane_sum);
}
}  // namespace simd_probe

namespace {

bool is_vector_target(int64_t target) { return target != HWY_SCALAR && target != HWY_EMU128; }

TEST(SimdTargets, EachListedTargetIsTheOneDispatched) {
  for (int64_t target : test::simd_targets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    test::ForceSimdTarget force(target);
    int64_t lanes = 0, lane_sum = 0;
    EXPECT_EQ(simd_probe::dispatched_target(&lanes, &lane_sum), target);
    // A vector unit holds at least 128 bits: four 32-bit lanes.
    EXPECT_GE(lanes, is_vector_target(target) ? 4 : 1);
    EXPECT_EQ(lane_sum, lanes * (lanes + 1) / 2);
  }
}

TEST(SimdTargets, TheBuildHasAVectorTarget) {
  const std::vector<int64_t> targets = test::simd_targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), is_vector_target));
#if HWY_ARCH_ARM
  EXPECT_NE(std::find(targets.begin(), targets.end(), int64_t{HWY_NEON}), targets.end());
#endif
}

}  // namespace
#endif  // HWY_ONCE

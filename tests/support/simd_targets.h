// The vector targets a vector = scalar test runs each kernel on.
#ifndef TESTS_SUPPORT_SIMD_TARGETS_H
#define TESTS_SUPPORT_SIMD_TARGETS_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include <hwy/targets.h>

namespace test {

// Every target that this build generated and this CPU runs, best first.
// hwy::SupportedAndGeneratedTargets() alone is not enough: libhwy 1.0.3 on
// 32-bit ARM never reports NEON as supported (its CPU detection there finds no
// hwcap bits), so it lists nothing although NEON is the static target that
// the whole build requires and that dispatch falls back to. The static target
// is therefore always in the list.
inline std::vector<int64_t> simd_targets() {
  std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  if (std::find(targets.begin(), targets.end(), int64_t{HWY_STATIC_TARGET}) == targets.end()) {
    targets.push_back(HWY_STATIC_TARGET);
    std::sort(targets.begin(), targets.end());  // lower bit = better target
  }
  return targets;
}

// Makes HWY_DYNAMIC_DISPATCH choose `target` while the object lives.
class ForceSimdTarget {
 public:
  explicit ForceSimdTarget(int64_t target) { hwy::SetSupportedTargetsForTest(target); }
  ~ForceSimdTarget() { hwy::SetSupportedTargetsForTest(0); }
  ForceSimdTarget(const ForceSimdTarget &) = delete;
  ForceSimdTarget &operator=(const ForceSimdTarget &) = delete;
};

}  // namespace test

#endif  // TESTS_SUPPORT_SIMD_TARGETS_H

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/support/read_floor.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Four running maxima, so the pass is bound by loads, not by one chain.
float MaxOfFloats(const float *HWY_RESTRICT p, size_t n) {
  const hn::ScalableTag<float> d;
  const size_t lanes = hn::Lanes(d);
  auto m0 = hn::Set(d, -1.0f), m1 = m0, m2 = m0, m3 = m0;
  size_t i = 0;
  for (; i + 4 * lanes <= n; i += 4 * lanes) {
    m0 = hn::Max(m0, hn::LoadU(d, p + i));
    m1 = hn::Max(m1, hn::LoadU(d, p + i + lanes));
    m2 = hn::Max(m2, hn::LoadU(d, p + i + 2 * lanes));
    m3 = hn::Max(m3, hn::LoadU(d, p + i + 3 * lanes));
  }
  float best = hn::GetLane(hn::MaxOfLanes(d, hn::Max(hn::Max(m0, m1), hn::Max(m2, m3))));
  for (; i < n; ++i) best = best < p[i] ? p[i] : best;
  return best;
}

}  // namespace HWY_NAMESPACE
}  // namespace bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "bench/support/read_floor.h"

namespace bench {
HWY_EXPORT(MaxOfFloats);

float max_of_floats(const float *p, size_t n) { return HWY_DYNAMIC_DISPATCH(MaxOfFloats)(p, n); }

}  // namespace bench
#endif  // HWY_ONCE

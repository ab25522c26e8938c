// Fixed-point to float conversions of the platform: value * scale / 2^pos.
#include <math.h>

#include "vendor_ai.h"

namespace {

// Dividing by a power of two is exact, so one factor serves every element:
// (v * scale) / 2^pos == v * (scale * 2^-pos) unless the factor itself
// underflows, which positions of -127..127 with sane scales never do.
template <typename T>
void to_float(const T *src, float *dst, int8_t pos, uint32_t count, float scale) {
  if (src == nullptr || dst == nullptr) return;
  const float factor = ldexpf(scale, -pos);
  for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * factor;
}

}  // namespace

extern "C" void int8tofloat_neon(const int8_t *src, float *dst, int8_t pos, uint32_t count, float scale) {
  to_float(src, dst, pos, count, scale);
}

extern "C" void int16tofloat_neon(const int16_t *src, float *dst, int8_t pos, uint32_t count, float scale) {
  to_float(src, dst, pos, count, scale);
}

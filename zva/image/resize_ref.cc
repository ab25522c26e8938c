// Scalar reference of the bilinear resize: the coordinate and weight tables
// and the vertical pass (the horizontal pass is the template in
// resize_internal.h). The vector kernels must equal these bit for bit.

#include "zva/image/resize_internal.h"

namespace {

// Round half away from zero into int16, in single precision.
int16_t coef_to_int16(float v) { return static_cast<int16_t>(v + (v >= 0.0f ? 0.5f : -0.5f)); }

// floorf without the library call it is on 32-bit ARM (the conversion
// truncates toward zero; positions are far inside the int32 range).
int32_t floor_to_int(float v) {
  const int32_t t = static_cast<int32_t>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}

}  // namespace

void resize_coef_table(int32_t src_size, int32_t dst_size, int32_t ch, int32_t *ofs, int16_t *coef) {
  const double scale = static_cast<double>(src_size) / dst_size;
  for (int32_t d = 0; d < dst_size; ++d) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    int32_t s = floor_to_int(f);
    f -= static_cast<float>(s);
    if (s < 0) {
      s = 0;
      f = 0.0f;
    }
    if (s >= src_size - 1) {
      s = src_size - 2;
      f = 1.0f;
    }
    coef[2 * d] = coef_to_int16((1.0f - f) * static_cast<float>(kResizeCoefOne));
    coef[2 * d + 1] = coef_to_int16(f * static_cast<float>(kResizeCoefOne));
    ofs[d] = s * ch;
  }
}

void resize_vpass_ref(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n,
                      int32_t from) {
  for (int32_t i = from; i < n; ++i) dst[i] = resize_vpass_value(rows0[i], rows1[i], b0, b1);
}

// Exported decoding utilities that the library itself does not call.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#include "zva/zva.h"
#include "zva/zva_convert_internal.h"

static_assert(sizeof(bvd_box) == 24 && offsetof(bvd_box, score) == 16);

extern "C" {

// dst[i] = src[i] * factor; the factor is rounded to float once. The plain
// loop is vectorised by the compiler and gives the same floats.
void change_fix_to_float16(int n, float *dst, const int16_t *src, int frac_bits, float scale) {
  const float factor = frac_bits >= 0 ? static_cast<float>((1.0 / ldexp(1.0, frac_bits)) * scale)
                                      : ldexpf(1.0f, -frac_bits) * scale;
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * factor;
}

float fast_exp(float x) {
  const double v = (x * 1.4426950409 + 126.93490600585938) * 8388608.0;
  return std::bit_cast<float>(saturating_truncate<uint32_t>(v));
}

int sigmoid_fix(int x) {
  const float s = static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(x))));
  return static_cast<int16_t>(static_cast<int>(s));
}

int judge_keep(bvd_box box, const int *frame_width) {
  const int w = *frame_width;
  const float width_px = static_cast<float>(w) * box.x2 - static_cast<float>(w) * box.x1;
  const float ref = static_cast<float>((w / 1920) * (box.cls == 1 ? 43 : 45));
  if (1.2 * ref <= width_px) return 1;
  if (0.8 * ref > width_px) return 0;
  return box.cls == 1 ? (box.score > 0.5f) : (box.score >= 0.5f);
}

void bvd_sort(void *items, unsigned count) {
  auto *boxes = static_cast<bvd_box *>(items);
  for (unsigned i = 0; i + 1 < count; ++i) {
    for (unsigned j = i + 1; j < count; ++j) {
      if (boxes[i].score < boxes[j].score) {
        const bvd_box t = boxes[i];
        boxes[i] = boxes[j];
        boxes[j] = t;
      }
    }
  }
}

void destory_mem(void *p) {
  if (p != nullptr) free(p);
}

}  // extern "C"

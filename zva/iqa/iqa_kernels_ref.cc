// Scalar references of the quality-assessment kernels: the exact formulas,
// one sample at a time. They are the oracle the vector kernels are tested
// against, so they stay as plain as the arithmetic allows.
#include "zva/iqa/iqa_internal.h"

// Works out the resize, edge filter and brightness sums with plain loops, keeping no state between
// calls. A resize needs its column table filled first, since the row function takes sample
// positions and weights from it. The two edge filters agree on interior pixels, but only
// zva_filter_cal_ref also writes the border, by clamping coordinates.
void only_y_col_table_ref(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx) {
  for (uint32_t dx = 0; dx < dst_width; ++dx) {
    const uint32_t f = xs * dx;
    // With xs = 160, column 3 gives f = 480: source column 3, weight 96. If src_width is 4, that
    // column is the last and the weight becomes 0.
    sx[dx] = f >> kOnlyYFracBits;
    fx[dx] = sx[dx] < src_width - 1 ? f & ((1u << kOnlyYFracBits) - 1) : 0;
  }
}

void only_y_row_ref(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width, uint32_t dst_width,
                    const uint32_t *sx, const uint32_t *fx, uint8_t *out) {
  for (uint32_t dx = 0; dx < dst_width; ++dx) out[dx] = only_y_pixel(row0, row1, wy, src_width, sx, fx, dx);
}

namespace {

// The index is signed so that -1, just outside the image, maps to 0; n maps to n - 1. n must not
// be 0.
uint32_t clamp_index(int64_t i, uint32_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : static_cast<uint32_t>(i)); }

}  // namespace

void filter_interior_ref(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                         const int32_t *kernel) {
  for (uint32_t y = 1; y + 1 < height; ++y) {
    for (uint32_t x = 1; x + 1 < width; ++x) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
          sum += src[static_cast<size_t>(y + i - 1) * width + x + j - 1] * static_cast<uint32_t>(kernel[i * 3 + j]);
      dst[static_cast<size_t>(y) * width + x] = filter_wrapped_abs(sum);
    }
  }
}

int32_t zva_filter_cal_ref(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                           const int32_t *kernel) {
  if (dst == nullptr || src == nullptr || kernel == nullptr) return -1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Unsigned, so wrapping is defined: weight -1 on a sample of 10 adds 2^32 - 10, which
      // filter_wrapped_abs turns into 10.
      uint32_t sum = 0;
      for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
          const uint32_t sy = clamp_index(int64_t{y} + i, height), sx = clamp_index(int64_t{x} + j, width);
          sum += src[static_cast<size_t>(sy) * width + sx] * static_cast<uint32_t>(kernel[(i + 1) * 3 + (j + 1)]);
        }
      }
      dst[static_cast<size_t>(y) * width + x] = filter_wrapped_abs(sum);
    }
  }
  return 0;
}

iqa_face_sums face_sums_ref(const uint8_t *face) {
  iqa_face_sums s{};
  for (uint32_t y = 0; y < kIqaFaceSize; ++y) {
    for (uint32_t x = 0; x < kIqaFaceSize; ++x) {
      // Counted once by row and once by column, so top + bottom equals left + right.
      const uint32_t v = face[y * kIqaFaceSize + x];
      (y < kIqaFaceSize / 2 ? s.top : s.bottom) += v;
      (x < kIqaFaceSize / 2 ? s.left : s.right) += v;
    }
  }
  return s;
}

// 3 x 3 edge filter with replicated borders. The interior runs on the vector
// kernel; the border pixels, where the replicated rows or columns would be
// read twice, use weights folded onto the samples that exist (the top row's
// upper weights added to its own row's, and so on), so no index is clamped
// per pixel. All sums are modulo 2^32, so folding the weights first gives
// the same value as summing the replicated samples.
#include "zva/iqa/iqa_internal.h"
#include "zva/zva.h"

namespace {

// Nine weights with the rows or columns outside the image folded onto their
// neighbour inside: cut_above folds row 0 onto row 1, cut_below row 2 onto
// row 1, cut_left column 0 onto column 1, cut_right column 2 onto column 1.
struct folded_kernel {
  uint32_t w[3][3];
  int row_first, row_last, col_first, col_last;  // the rows/columns that exist
};

folded_kernel fold(const int32_t *k, bool cut_above, bool cut_below, bool cut_left, bool cut_right) {
  folded_kernel f{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) f.w[i][j] = static_cast<uint32_t>(k[i * 3 + j]);
  for (int j = 0; j < 3; ++j) {
    if (cut_above) f.w[1][j] += f.w[0][j];
    if (cut_below) f.w[1][j] += f.w[2][j];
  }
  for (int i = 0; i < 3; ++i) {
    if (cut_left) f.w[i][1] += f.w[i][0];
    if (cut_right) f.w[i][1] += f.w[i][2];
  }
  f.row_first = cut_above ? 1 : 0;
  f.row_last = cut_below ? 1 : 2;
  f.col_first = cut_left ? 1 : 0;
  f.col_last = cut_right ? 1 : 2;
  return f;
}

// Pixels x0 .. x1 - 1 of row y, all with the same folding.
void border_run(int32_t *dst, uint32_t width, uint32_t y, uint32_t x0, uint32_t x1, const uint8_t *src,
                const folded_kernel &f) {
  for (uint32_t x = x0; x < x1; ++x) {
    uint32_t sum = 0;
    for (int i = f.row_first; i <= f.row_last; ++i) {
      const uint8_t *row = src + static_cast<size_t>(y + i - 1) * width;
      for (int j = f.col_first; j <= f.col_last; ++j) sum += row[x + j - 1] * f.w[i][j];
    }
    dst[static_cast<size_t>(y) * width + x] = filter_wrapped_abs(sum);
  }
}

// One whole border row: its two corners and the columns between them.
void border_row(int32_t *dst, uint32_t width, uint32_t height, uint32_t y, const uint8_t *src, const int32_t *k) {
  const bool above = y == 0, below = y + 1 == height;
  border_run(dst, width, y, 0, 1, src, fold(k, above, below, true, width == 1));
  if (width == 1) return;
  border_run(dst, width, y, 1, width - 1, src, fold(k, above, below, false, false));
  border_run(dst, width, y, width - 1, width, src, fold(k, above, below, false, true));
}

}  // namespace

extern "C" ZVA_API int32_t zva_filter_cal_fast(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                                               const int32_t *kernel) {
  if (dst == nullptr || src == nullptr || kernel == nullptr) return -1;
  if (width == 0 || height == 0) return 0;
  if (width >= 3 && height >= 3) filter_interior(dst, width, height, src, kernel);
  border_row(dst, width, height, 0, src, kernel);
  if (height > 1) border_row(dst, width, height, height - 1, src, kernel);
  if (height > 2) {
    // Left and right columns of the rows between; the interior kernel did
    // the columns between them (a row of one or two pixels has none).
    const folded_kernel left = fold(kernel, false, false, true, width == 1);
    const folded_kernel right = fold(kernel, false, false, false, true);
    for (uint32_t y = 1; y + 1 < height; ++y) {
      border_run(dst, width, y, 0, 1, src, left);
      if (width > 1) border_run(dst, width, y, width - 1, width, src, right);
    }
  }
  return 0;
}

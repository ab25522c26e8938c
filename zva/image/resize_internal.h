// The bilinear resize kernels shared by the resize family, the crop-and-resize
// and their tests.
//
// Fixed point: weights are kResizeCoefBits = 11 bits (2048 = 1.0). The
// horizontal pass stores (S0 * a0 + S1 * a1) >> 4, 0..32640, in int16 rows;
// the vertical pass forms (((r0 * b0) >> 16) + ((r1 * b1) >> 16) + 2) >> 2,
// so 2048 * 2048 / 16 / 65536 / 4 = 1. All weights are 0..2048.
#ifndef ZVA_IMAGE_RESIZE_INTERNAL_H
#define ZVA_IMAGE_RESIZE_INTERNAL_H

#include <stdint.h>

constexpr int kResizeCoefBits = 11;
constexpr int kResizeCoefOne = 1 << kResizeCoefBits;
constexpr int kResizeHpassShift = 4;

// Source positions of one axis: for each destination index d, ofs[d] is the
// first of the two neighbours (times `ch`, the byte offset of its first
// channel for columns; ch = 1 for rows) and coef[2d], coef[2d + 1] its
// weights. Needs src_size >= 2 and dst_size >= 1.
void resize_coef_table(int32_t src_size, int32_t dst_size, int32_t ch, int32_t *ofs, int16_t *coef);

inline int16_t resize_hpass_value(const uint8_t *s, int32_t ch, int16_t a0, int16_t a1) {
  return static_cast<int16_t>((s[0] * a0 + s[ch] * a1) >> kResizeHpassShift);
}

inline uint8_t resize_vpass_value(int16_t r0, int16_t r1, int16_t b0, int16_t b1) {
  const int32_t v = (((r0 * b0) >> 16) + ((r1 * b1) >> 16) + 2) >> 2;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Horizontal pass of one source row into dst_w * Ch int16 values; columns
// [from, dst_w) only (the vector kernels hand their tail here).
template <int Ch>
void resize_hpass_ref(const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst, int32_t dst_w,
                      int32_t from = 0) {
  for (int32_t dx = from; dx < dst_w; ++dx)
    for (int32_t c = 0; c < Ch; ++c)
      dst[dx * Ch + c] = resize_hpass_value(src + xofs[dx] + c, Ch, alpha[2 * dx], alpha[2 * dx + 1]);
}

// Vertical pass of n values of two rows into n bytes; values [from, n) only.
void resize_vpass_ref(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n,
                      int32_t from = 0);

// Vector twins (runtime dispatch). `vec_w` is the number of leading
// destination columns whose gathers stay inside the source row (see
// resize_hpass_vec_columns); the rest run through the scalar formula.
void resize_hpass(int32_t ch, const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst,
                  int32_t dst_w, int32_t vec_w);
void resize_vpass(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n);

// The leading columns whose vector gather (4 bytes from each neighbour's first
// byte, 8 for Ch = 4) lies inside a row of src_w * ch bytes.
int32_t resize_hpass_vec_columns(int32_t ch, int32_t src_w, const int32_t *xofs, int32_t dst_w);

#endif  // ZVA_IMAGE_RESIZE_INTERNAL_H

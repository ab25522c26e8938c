// The bilinear resize kernels shared by the resize family, the crop-and-resize
// and their tests.
//
// Fixed point: weights are kResizeCoefBits = 11 bits (2048 = 1.0). The
// horizontal pass stores (S0 * a0 + S1 * a1) >> 4, 0..32640, in int16 rows;
// the vertical pass forms (((r0 * b0) >> 16) + ((r1 * b1) >> 16) + 2) >> 2,
// so 2048 * 2048 / 16 / 65536 / 4 = 1. All weights are 0..2048.
#ifndef ZVA_IMAGE_RESIZE_INTERNAL_H
#define ZVA_IMAGE_RESIZE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zva/image/byte_gather_internal.h"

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

// Horizontal pass of one source row into dst_w * Ch int16 values.
template <int Ch>
void resize_hpass_ref(const uint8_t *src, const int32_t *xofs, const int16_t *alpha, int16_t *dst, int32_t dst_w) {
  for (int32_t dx = 0; dx < dst_w; ++dx)
    for (int32_t c = 0; c < Ch; ++c)
      dst[dx * Ch + c] = resize_hpass_value(src + xofs[dx] + c, Ch, alpha[2 * dx], alpha[2 * dx + 1]);
}

// Vertical pass of n values of two rows into n bytes; values [from, n) only.
void resize_vpass_ref(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n,
                      int32_t from = 0);

// The horizontal pass in wide windows (byte_gather_internal.h): both
// neighbours of every value of a block of 8 inside one 32-byte window of the
// row, so a block costs one window load and two lookups. Blocks cover the
// leading values; the rest is left to scalar code.
constexpr size_t kWindowRecordBytes = 48;

struct ResizeWindowPlan {
  int32_t blocks = 0;             // 0: not planned (a block's neighbours span more than a window)
  const int32_t *base = nullptr;  // window start per block, bytes into the row
  // Per block: the table positions (in the kernel's WideGatherOrder) of the
  // 8 left neighbours, then of the 8 right ones, then for each value its
  // weights split into high and low parts, a0 >> 4, a1 >> 4, a0 & 15,
  // a1 & 15: with 11-bit weights every part fits a byte, so the blend is
  // made of 8 x 8 -> 16-bit products.
  const uint8_t *record = nullptr;
};

// What the vector horizontal pass needs of one call, per output value
// (element i = dx * ch + c of the int16 row): the byte offset of its left
// neighbour and the two weights, and the shuffle plan that fetches both
// neighbours (the right one is ch bytes further).
struct ResizeHpassPlan {
  int32_t n = 0;   // dst_w * ch
  int32_t ch = 1;
  const int32_t *ofs = nullptr;
  const uint16_t *a0 = nullptr, *a1 = nullptr;
  const int16_t *a01 = nullptr;  // the same weights as (a0, a1) pairs, for pairwise multiply-adds
  ByteGatherPlan gather;         // empty when the window plan covers the call
  ResizeWindowPlan window;       // planned only for vector targets that take one
};

// Storage resize_hpass_plan needs, at most.
size_t resize_hpass_plan_bytes(int32_t dst_w, int32_t ch);
ResizeHpassPlan resize_hpass_plan(const int32_t *xofs, const int16_t *alpha, int32_t src_w, int32_t dst_w, int32_t ch,
                                  void *storage);

// How the dispatched vector target lays out its wide windows; kNone: it
// takes no window plan.
WideGatherOrder resize_window_order();

// Vector twins (runtime dispatch); equal to resize_hpass_ref and
// resize_vpass_ref.
void resize_hpass(const uint8_t *src, const ResizeHpassPlan &plan, int16_t *dst);
void resize_vpass(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n);

// The scalar formula per element, for the vector pass's tail.
inline void resize_hpass_elements_ref(const uint8_t *src, const ResizeHpassPlan &p, int16_t *dst, int32_t from) {
  for (int32_t i = from; i < p.n; ++i)
    dst[i] = resize_hpass_value(src + p.ofs[i], p.ch, int16_t(p.a0[i]), int16_t(p.a1[i]));
}

#endif  // ZVA_IMAGE_RESIZE_INTERNAL_H

// Helpers shared by the image operations: the even rounding of the layouts,
// fraction-to-pixel conversion, row copies and the switch between the vector
// kernels and their scalar references.
#ifndef ZVA_IMAGE_IMAGE_INTERNAL_H
#define ZVA_IMAGE_IMAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// n when n is even, n + 1 when it is odd; 64-bit so that sizes near the top of
// the 32-bit range do not wrap.
inline uint64_t round_up_even(uint64_t n) { return n + (n & 1); }

// A fraction of an image size in pixels: the single-precision product
// truncated to unsigned 32 bits; negative (and NaN) gives 0 and products past
// the 32-bit range saturate instead of being undefined.
inline uint32_t fraction_to_pixels(uint32_t size, float fraction) {
  const float p = static_cast<float>(size) * fraction;
  if (!(p > 0.0f)) return 0;
  if (p >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(p);
}

// Whether crop_image() accepts a dst_w x dst_h window at the fractions
// (fx, fy) of a src_w x src_h image: it writes nothing when it does not.
bool crop_window_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, float fx, float fy);

// Copies `rows` rows of `bytes` bytes between planes of different strides.
inline void copy_rows(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride, size_t bytes,
                      size_t rows) {
  for (size_t r = 0; r < rows; ++r) memcpy(dst + r * dst_stride, src + r * src_stride, bytes);
}

// Whether the image operations use their vector kernels (the default) or the
// scalar references. Read once per call; tests switch it to compare the two.
// Always false in a scalar-only build.
bool image_vector_enabled(void);
void image_set_vector_enabled(bool on);
// Name of the instruction set the vector kernels dispatch to right now.
const char *image_vector_target(void);

#endif  // ZVA_IMAGE_IMAGE_INTERNAL_H

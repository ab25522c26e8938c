// Helpers shared by the image operations: the even rounding of the layouts,
// fraction-to-pixel conversion, row copies and the switch between the vector
// kernels and their scalar references.
#ifndef ZVA_IMAGE_IMAGE_INTERNAL_H
#define ZVA_IMAGE_IMAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zva/zva.h"
#include "zva/zva_convert_internal.h"

// n when n is even, n + 1 when it is odd; 64-bit so that sizes near the top of
// the 32-bit range do not wrap.
inline uint64_t round_up_even(uint64_t n) { return n + (n & 1); }

// YUV420 semi-planar layout of the bilinear family, the crops and the warp:
// the chroma plane follows the luma rows rounded up to even, `pitch` bytes
// apart. Bytes from the first luma byte to the chroma plane:
inline size_t chroma_plane_offset(uint64_t pitch, uint64_t height) {
  return static_cast<size_t>(pitch * round_up_even(height));
}

// ... and to the first chroma byte of the window whose top-left luma pixel is
// (x0, y0): the pair of that pixel, on the row y0 / 2 and the even column.
inline size_t chroma_window_offset(uint64_t pitch, uint64_t height, uint32_t x0, uint32_t y0) {
  return static_cast<size_t>(pitch * (round_up_even(height) + y0 / 2) + (x0 & ~1u));
}

// Bytes an image of that layout takes at the pitch of its width rounded up to
// even: E(width) x E(height) x 3/2, pad column and pad row included. Any
// stride from `width` to E(width) fits in it.
inline uint64_t yuv420sp_image_bytes(uint64_t width, uint64_t height) {
  return round_up_even(width) * round_up_even(height) * 3 / 2;
}

// A fraction of an image size in pixels: the single-precision product
// truncated to unsigned 32 bits; negative (and NaN) gives 0 and products past
// the 32-bit range saturate instead of being undefined.
inline uint32_t fraction_to_pixels(uint32_t size, float fraction) {
  return saturating_truncate<uint32_t>(static_cast<float>(size) * fraction);
}

// Whether crop_image() accepts a dst_w x dst_h window at the fractions
// (fx, fy) of a src_w x src_h image: it writes nothing when it does not.
bool crop_window_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, float fx, float fy);

// Copies `rows` rows of `bytes` bytes between planes of any strides; rows
// that follow each other without a gap in both planes go as one block.
inline void copy_rows(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride, size_t bytes,
                      size_t rows) {
  if (src_stride == bytes && dst_stride == bytes) {
    memcpy(dst, src, bytes * rows);
    return;
  }
  for (size_t r = 0; r < rows; ++r) memcpy(dst + r * dst_stride, src + r * src_stride, bytes);
}

// Scratch memory that a caller keeps across image operations, so that a
// steady stream of equal calls allocates nothing: grown (with malloc) when a
// call needs more than it holds, never shrunk, freed by image_scratch_release.
// One thread at a time. Operations given none allocate and free their own.
struct image_scratch {
  void *data = nullptr;
  size_t size = 0;
};

// At least `bytes` bytes of it; null, with the scratch empty, when it cannot
// grow (what it held is not kept: its contents never matter).
void *image_scratch_reserve(image_scratch *scratch, size_t bytes);
void image_scratch_release(image_scratch *scratch);

// img_resize_bl (same checks, messages and results) with its scratch memory
// from `scratch`; a scratch that cannot grow fails the resize (-1, nothing
// written) as a failed allocation does.
int32_t img_resize_bl_kept(const img_buf *src, img_buf *dst, image_scratch *scratch);

// Whether the image operations use their vector kernels (the default) or the
// scalar references. Read once per call; tests switch it to compare the two.
// Always false in a scalar-only build.
bool image_vector_enabled(void);
void image_set_vector_enabled(bool on);
// Name of the instruction set the vector kernels dispatch to right now.
const char *image_vector_target(void);

#endif  // ZVA_IMAGE_IMAGE_INTERNAL_H

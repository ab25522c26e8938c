// Face crop and luma-only resize: cut a window out of a packed image and
// scale one 8-bit plane with 7-bit bilinear weights. Neither allocates; the
// caller owns and sizes every buffer.
#include <string.h>

#include "zva/image/image_internal.h"
#include "zva/iqa/iqa_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

extern "C" ZVA_API int img_crop_zva_iqa(img_buf *dst, uint32_t origin, img_buf *src, int32_t bpp) {
  // The origin packs two signed 16-bit values: x low, y high.
  const int16_t x = static_cast<int16_t>(origin & 0xFFFF);
  const int16_t y = static_cast<int16_t>(origin >> 16);
  // Sums in 64 bits: a window width near 2^32 must not wrap into range.
  if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr || x < 0 || y < 0 ||
      bpp < 1 || dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0 ||
      uint64_t{static_cast<uint16_t>(x)} + dst->width > src->width ||
      uint64_t{static_cast<uint16_t>(y)} + dst->height > src->height) {
    ZVA_ERR("Invalid args");
    return -1;
  }
  const size_t pixel = static_cast<size_t>(bpp);
  const size_t src_pitch = src->width * pixel, dst_pitch = dst->width * pixel;
  const uint8_t *from = src->data + (static_cast<size_t>(y) * src->width + static_cast<size_t>(x)) * pixel;
  for (uint32_t r = 0; r < dst->height; ++r) memcpy(dst->data + r * dst_pitch, from + r * src_pitch, dst_pitch);
  return 0;
}

namespace {

bool only_y_args_valid(const img_buf *src, const img_buf *dst) {
  if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr || dst->width == 0 ||
      dst->width > kOnlyYMaxDst || dst->height == 0 || dst->height > kOnlyYMaxDst || src->width == 0 ||
      src->height == 0) {
    ZVA_LOG_AS("img_resize_bl_only_y", 3, ZVA_COLOR_ERROR, "Invalid args.");
    return false;
  }
  return true;
}

// Scale in 1/128 pixel; unsigned 32-bit like the rest of the table.
inline uint32_t only_y_scale(uint32_t src_size, uint32_t dst_size) {
  return (src_size << kOnlyYFracBits) / dst_size;
}

using col_table_fn = void (*)(uint32_t, uint32_t, uint32_t, uint32_t *, uint32_t *);
using row_fn = void (*)(const uint8_t *, const uint8_t *, uint32_t, uint32_t, uint32_t, const uint32_t *,
                        const uint32_t *, uint8_t *);

// The resize with the given kernels (vector or reference).
int only_y_resize(img_buf *src, img_buf *dst, col_table_fn col_table, row_fn row) {
  if (!only_y_args_valid(src, dst)) return -1;
  if (src->width == dst->width && src->height == dst->height) {
    // Whole rows, padding included, when the strides agree; else the source
    // width of every row.
    const size_t bytes = src->stride == dst->stride ? src->stride : src->width;
    copy_rows(src->data, src->stride, dst->data, dst->stride, bytes, src->height);
    return 0;
  }
  const uint32_t xs = only_y_scale(src->width, dst->width), ys = only_y_scale(src->height, dst->height);
  alignas(64) uint32_t sx[kOnlyYMaxDst];
  alignas(64) uint32_t fx[kOnlyYMaxDst];
  col_table(xs, src->width, dst->width, sx, fx);
  for (uint32_t dy = 0; dy < dst->height; ++dy) {
    const uint32_t f = ys * dy, sy = f >> kOnlyYFracBits;
    const uint8_t *row0 = src->data + static_cast<size_t>(sy) * src->stride;
    const bool has_next = sy < src->height - 1;
    const uint8_t *row1 = has_next ? row0 + src->stride : row0;
    const uint32_t wy = has_next ? f & ((1u << kOnlyYFracBits) - 1) : 0;
    row(row0, row1, wy, src->width, dst->width, sx, fx, dst->data + static_cast<size_t>(dy) * dst->stride);
  }
  return 0;
}

}  // namespace

extern "C" ZVA_API int img_resize_bl_only_y(img_buf *src, img_buf *dst) {
  return only_y_resize(src, dst, only_y_col_table, only_y_row);
}

int img_resize_bl_only_y_ref(img_buf *src, img_buf *dst) {
  return only_y_resize(src, dst, only_y_col_table_ref, only_y_row_ref);
}

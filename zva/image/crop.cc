// Crop, crop-and-resize and padding of YUV420 semi-planar images. Each keeps
// its own plane placement (see zva.h); for even sizes with stride = width
// they all agree.
#include <string.h>

#include "zva/image/image_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

// Crop positions are 16-bit: a position past 32767 is refused rather than
// wrapped.
constexpr uint32_t kCropMaxPos = INT16_MAX;

constexpr uint8_t kLumaFill = 0;
constexpr uint8_t kChromaFill = 128;
constexpr uint8_t kPadFill = 128;

}  // namespace

bool crop_window_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, float fx, float fy) {
  const uint32_t x0 = fraction_to_pixels(src_w, fx);
  const uint32_t y0 = fraction_to_pixels(src_h, fy);
  return x0 <= kCropMaxPos && y0 <= kCropMaxPos && dst_w != 0 && dst_h != 0 && src_w != 0 && src_h != 0 &&
         uint64_t{x0} + dst_w <= src_w && uint64_t{y0} + dst_h <= src_h;
}

void crop_image(const img_buf *src, img_buf *dst, const float *offset) {
  if (!src || !dst || !offset || !src->data || !dst->data) {
    ZVA_ERR("Invalid args");
    return;
  }
  if (!crop_window_fits(src->width, src->height, dst->width, dst->height, offset[0], offset[1])) {
    ZVA_ERR("Invalid args");
    return;
  }
  const uint64_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const uint32_t x0 = fraction_to_pixels(src->width, offset[0]);
  const uint32_t y0 = fraction_to_pixels(src->height, offset[1]);
  // The whole image, as its layout has it: pad column, pad row and every
  // chroma row.
  if (x0 == 0 && y0 == 0 && sw == dw && sh == dh) {
    memcpy(dst->data, src->data, yuv420sp_image_bytes(sw, sh));
    return;
  }
  const size_t ps = round_up_even(sw), pd = round_up_even(dw);
  const size_t n = chroma_plane_offset(pd, dh);
  memset(dst->data, kLumaFill, n);
  memset(dst->data + n, kChromaFill, n / 2);
  copy_rows(src->data + ps * y0 + x0, ps, dst->data, pd, dw, dh);
  copy_rows(src->data + chroma_window_offset(ps, sh, x0, y0), ps, dst->data + n, pd, dw, dh / 2);
}

int32_t image_crop_and_resize_bl_yuv420p(const img_buf *src, const bbox *region, img_buf *dst) {
  if (!src || !dst || !region || !src->data || !dst->data) {
    ZVA_ERR("Invalid args");
    return -1;
  }
  const uint32_t x0 = fraction_to_pixels(src->width, region->x1);
  const uint32_t w = fraction_to_pixels(src->width, region->x2 - region->x1);
  const uint32_t y0 = fraction_to_pixels(src->height, region->y1);
  const uint32_t h = fraction_to_pixels(src->height, region->y2 - region->y1);
  const bool copy = w == dst->width && h == dst->height;
  // The bilinear planes need two columns and rows; the chroma plane of a
  // window has half of them.
  const uint32_t min_window = copy ? 2 : 4;
  if (dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0 ||
      uint64_t{x0} + w > src->width || uint64_t{y0} + h > src->height || w < min_window || h < min_window ||
      src->stride > INT32_MAX || dst->stride > INT32_MAX || dst->width > INT32_MAX || dst->height > INT32_MAX) {
    ZVA_ERR("Invalid args");
    return -1;
  }
  const uint8_t *luma = src->data + size_t(src->stride) * y0 + x0;
  const uint8_t *chroma = src->data + chroma_window_offset(src->stride, src->height, x0, y0);
  uint8_t *dst_uv = dst->data + chroma_plane_offset(dst->stride, dst->height);
  if (copy) {
    copy_rows(luma, src->stride, dst->data, dst->stride, dst->width, dst->height);
    copy_rows(chroma, src->stride, dst_uv, dst->stride, dst->width, dst->height / 2);
    return 0;
  }
  const int32_t r = resize_bilinear_c1(luma, int32_t(w), int32_t(h), int32_t(src->stride), dst->data,
                                       int32_t(dst->width), int32_t(dst->height), int32_t(dst->stride));
  if (r != 0) return r;
  return resize_bilinear_c2(chroma, int32_t(w / 2), int32_t(h / 2), int32_t(src->stride), dst_uv,
                            int32_t(dst->width / 2), int32_t(dst->height / 2), int32_t(dst->stride));
}

int32_t image_crop_and_resize_bl(const img_buf *src, const bbox *region, img_buf *dst) {
  return image_crop_and_resize_bl_yuv420p(src, region, dst);
}

int32_t img_padding(const img_buf *src, img_buf *dst) {
  if (!src || !dst || !src->data || !dst->data || dst->width < src->width || dst->height < src->height ||
      dst->stride < src->stride) {
    ZVA_ERR("invalid input param.");
    return -1;
  }
  // Exactly the destination's two planes: stride x height luma bytes and
  // stride x height/2 chroma bytes after them.
  const size_t dstride = dst->stride, sstride = src->stride;
  memset(dst->data, kPadFill, dstride * (size_t(dst->height) + dst->height / 2));
  copy_rows(src->data, sstride, dst->data, dstride, src->width, src->height);
  copy_rows(src->data + sstride * src->height, sstride, dst->data + dstride * dst->height, dstride, src->width,
            src->height / 2);
  return 0;
}

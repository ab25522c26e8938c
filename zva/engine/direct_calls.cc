// Direct-call entry points on the caller's thread: the face quality request,
// the bilinear resize, the crop and the box overlap. They form the records
// that the image and quality operations take and touch no engine state.
#include "zva/engine/task_od_internal.h"
#include "zva/image/image_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

img_buf image_of(uint8_t *data, const img_desc &desc) { return img_buf{data, desc.stride, desc.width, desc.height}; }

}  // namespace

int zva_face_iqa(face_iqa_req *req) {
  if (req == nullptr) {
    ZVA_ERR("Invalid args.");
    return -1;
  }
  return zva_iqa(req->image, req->single_channel, req->face_w, req->face_h, req->image_size, req->check,
                 req->landmarks, req->angles, &req->result);
}

int zva_img_resize_bl(uint8_t *src, const img_desc *src_desc, uint8_t *dst, const img_desc *dst_desc) {
  if (src == nullptr || src_desc == nullptr || dst == nullptr || dst_desc == nullptr) {
    ZVA_ERR("Invalid args.");
    return -1;
  }
  const img_buf s = image_of(src, *src_desc);
  img_buf d = image_of(dst, *dst_desc);
  return img_resize_bl(&s, &d);
}

int zva_crop_img(uint8_t *src, const img_desc *src_desc, uint8_t **dst, img_desc *dst_desc, const float offset[2]) {
  if (src == nullptr || src_desc == nullptr || dst == nullptr || dst_desc == nullptr || offset == nullptr ||
      *dst == nullptr) {
    ZVA_ERR("Invalid args.");
    return -1;
  }
  const img_buf s = image_of(src, *src_desc);
  img_buf d = image_of(*dst, *dst_desc);
  // The crop reports a window it refuses with its own message but cannot say
  // so; a caller told 0 would go on with an unwritten destination.
  const bool fits = crop_window_fits(s.width, s.height, d.width, d.height, offset[0], offset[1]);
  crop_image(&s, &d, offset);
  *dst = d.data;
  *dst_desc = img_desc{d.stride, d.width, d.height};
  return fits ? 0 : -1;
}

float zva_get_iou(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4) {
  const bbox a = {x1, y1, x2, y2};
  const bbox b = {x3, y3, x4, y4};
  return get_iou(&a, &b);
}

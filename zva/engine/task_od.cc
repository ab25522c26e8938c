// Object-detection task: brings a camera frame to a detection network's input
// geometry, runs the network and turns its detections into the caller's
// objects.
//
// task_od_check runs on the caller's thread and reads only the record.
// Everything else runs on the engine's worker thread, one task at a time, so
// the detection area, the lens-correction map, the kept scratch memory and
// the staging buffer of the network layer are used without locks.
#include <stdlib.h>
#include <string.h>

#include "zva/engine/task_kinds_internal.h"
#include "zva/engine/task_od_internal.h"
#include "zva/image/image_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

// The steps of task_od_proc report under its name.
#define OD_PROC_INFO(fmt, ...) ZVA_LOG_AS("task_od_proc", 1, ZVA_COLOR_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t kOdMinSide = 24;    // pixels
constexpr uint32_t kOdMaxSide = 1920;  // pixels
constexpr uint32_t kOdMaxEntries = OD_OUTPUT_SIZE / sizeof(det_result);

// The detection area handed to the forward pass as its result buffer: from
// task_od_init (queue start, or the first detection task) to task_od_deinit.
det_result *od_output = nullptr;

// The lens-correction map of the network input size, with the parameters it
// was built from. Built by the first task that asks for correction, rebuilt
// when a task brings other parameters or the input size changed, kept (and
// reused) otherwise for the life of the process.
struct undistort_state {
  undistort_map *map = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t fisheye = 0;
  camera_matrix camera = {};
  dist_coeffs dist = {};
};
undistort_state undistort;
unsigned undistort_builds = 0;

// Scratch of the resizes and of the region's crop, kept from the first task
// that needs it (of a geometry that needs more) to task_od_deinit, so that a
// steady stream of frames allocates nothing. The crop buffer is sized for the
// whole input image (the staging buffer's size), the largest region there is.
image_scratch resize_scratch;
image_scratch crop_scratch;

bool is_detection_type(int32_t type) {
  return type == NET_TYPE_YOLOV3 || type == NET_TYPE_YOLOV5 || type == NET_TYPE_YOLOV6;
}

img_buf image_of(const zva_buffer &buf, const img_desc &desc) {
  return img_buf{static_cast<uint8_t *>(buf.va), desc.stride, desc.width, desc.height};
}

// The map for this task's lens and the input size, building it when the last
// one was made for something else. Null after a reported failure.
const undistort_map *undistort_map_for(const od_task &task, uint32_t width, uint32_t height) {
  undistort_state &u = undistort;
  if (u.map != nullptr && u.width == width && u.height == height && u.fisheye == (task.fisheye != 0) &&
      memcmp(&u.camera, task.camera_matrix, sizeof(u.camera)) == 0 &&
      memcmp(&u.dist, task.dist_coeffs, sizeof(u.dist)) == 0) {
    return u.map;
  }
  if (u.map == nullptr || u.width != width || u.height != height) {
    free(u.map);
    u.map = static_cast<undistort_map *>(calloc(size_t(width) * height, sizeof(undistort_map)));
    if (u.map == nullptr) {
      OD_PROC_INFO("calloc for undistort map failed.");
      return nullptr;
    }
    u.width = width;
    u.height = height;
  }
  u.fisheye = task.fisheye != 0;
  memcpy(&u.camera, task.camera_matrix, sizeof(u.camera));
  memcpy(&u.dist, task.dist_coeffs, sizeof(u.dist));
  calc_mapping_table(task.fisheye, &u.camera, &u.dist, u.map, width, height);
  ++undistort_builds;
  return u.map;
}

// The network layer's staging buffer, sized for this network's input.
bool staging_input(const od_task &task, zva_buffer *input) {
  if (network_get_input(task.net_id, input) == 0) return true;
  OD_PROC_INFO("get od network input info failed.");
  return false;
}

// Brings the frame to the input geometry `in`: resized into the staging
// buffer, lens-corrected into it, or the frame itself. Fills `input`.
int prepare_input(const od_task &task, const img_desc &in, zva_buffer *input) {
  if (task.stride != in.stride || task.width != in.width || task.height != in.height) {
    if (!staging_input(task, input)) return -1;
    const img_buf src = image_of(task.frame, img_desc{task.stride, task.width, task.height});
    img_buf dst = image_of(*input, in);
    if (img_resize_bl_kept(&src, &dst, &resize_scratch) != 0) {
      OD_PROC_INFO("resize frame failed.");
      return -1;
    }
    zva_flush_cache(input->va, input->size);
    return 0;
  }
  if (task.undistort != 0 && task.skip_undistort == 0) {
    if (task.camera_matrix == nullptr || task.dist_coeffs == nullptr) {
      OD_PROC_INFO("invalid undistort param.");
      return -1;
    }
    if (!staging_input(task, input)) return -1;
    const undistort_map *map = undistort_map_for(task, in.width, in.height);
    if (map == nullptr) return -1;
    // The remap writes only the luma pixels that map inside the image. Start
    // from this frame, so that the chroma plane and the unmapped border are
    // this frame's and never what was staged before (another frame, or
    // another network's input): the whole image, whose chroma plane reaches
    // past input_size for an odd height. The check made frame.size cover it,
    // and the staging buffer has room for it.
    const size_t image = yuv420sp_image_bytes(in.stride, in.height);
    memcpy(input->va, task.frame.va, image < task.frame.size ? image : task.frame.size);
    if (undistort_img(static_cast<const uint8_t *>(task.frame.va), static_cast<uint8_t *>(input->va), map,
                      in.width, in.height) != 0) {
      OD_PROC_INFO("input image undistort correction failed.");
      return -1;
    }
    zva_flush_cache(input->va, input->size);
    return 0;
  }
  *input = task.frame;
  return 0;
}

// Cuts the window out of `input` and enlarges it into the staging buffer,
// which becomes the input. The crop is taken before the staging buffer is
// overwritten, also when input already is the staging buffer.
int crop_region(const od_task &task, const img_desc &in, const od_roi_window &win, zva_buffer *input) {
  const uint32_t pitch = uint32_t(round_up_even(win.w));
  const size_t room = yuv420sp_image_bytes(in.stride, in.height);
  uint8_t *crop = static_cast<uint8_t *>(image_scratch_reserve(&crop_scratch, room));
  if (crop == nullptr) {
    OD_PROC_INFO("malloc failed.");
    return -1;
  }
  const img_buf src = image_of(*input, in);
  img_buf window = {crop, pitch, win.w, win.h};
  const float offset[2] = {task.roi.x1, task.roi.y1};
  crop_image(&src, &window, offset);
  int ret = -1;
  if (staging_input(task, input)) {
    img_buf dst = image_of(*input, in);
    ret = img_resize_bl_kept(&window, &dst, &resize_scratch);
    if (ret != 0) {
      OD_PROC_INFO("resize frame failed.");
    } else {
      zva_flush_cache(input->va, input->size);
    }
  }
  return ret != 0 ? -1 : 0;
}

// Boxes found in the region, back to fractions of the frame; the product is
// rounded before the addition.
void map_from_region(const od_task &task, det_result *entries, uint32_t count) {
  const float s = task.roi_scale;
  for (uint32_t i = 0; i < count; ++i) {
    const float x1 = s * entries[i].x1, y1 = s * entries[i].y1;
    const float x2 = s * entries[i].x2, y2 = s * entries[i].y2;
    entries[i].x1 = task.roi.x1 + x1;
    entries[i].y1 = task.roi.y1 + y1;
    entries[i].x2 = task.roi.x1 + x2;
    entries[i].y2 = task.roi.y1 + y2;
  }
}

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

unsigned od_undistort_map_builds(void) { return undistort_builds; }

const od_class_row od_class_table[kOdClassTableRows] = {
    {2, {{2, 0}, {1, 2}}},
    {1, {{1, 2}}},
    {1, {{1, 0}}},
    {1, {{1, 1}}},
    {2, {{2, 0}, {1, 2}}},
    {2, {{1, 1}, {2, 3}}},
    {3, {{2, 1}, {1, 0}, {3, 4}}},
    {9, {{2, 1}, {3, 1}, {7, 1}, {8, 1}, {6, 0}, {4, 9}, {9, 2}, {10, 11}, {0, 5}}},
    {0, {}},
    {5, {{6, 1}, {7, 1}, {15, 0}, {21, 2}, {22, 3}}},
};

int od_app_class(uint32_t net_id, const uint8_t *cls_map, uint32_t cls_num, float clstype) {
  // Truncation toward zero; a value that is no int32 matches no class.
  if (!(clstype > -2147483648.0f && clstype < 2147483648.0f)) return -1;
  const int32_t c = int32_t(clstype);
  if (cls_map != nullptr && cls_num != 0) {
    for (uint32_t i = 0; i < cls_num; ++i) {
      if (cls_map[2 * i] == c) return cls_map[2 * i + 1];
    }
    return -1;
  }
  if (net_id >= kOdClassTableRows) return -1;
  const od_class_row &row = od_class_table[net_id];
  for (uint8_t i = 0; i < row.num; ++i) {
    if (row.pairs[i].net_class == c) return row.pairs[i].app_class;
  }
  return -1;
}

bool od_roi_fits(const bbox &roi, uint32_t width, uint32_t height, od_roi_window *out) {
  // Corners inside [0, 1] (NaN fails) keep the position far below the crop's
  // 16-bit limit, and the mapping back starts from a point of the frame.
  if (!(roi.x1 >= 0.0f && roi.y1 >= 0.0f && roi.x2 <= 1.0f && roi.y2 <= 1.0f)) return false;
  const od_roi_window win = {fraction_to_pixels(width, roi.x1), fraction_to_pixels(height, roi.y1),
                             fraction_to_pixels(width, roi.x2 - roi.x1), fraction_to_pixels(height, roi.y2 - roi.y1)};
  if (!crop_window_fits(width, height, win.w, win.h, roi.x1, roi.y1)) return false;
  *out = win;
  return true;
}

uint16_t od_fill_objs(const det_result *entries, uint32_t count, uint32_t net_id, const uint8_t *cls_map,
                      uint32_t cls_num, float thresh, od_obj *objs, uint16_t cap) {
  const uint32_t m = cap < count ? cap : count;
  if (m == 0 || entries[0].score < thresh) return 0;
  uint16_t n = 0;
  for (uint32_t i = 0; i < m; ++i) {
    const det_result &e = entries[i];
    const int app = od_app_class(net_id, cls_map, cls_num, e.clstype);
    if (app >= 0) {
      objs[n] = od_obj{{clamp01(e.x1), clamp01(e.y1), clamp01(e.x2), clamp01(e.y2)}, e.score, app, 1};
      ++n;
    }
    if (i + 1 == m || entries[i + 1].score < thresh) break;
  }
  return n;
}

int task_od_check(void *param) {
  const auto *task = static_cast<const od_task *>(param);
  if (task == nullptr) {
    ZVA_INFO("invalid param.");
    return -1;
  }
  if (task->objs == nullptr || task->obj_num == 0 || task->frame.va == nullptr) {
    ZVA_INFO("invalid io buffer.");
    return -1;
  }
  // In 64 bits: a stride near the top of the 32-bit range must not wrap the
  // needed size to a small number and let a short buffer through.
  const uint64_t needed = yuv420sp_image_bytes(task->stride, task->height);
  if (task->width < kOdMinSide || task->width > kOdMaxSide || task->height < kOdMinSide ||
      task->height > kOdMaxSide || task->width > task->stride || task->frame.size < needed) {
    ZVA_INFO("invalid od input image size.");
    return -1;
  }
  return 0;
}

int task_od_init(void) {
  if (od_output != nullptr) return 0;
  od_output = static_cast<det_result *>(malloc(OD_OUTPUT_SIZE));
  if (od_output == nullptr) {
    ZVA_ERR("malloc od output buffer failed.");
    return -1;
  }
  return 0;
}

void task_od_deinit(void) {
  free(od_output);
  od_output = nullptr;
  image_scratch_release(&resize_scratch);
  image_scratch_release(&crop_scratch);
}

int32_t task_od_proc(void *param) {
  auto *task = static_cast<od_task *>(param);
  if (task == nullptr) {
    ZVA_INFO("invalid param.");
    return -1;
  }
  if (od_output == nullptr && task_od_init() != 0) {
    ZVA_ERR("task od init failed.");
    return -1;
  }
  zva_buffer result = {};
  result.va = od_output;
  result.size = OD_OUTPUT_SIZE;

  img_desc in = {};
  if (network_get_input_desc(task->net_id, &in) != 0) {
    ZVA_INFO("get od network %d input desc failed.", task->net_id);
    return -1;
  }
  // Other types write raw floats, not detections, and may need more than the
  // detection area holds.
  const net_desc *desc = network_get_desc(task->net_id);
  if (desc == nullptr || !is_detection_type(desc->type)) {
    ZVA_INFO("od network %d is not a detection network.", task->net_id);
    return -1;
  }
  const bool has_roi = task->roi.x2 != 0.0f;
  od_roi_window win = {};
  if (has_roi && !od_roi_fits(task->roi, in.width, in.height, &win)) {
    ZVA_INFO("invalid od roi.");
    return -1;
  }

  zva_buffer input = {};
  if (prepare_input(*task, in, &input) != 0) return -1;
  if (has_roi && crop_region(*task, in, win, &input) != 0) return -1;

  if (network_forward(task->net_id, &input, &result) != 0) {
    ZVA_INFO("od forward failed.");
    return -1;
  }
  uint32_t count = result.size / sizeof(det_result);
  if (count > kOdMaxEntries) count = kOdMaxEntries;
  if (has_roi) map_from_region(*task, od_output, count);

  const uint16_t cap = task->obj_num;
  task->obj_num =
      od_fill_objs(od_output, count, task->net_id, desc->cls_map, desc->cls_num, task->score_thresh, task->objs, cap);
  return 0;
}

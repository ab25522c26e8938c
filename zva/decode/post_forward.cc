// Post-processing after a network run: the raw path (every output layer as
// floats) and the YOLO paths (detections). Worker thread only; the YOLOv3
// path builds its layer buffers and work memory on a network's first forward
// and keeps them until the network is unloaded.
#include <stdlib.h>
#include <string.h>

#include "vendor_ai.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr uint32_t kPredictsBytes = 12032;
constexpr uint32_t kFinalBytes = 2432;
constexpr int32_t kYolov3Anchors = 9;

static_assert(sizeof(det_result) == 24 && DET_RESULT_MAX * sizeof(det_result) == DET_RESULT_BYTES);

uint64_t elements_of(const ai_buf &b) { return uint64_t{b.width} * b.height * b.channel * b.batch; }

// Converts output layer i of the network into dst (flushing first, so that
// the processor sees what the accelerator wrote).
void convert_layer(const ai_buf &layer, float *dst) {
  void *va = reinterpret_cast<void *>(static_cast<uintptr_t>(layer.va));
  hd_common_mem_flush_cache(va, layer.size);
  vendor_ai_cpu_util_fixed2float(va, layer.fmt, dst, static_cast<uint32_t>(elements_of(layer)), 1.0f);
}

int raw_path(hw_network *net, zva_buffer *out) {
  uint64_t need = 0;
  for (int32_t i = 0; i < net->outlayer_num; ++i) need += 4 * elements_of(net->layer_buffer[i]);
  if (need > out->size) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "output layers need %llu bytes, result buffer holds %u.",
               static_cast<unsigned long long>(need), out->size);
    return -1;
  }
  uint64_t offset = 0;
  for (int32_t i = 0; i < net->outlayer_num; ++i) {
    convert_layer(net->layer_buffer[i], reinterpret_cast<float *>(static_cast<uint8_t *>(out->va) + offset));
    offset += 4 * elements_of(net->layer_buffer[i]);
  }
  out->size = static_cast<uint32_t>(offset);
  return 0;
}

int yolo_path(hw_network *net, const net_desc *desc, zva_buffer *out) {
  auto *param = static_cast<YOLO_DESC_PARAM *>(desc->spec_desc);
  for (int32_t i = 0; i < net->outlayer_num; ++i) convert_layer(net->layer_buffer[i], net->conf_loc_layer_float[i]);
  memset(net->net_spec, 0, NET_SPEC_BYTES);
  auto *boxes = static_cast<yolo_box *>(net->net_spec);
  const float h = desc->input_height, w = desc->input_width;
  if (desc->type == NET_TYPE_YOLOV5) return post_proc_yolov5(param->desc, net->conf_loc_layer_float, boxes, out, h, w);
  return post_proc_yolov6(param->desc, net->conf_loc_layer_float, boxes, out, h, w);
}

// The YOLOv3 decode's buffers of a network are made by its first forward and
// kept with it until it is unloaded, so that a steady stream of forwards
// allocates nothing: the layer records and float buffers hang on the entry
// as those of the other types do, the work memory and the sizes everything
// was made for in its hw_network_kept. A buffer is made again only when a
// forward needs more than it holds, and every failure releases all of them,
// as a decode that kept nothing did.
void free_v3_layers(hw_network *net, int32_t n) {
  free(net->layer_buffer);
  net->layer_buffer = nullptr;
  if (net->conf_loc_layer_float != nullptr) {
    for (int32_t i = 0; i < n; ++i) free(net->conf_loc_layer_float[i]);
    free(net->conf_loc_layer_float);
    net->conf_loc_layer_float = nullptr;
  }
}

void free_v3_memory(hw_network_kept *k) {
  free(k->mem.swap_data);
  free(k->mem.class_score);
  free(k->mem.predicts_init);
  free(k->mem.final_pred);
  *k = hw_network_kept{};
}

// *p holds `bytes` zero bytes: the kept block when it is large enough, else
// a new one. False when it cannot be made (the old one is gone then).
template <typename T>
bool zeroed(T **p, uint64_t *have, uint64_t bytes) {
  if (*p != nullptr && *have >= bytes) {
    memset(*p, 0, bytes);
    return true;
  }
  free(*p);
  *p = static_cast<T *>(calloc(1, bytes));
  *have = *p != nullptr ? bytes : 0;
  return *p != nullptr;
}

int yolov3_steps(hw_network *net, const net_desc *desc, zva_buffer *out, hw_network_kept *k) {
  auto *param = static_cast<YOLOV3_DESC_PARAM *>(desc->spec_desc);
  YOLOV3_DESC *d = param->desc;
  const int32_t n = d->bottom_num;
  if (k->layers != n) {  // nothing made yet, or for another descriptor
    free_v3_layers(net, k->layers);
    free_v3_memory(k);
  }
  k->layers = n;
  net->outlayer_num = n;
  memcpy(net->outlayer_path_list, param->outlayer_path_list, 4 * static_cast<size_t>(n));
  if (net->layer_buffer != nullptr) {
    memset(net->layer_buffer, 0, (static_cast<size_t>(n) + 1) * sizeof(ai_buf));
  } else if (!(net->layer_buffer = static_cast<ai_buf *>(calloc(static_cast<size_t>(n) + 1, sizeof(ai_buf))))) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc network->layer_buffer failed.");
    return -1;
  }
  if (net->conf_loc_layer_float == nullptr &&
      !(net->conf_loc_layer_float = static_cast<float **>(calloc(static_cast<size_t>(n) + 1, sizeof(float *))))) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc network->conf_loc_layer_float failed.");
    return -1;
  }
  uint64_t max_cells = 0;
  for (int32_t i = 0; i < n; ++i) {
    ai_buf &b = net->layer_buffer[i];
    // A layer that cannot be described would be decoded as one of no cells,
    // and the task would succeed with the boxes of the other layers alone.
    if (network_get_ai_outlayer_by_path_id(net->proc_id, net->outlayer_path_list[i], &b) != HD_OK) return -1;
    const uint64_t cells = uint64_t{b.width} * b.height;
    // The decoder reads three anchor blocks of class_num + 5 planes.
    if (cells == 0 || elements_of(b) < 3 * cells * static_cast<uint64_t>(d->class_num + 5) || cells > (1u << 24)) {
      ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "output layer %d of %llu values is too small for %llu cells.", i,
                 static_cast<unsigned long long>(elements_of(b)), static_cast<unsigned long long>(cells));
      return -1;
    }
    max_cells = cells > max_cells ? cells : max_cells;
    // Converted whole on every forward: a kept buffer needs no clearing.
    float *&floats = net->conf_loc_layer_float[i];
    if (floats == nullptr || k->layer_elements[i] < elements_of(b)) {
      free(floats);
      floats = static_cast<float *>(calloc(elements_of(b) + 1, 4));
      k->layer_elements[i] = floats != nullptr ? elements_of(b) : 0;
    }
    if (floats == nullptr) {
      ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc network->conf_loc_layer_float[%d] failed.", i);
      return -1;
    }
  }
  for (int32_t i = 0; i < n; ++i) convert_layer(net->layer_buffer[i], net->conf_loc_layer_float[i]);
  d->anchor_num = kYolov3Anchors;
  const uint64_t classes = static_cast<uint64_t>(d->class_num);
  yolov3_det_mem &mem = k->mem;
  uint64_t predicts_bytes = mem.predicts_init != nullptr ? kPredictsBytes : 0;
  uint64_t final_bytes = mem.final_pred != nullptr ? kFinalBytes : 0;
  if (!zeroed(&mem.swap_data, &k->swap_bytes, 3 * max_cells * (classes + 5) * 4 + 64)) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc yolov3_det_mem.swap_data failed.");
    return -1;
  }
  if (!zeroed(&mem.class_score, &k->score_bytes, 3 * max_cells * classes * 4 + 64)) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc yolov3_det_mem.class_score failed.");
    return -1;
  }
  if (!zeroed(&mem.predicts_init, &predicts_bytes, kPredictsBytes)) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc yolov3_det_mem.predicts_init failed.");
    return -1;
  }
  if (!zeroed(&mem.final_pred, &final_bytes, kFinalBytes)) {
    ZVA_LOG_AS("post_forward", 3, ZVA_COLOR_ERROR, "malloc yolov3_det_mem.final_pred failed.");
    return -1;
  }
  const int count = yolov3_detection_out(net->layer_buffer, *d, net->conf_loc_layer_float, mem, net->in_buf);
  Detection_PrintResult(count, mem, desc->input_width, desc->input_height, out);
  return 0;
}

}  // namespace

extern "C" int post_forward(hw_network *net, net_desc *desc, int net_id, zva_buffer *out) {
  (void)net_id;
  if (net == nullptr || desc == nullptr || out == nullptr || out->va == nullptr) {
    ZVA_ERR("invalid args.");
    return -1;
  }
  const int32_t type = desc->type;
  const bool yolo = type == NET_TYPE_YOLOV3 || type == NET_TYPE_YOLOV5 || type == NET_TYPE_YOLOV6;
  if (!yolo) return raw_path(net, out);
  if (desc->spec_desc == nullptr || out->size < DET_RESULT_BYTES) {
    ZVA_ERR("network type %d needs its yolo desc and a %u-byte result area.", static_cast<int>(type), DET_RESULT_BYTES);
    return -1;
  }
  if (type != NET_TYPE_YOLOV3) return yolo_path(net, desc, out);
  const int32_t n = static_cast<YOLOV3_DESC_PARAM *>(desc->spec_desc)->desc->bottom_num;
  if (n < 0 || n > kKeptLayersMax) {
    ZVA_ERR("yolov3 bottom_num %d out of range (0 to %d).", static_cast<int>(n), kKeptLayersMax);
    return -1;
  }
  // An entry of the caller's own, outside the table, keeps nothing.
  hw_network_kept own;
  hw_network_kept *kept = hw_network_kept_of(net);
  hw_network_kept *k = kept != nullptr ? kept : &own;
  const int ret = yolov3_steps(net, desc, out, k);
  if (ret != 0 || kept == nullptr) {
    free_v3_layers(net, n);
    free_v3_memory(k);
  }
  return ret;
}

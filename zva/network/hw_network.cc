// Accelerator layer: the AI API's lifetime, and loading, starting,
// describing, stopping and closing networks in their process slots. Worker
// thread only; the SDK is called from that thread alone.
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "vendor_ai.h"
#include "zva/image/image_internal.h"
#include "zva/network/network_internal.h"
#include "zva/zva_log_internal.h"

// Runs networks on the accelerator through the vendor SDK. A load takes the lowest free process
// slot, copies the model file into CNN pool memory, configures and opens the network, gives it a
// work buffer, starts it, and then prepares host buffers for its outputs. hw_network_ctx_init must
// come first, since load and unload refuse to run without it. State lives in a table indexed by
// network id and in a bit mask of occupied process slots, two separate numberings. The `loaded`
// flag decides how much an unload has to undo, so its position in the load sequence matters.
static_assert(sizeof(ai_buf) == sizeof(VENDOR_AI_BUF) && sizeof(ai_buf) == 84);
// ai_buf pointers are handed straight to vendor_ai_net_get, which fills them as VENDOR_AI_BUF. A
// field moved in one struct alone would make this code read the wrong values without any error, so
// the build stops instead.
static_assert(offsetof(ai_buf, pa) == offsetof(VENDOR_AI_BUF, pa) && offsetof(ai_buf, fmt) == offsetof(VENDOR_AI_BUF, fmt));
static_assert(offsetof(ai_buf, batch) == offsetof(VENDOR_AI_BUF, batch_num));
static_assert(offsetof(ai_buf, line_ofs) == offsetof(VENDOR_AI_BUF, line_ofs));
static_assert(offsetof(VENDOR_AI_NET_INFO, out_buf_cnt) == 36 && sizeof(VENDOR_AI_NET_INFO) == 84);

// Zeroed by hw_network_ctx_init and freed by hw_network_ctx_deinit; a null va or a zero pa means
// that there is nothing to free.
zva_buffer input_buffer;

namespace {

constexpr int kJobOptMethod = 1;
constexpr int kJobOptWait = 0;
constexpr int kJobOptDefaultSchedule = 255;
constexpr int kBufOptMethod = 3;
constexpr int kErrIoBuf = -19;

hw_network hw_network_table[NET_ID_NUM];
// Runs parallel to hw_network_table: the same index in both tables belongs to the same network,
// which is how hw_network_kept_of pairs them.
hw_network_kept kept_table[NET_ID_NUM];
// Bit n is set while process slot n is held by a loaded network. With slots 0 and 2 taken the mask
// is 0b101.
uint32_t proc_id_mask;
bool hw_inited;

// The SDK's model and work buffer records carry the virtual address as a 32-bit number, so only
// the low 32 bits of the pointer are passed on.
uint32_t va32(const void *va) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va)); }

// Can run on a record that is empty or half prepared, because free ignores null and the pointers
// are nulled afterwards. `net` must be an element of hw_network_table: for another pointer
// hw_network_kept_of returns null, which is dereferenced here.
void free_host_buffers(hw_network *net) {
  free(net->layer_buffer);
  net->layer_buffer = nullptr;
  if (net->conf_loc_layer_float != nullptr) {
    // Relies on outlayer_num being set before the array is allocated. The array is zero-filled, so
    // layers that were not reached before a failure are null here.
    for (int32_t i = 0; i < net->outlayer_num; ++i) free(net->conf_loc_layer_float[i]);
    free(net->conf_loc_layer_float);
  }
  net->conf_loc_layer_float = nullptr;
  free(net->net_spec);
  net->net_spec = nullptr;
  hw_network_kept *kept = hw_network_kept_of(net);
  free(kept->mem.swap_data);
  free(kept->mem.class_score);
  free(kept->mem.predicts_init);
  free(kept->mem.final_pred);
  *kept = hw_network_kept{};
}

// network_open up to the step that failed; *opened tells whether the SDK
// opened the network, so that a failed load can give everything back.
int open_steps(hw_network *net, bool *opened) {
  const uint32_t p = net->proc_id;
  if (net->model_path[0] == '\0') {
    ZVA_LOG_AS("network_open", 3, ZVA_COLOR_ERROR, "proc_id(%u) model is null", p);
    return -1;
  }
  ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "p_net->binsize is %d", net->binsize);
  int ret = model_hdal_mem_get(&net->mem, static_cast<uint32_t>(net->binsize), HD_COMMON_MEM_DDR_ID0);
  if (ret != 0) return ret;
  // The loader replaces mem.size with the number of bytes read. If the file became shorter since
  // binsize was taken, the load counts as failed, yet the unmap still needs the mapped size, so
  // that is put back.
  const uint32_t mapped = net->mem.size;
  if (load_bin_file_to_mem(net->model_path, &net->mem) != net->binsize) {
    net->mem.size = mapped;
    ZVA_LOG_AS("network_open", 3, ZVA_COLOR_ERROR, "proc_id(%u) model load fail: %s", p, net->model_path);
    return -1;
  }
  VENDOR_AI_NET_CFG_MODEL model = {net->mem.pa, va32(net->mem.va), net->mem.size};
  ret = vendor_ai_net_set(p, VENDOR_AI_NET_PARAM_CFG_MODEL, &model);
  ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "model mem is: %lu", static_cast<unsigned long>(net->mem.size));
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "vendor_ai_net_set model fail!!!");
    return ret;
  }
  // The model, buffer and job settings are all given to the SDK before vendor_ai_net_open. The
  // work buffer follows after the open, when network_alloc_io_buf asks the SDK how large it must
  // be.
  VENDOR_AI_NET_CFG_BUF_OPT buf_opt = {net->buf_opt, 0};
  ret = vendor_ai_net_set(p, VENDOR_AI_NET_PARAM_CFG_BUF_OPT, &buf_opt);
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "vendor_ai_net_set buf opt fail!!!");
    return ret;
  }
  VENDOR_AI_NET_CFG_JOB_OPT job_opt = {net->job_opt[0], net->job_opt[1], kJobOptDefaultSchedule};
  ret = vendor_ai_net_set(p, VENDOR_AI_NET_PARAM_CFG_JOB_OPT, &job_opt);
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "vendor_ai_net_set job opt fail!!!");
    return ret;
  }
  ret = vendor_ai_net_open(p);
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_open", 1, ZVA_COLOR_INFO, "vendor_ai_net_open fail!!!ret is %d", ret);
    return ret;
  }
  *opened = true;
  return network_alloc_io_buf(net);
}

// Gives back what a load obtained before it failed: the work buffer, the
// opened network and the model memory. The slot stays free.
void abandon_load(hw_network *net, bool opened) {
  // Does nothing when the load failed before the work buffer existed, since its pa is then still
  // 0.
  network_free_io_buf(net);
  if (opened) vendor_ai_net_close(net->proc_id);
  // model_hdal_mem_get fills the record only when it fully succeeded.
  if (net->mem.va != nullptr) model_hdal_mem_release(&net->mem);
}

// The input size and the room the input image takes in the staging buffer
// are 32-bit fields: a geometry beyond them is refused before the
// accelerator sees the network. Computed in 64 bits, so nothing wraps.
bool input_fits(uint32_t net_id, const net_desc *desc) {
  // Width and height are 16-bit, but their product can still be too large: 65535 x 65535 x 3 / 2
  // is 6442254337, above the 32-bit limit of 4294967295.
  const uint64_t room = yuv420sp_image_bytes(desc->input_width, desc->input_height);
  if (room <= UINT32_MAX) return true;
  ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "network %u input %ux%u needs %llu bytes, more than a 32-bit size holds.",
             net_id, unsigned{desc->input_width}, unsigned{desc->input_height}, static_cast<unsigned long long>(room));
  return false;
}

// Fails a load after the network was started: hw_network_unload stops and
// closes it, since `loaded` is set, and frees the host buffers.
int fail_started_load(uint32_t net_id) {
  // The bit in proc_id_mask is not set yet at this point; the unload clears it anyway, which
  // changes nothing.
  hw_network_unload(net_id);
  return -1;
}

// Lists the output layers, checks them against the descriptor, and allocates a description and a
// float array per layer. On failure it returns with whatever it has allocated still in `net`; the
// caller must go through fail_started_load to free it.
int prepare_yolo_outputs(uint32_t net_id, hw_network *net, const net_desc *desc) {
  auto *param = static_cast<YOLO_DESC_PARAM *>(desc->spec_desc);
  if (param == nullptr || param->desc == nullptr || param->outlayer_path_list == nullptr) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "network %u has no yolo desc.", net_id);
    return -1;
  }
  const int32_t bottom_num = param->desc->bottom_num;
  // Set before any allocation, because free_host_buffers uses it to walk conf_loc_layer_float.
  net->outlayer_num = bottom_num;
  uint32_t count = 0;
  // The list in the descriptor has room for bottom_num ids, so that is the capacity passed. More
  // outputs than that are refused inside the call; fewer are caught by the comparison below.
  if (network_get_ai_outlayer_list_bounded(net->proc_id, &count, param->outlayer_path_list,
                                           static_cast<uint32_t>(bottom_num)) != 0)
    return -1;
  if (count != static_cast<uint32_t>(bottom_num)) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "proc_id(%u) has %u output layers, desc bottom_num %d.",
               net->proc_id, count, bottom_num);
    return -1;
  }
  memcpy(net->outlayer_path_list, param->outlayer_path_list, 4 * static_cast<size_t>(bottom_num));
  const size_t layers = static_cast<size_t>(bottom_num) + 1;  // never a zero-sized request
  net->layer_buffer = static_cast<ai_buf *>(calloc(layers, sizeof(ai_buf)));
  if (net->layer_buffer == nullptr) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "malloc network->layer_buffer failed.");
    return -1;
  }
  net->conf_loc_layer_float = static_cast<float **>(calloc(layers, sizeof(float *)));
  if (net->conf_loc_layer_float == nullptr) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "malloc network->conf_loc_layer_float failed.");
    return -1;
  }
  for (int32_t i = 0; i < bottom_num; ++i) {
    ai_buf *buf = &net->layer_buffer[i];
    // Decoding reads each layer by its description: one that cannot be
    // described makes the network unusable.
    if (network_get_ai_outlayer_by_path_id(net->proc_id, net->outlayer_path_list[i], buf) != HD_OK) return -1;
    const uint64_t elements = uint64_t{buf->width} * buf->height * buf->channel * buf->batch;
    // The decoder walks the grid of the input size, not the layer's own
    // dimensions: a layer smaller than that grid would be read past its end.
    const uint64_t stride = 8u << i;
    // The grid halves in each direction from layer to layer: a 640x640 input gives 80 x 80 = 6400
    // cells for layer 0 (stride 8) and 40 x 40 = 1600 for layer 1 (stride 16).
    const uint64_t cells = (desc->input_height / stride) * (desc->input_width / stride);
    const int64_t classes = param->desc->class_num;
    // YOLOv5 stores three boxes per cell with classes + 5 values each, YOLOv6 one box with classes
    // + 4. For 6400 cells and 3 classes that is 3 x 6400 x 8 = 153600 values against 6400 x 7 =
    // 44800.
    const uint64_t need = desc->type == NET_TYPE_YOLOV5 ? 3 * cells * uint64_t(classes + 5) : cells * uint64_t(classes + 4);
    if (elements < need) {
      ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "output layer %d holds %llu values, the decoder reads %llu.", i,
                 static_cast<unsigned long long>(elements), static_cast<unsigned long long>(need));
      return -1;
    }
    // The limit keeps the 64-bit count from being cut down when it becomes a size_t. One extra
    // element avoids a zero-sized request, whose null result would look like a failed allocation.
    net->conf_loc_layer_float[i] = elements <= SIZE_MAX / 4 ? static_cast<float *>(calloc(elements + 1, 4)) : nullptr;
    if (net->conf_loc_layer_float[i] == nullptr) {
      ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "malloc network->conf_loc_layer_float[%d] failed.", i);
      return -1;
    }
  }
  net->net_spec = calloc(1, NET_SPEC_BYTES);
  if (net->net_spec == nullptr) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "malloc network->net_spec failed.");
    return -1;
  }
  return 0;
}

// Used for types without a YOLO descriptor check, including unknown ones. No float arrays are made
// here, so conf_loc_layer_float stays null.
int prepare_raw_outputs(hw_network *net) {
  uint32_t count = 0;
  // A network whose outputs cannot be listed is refused rather than loaded
  // as one without outputs.
  if (network_get_ai_outlayer_list_bounded(net->proc_id, &count, net->outlayer_path_list, NET_OUTLAYER_PATH_NUM) != 0)
    return -1;
  net->outlayer_num = static_cast<int32_t>(count);
  // One spare entry keeps the request above zero when the network reports no outputs.
  net->layer_buffer = static_cast<ai_buf *>(calloc(count + 1, sizeof(ai_buf)));
  if (net->layer_buffer == nullptr) {
    ZVA_LOG_AS("hw_network_load", 3, ZVA_COLOR_ERROR, "malloc network->layer_buffer failed.");
    return -1;
  }
  // Unlike in prepare_yolo_outputs, a layer that cannot be described does not fail the load; the
  // error is logged and the loop goes on.
  for (uint32_t i = 0; i < count; ++i)
    network_get_ai_outlayer_by_path_id(net->proc_id, net->outlayer_path_list[i], &net->layer_buffer[i]);
  return 0;
}

}  // namespace

hw_network *hw_network_entry(uint32_t net_id) { return net_id < NET_ID_NUM ? &hw_network_table[net_id] : nullptr; }

// Finds the index by comparing addresses, so a pointer from outside the table gives null instead
// of a wrong entry.
hw_network_kept *hw_network_kept_of(const hw_network *net) {
  for (uint32_t id = 0; id < NET_ID_NUM; ++id) {
    if (net == &hw_network_table[id]) return &kept_table[id];
  }
  return nullptr;
}

uint32_t hw_network_proc_id_mask(void) { return proc_id_mask; }

bool hw_network_inited(void) { return hw_inited; }

void hw_network_set_proc_id_mask(uint32_t mask) { proc_id_mask = mask; }

// Asks for the output count first and fetches the ids only if they fit in `capacity`. When the
// list is refused as too long, *count already holds the real number while `list` is untouched.
int network_get_ai_outlayer_list_bounded(uint32_t proc_id, uint32_t *count, uint32_t *list, uint32_t capacity) {
  VENDOR_AI_NET_INFO info{};
  int ret = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_INFO, &info);
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_get_ai_outlayer_list", 3, ZVA_COLOR_ERROR, "proc_id(%lu) get info fail !!",
               static_cast<unsigned long>(proc_id));
    return ret;
  }
  *count = info.out_buf_cnt;
  // The platform writes one path id per output: refuse before it can run
  // past the list.
  if (info.out_buf_cnt > capacity) {
    ZVA_LOG_AS("network_get_ai_outlayer_list", 3, ZVA_COLOR_ERROR,
               "proc_id(%u) has %u output layers, more than the %u path ids room.", proc_id, info.out_buf_cnt,
               capacity);
    return -1;
  }
  ret = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_OUT_PATH_LIST, list);
  if (ret != HD_OK) {
    ZVA_LOG_AS("network_get_ai_outlayer_list", 3, ZVA_COLOR_ERROR, "proc_id(%u) get outlayer_path_list fail !!",
               proc_id);
    return ret;
  }
  return 0;
}

extern "C" {

int hw_network_ctx_init(void) {
  // A repeated init must not clear the table, or the memory of loaded networks could no longer be
  // released.
  if (hw_inited) return 0;
  for (hw_network &net : hw_network_table) {
    net = hw_network{};
    // A zeroed record would hold block 0; -1 is the value that an emptied hdal_mem carries.
    net.mem.blk = -1;
    net.io_buf.blk = -1;
  }
  // The staging buffer of an earlier session was released at its teardown.
  input_buffer = zva_buffer{};
  vendor_ai_cfg_set(VENDOR_AI_CFG_PLUGIN_ENGINE, vendor_ai_cpu1_get_engine());
  uint32_t proc_count = 0;
  vendor_ai_cfg_set(VENDOR_AI_CFG_PROC_COUNT, &proc_count);
  const HD_RESULT ret = vendor_ai_init();
  if (ret != HD_OK) {
    ZVA_ERR("vendor_ai_init fail=%d", ret);
    // The SDK is uninitialised even after a failed init. hw_inited stays false, so a later call
    // starts from the beginning.
    const HD_RESULT uninit = vendor_ai_uninit();
    if (uninit != HD_OK) ZVA_INFO("vendor_ai_uninit fail=%d", uninit);
    return -1;
  }
  hw_inited = true;
  proc_id_mask = 0;
  return 0;
}

int hw_network_ctx_deinit(void) {
  if (!hw_inited) return 0;
  for (uint32_t id = 0; id < NET_ID_NUM; ++id) {
    // Networks have to be unloaded while hw_inited is still true and the SDK is up, because
    // hw_network_unload refuses otherwise and needs the SDK to stop and close them.
    if (hw_network_table[id].loaded) hw_network_unload(id);
  }
  // Staging memory would be unreachable once the next init clears the record.
  if (input_buffer.va != nullptr && input_buffer.pa != 0) {
    // hdal_mem_free works from pa and va alone, so a temporary record without a block is enough.
    hdal_mem staging = {static_cast<uint32_t>(input_buffer.pa), input_buffer.va, input_buffer.size, -1};
    hdal_mem_free(&staging);
  }
  input_buffer = zva_buffer{};
  const HD_RESULT ret = vendor_ai_uninit();
  if (ret != HD_OK) ZVA_ERR("vendor_ai_uninit fail=%d", ret);
  hw_inited = false;
  proc_id_mask = 0;
  return 0;
}

// Returns the lowest clear bit: mask 0b1011 gives slot 2. When all slots are taken it returns
// PROC_ID_NUM, which callers must check before shifting by it.
uint32_t get_valid_proc_id(uint32_t mask) {
  for (uint32_t n = 0; n < PROC_ID_NUM; ++n) {
    if ((mask & (1u << n)) == 0) return n;
  }
  return PROC_ID_NUM;
}

// Returns 0 on success or when the network is already loaded, otherwise -1. Each failure after
// open_steps begins is undone first, and the slot is marked as taken only at the very end.
int hw_network_load(uint32_t net_id) {
  const uint32_t slot = get_valid_proc_id(proc_id_mask);
  if (slot >= PROC_ID_NUM) {
    ZVA_ERR("load netwoid %u exceed max number of network (%u).", net_id, PROC_ID_NUM);
    return -1;
  }
  if (net_id >= NET_ID_NUM) {
    ZVA_ERR("invalid network id.");
    return -1;
  }
  if (!hw_inited) {
    ZVA_ERR("network ctx not inited.");
    return -1;
  }
  hw_network *net = &hw_network_table[net_id];
  if (net->loaded) {
    ZVA_INFO("network %u is already loaded.", net_id);
    return 0;
  }
  const char *path = hw_network_model_path(net_id);
  net->proc_id = slot;
  // A path that does not fit in model_path is treated as unreadable, since the copy below would
  // cut it and could name another file. The -1 is then caught by the binsize check, before any
  // memory is taken.
  net->binsize = path != nullptr && strlen(path) < sizeof net->model_path ? _getsize_model(path) : -1;
  snprintf(net->model_path, sizeof net->model_path, "%s", path != nullptr ? path : "");
  net->job_opt[0] = kJobOptMethod;
  net->job_opt[1] = kJobOptWait;
  net->buf_opt = kBufOptMethod;
  if (net->binsize < 1) {
    ZVA_ERR("load model failed.\n");
    return -1;
  }
  if (!input_fits(net_id, network_desc_entry(net_id))) return -1;
  bool opened = false;
  if (open_steps(net, &opened) != 0) {
    ZVA_ERR("open model failed.\n");
    abandon_load(net, opened);
    // `loaded` is still 0 here, so this call only frees host buffers; the accelerator side was
    // already given back by abandon_load.
    hw_network_unload(net_id);
    return -1;
  }
  const HD_RESULT started = vendor_ai_net_start(slot);
  if (started != HD_OK) {
    ZVA_ERR("vendor_ai_net_start failed. error: %d\n", started);
    abandon_load(net, true);
    hw_network_unload(net_id);
    return -1;
  }
  // Must precede network_get_desc, which returns null for a network that is not loaded. From here
  // on a failure needs the full unload, which this flag also enables.
  net->loaded = 1;

  const net_desc *desc = network_get_desc(net_id);
  const uint32_t w = desc != nullptr ? desc->input_width : 0;
  const uint32_t h = desc != nullptr ? desc->input_height : 0;
  network_get_ai_inputlayer_info(slot);
  // YUV 4:2:0 takes one and a half bytes per pixel: 640 x 384 gives 245760 x 3 / 2 = 368640.
  const uint32_t input_size = static_cast<uint32_t>(uint64_t{w} * h * 3 / 2);  // input_fits: no wrap
  net->in_buf = ai_buf{};
  net->in_buf.sign = VENDOR_AI_BUF_SIGN;
  net->in_buf.size = input_size;
  net->in_buf.fmt = VENDOR_AI_BUF_FMT_YUV420_SP;
  net->in_buf.width = w;
  net->in_buf.height = h;
  net->in_buf.channel = 2;
  // The line offset equals the width, so rows are described as having no padding.
  net->in_buf.line_ofs = w;
  net->input_desc = img_desc{w, w, h};
  net->input_size = input_size;

  const int32_t type = desc != nullptr ? desc->type : NET_TYPE_UNKNOWN;
  // YOLOv3 matches neither branch: it loads without an output list or layer buffers.
  if (type == NET_TYPE_YOLOV5 || type == NET_TYPE_YOLOV6) {
    if (prepare_yolo_outputs(net_id, net, desc) != 0) return fail_started_load(net_id);
  } else if (type != NET_TYPE_YOLOV3) {
    if (prepare_raw_outputs(net) != 0) return fail_started_load(net_id);
  }
  proc_id_mask |= 1u << slot;
  return 0;
}

// Returns 0 for a network that is not loaded, after freeing its host buffers. Failures to stop or
// close are only logged, and the slot is released regardless.
int hw_network_unload(uint32_t net_id) {
  if (net_id >= NET_ID_NUM) {
    ZVA_INFO("invalid net id %u", net_id);
    return -1;
  }
  if (!hw_inited) {
    ZVA_ERR("network ctx not inited.");
    return -1;
  }
  hw_network *net = &hw_network_table[net_id];
  free_host_buffers(net);
  if (!net->loaded) return 0;
  ZVA_INFO("hw_network_unload id = %d", static_cast<int>(net_id));
  if (vendor_ai_net_stop(net->proc_id) != HD_OK) ZVA_ERR("proc_id(%u) nn stop fail !!", net->proc_id);
  if (network_close(net) != HD_OK) ZVA_ERR("proc_id(%u) nn close fail !!", net->proc_id);
  net->loaded = 0;
  // Clears just this network's bit: with mask 0b101 and proc_id 2 the result is 0b001, and slot 2
  // can be handed out again.
  proc_id_mask &= ~(1u << net->proc_id);
  return 0;
}

// An invalid id gives 0, the same answer as a network that is not loaded.
int hw_network_get_load_status(uint32_t net_id) {
  if (net_id >= NET_ID_NUM) {
    ZVA_ERR("invalid net id.");
    return 0;
  }
  return hw_network_table[net_id].loaded;
}

int hw_network_get_input_desc(uint32_t net_id, img_desc *desc) {
  if (!hw_inited) {
    ZVA_ERR("network ctx not inited.");
    return -1;
  }
  if (net_id >= NET_ID_NUM || desc == nullptr) {
    ZVA_ERR("invalid args.");
    return -1;
  }
  if (!hw_network_table[net_id].loaded) {
    ZVA_ERR("network %u not load.", net_id);
    return -1;
  }
  *desc = hw_network_table[net_id].input_desc;
  return 0;
}

// Does not start the network or set `loaded`, and does not pass on whether the SDK had opened it
// when a later step failed.
int network_open(hw_network *net) {
  bool opened = false;
  return open_steps(net, &opened);
}

// Returns the result of the SDK close. The model memory is released after the close even if that
// failed, and the outcome of the release is not reported.
int network_close(hw_network *net) {
  network_free_io_buf(net);
  const HD_RESULT ret = vendor_ai_net_close(net->proc_id);
  model_hdal_mem_release(&net->mem);
  return ret;
}

// Asks the SDK for the size, allocates that much and hands the addresses back. If the last step
// fails, the buffer stays in net->io_buf, where network_free_io_buf finds it.
int network_alloc_io_buf(hw_network *net) {
  const unsigned long p = net->proc_id;
  VENDOR_AI_NET_CFG_WORKBUF workbuf = {0, 0, 0};
  if (vendor_ai_net_get(net->proc_id, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &workbuf) != HD_OK) {
    ZVA_ERR("proc_id(%lu) get VENDOR_AI_NET_PARAM_CFG_WORKBUF fail", p);
    return kErrIoBuf;
  }
  if (hdal_mem_alloc(&net->io_buf, "ai_io_buf", workbuf.size) != 0) {
    ZVA_ERR("proc_id(%lu) alloc ai_io_buf fail", p);
    return kErrIoBuf;
  }
  workbuf = VENDOR_AI_NET_CFG_WORKBUF{net->io_buf.pa, va32(net->io_buf.va), net->io_buf.size};
  if (vendor_ai_net_set(net->proc_id, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &workbuf) != HD_OK) {
    ZVA_ERR("proc_id(%lu) set VENDOR_AI_NET_PARAM_CFG_WORKBUF fail", p);
    return kErrIoBuf;
  }
  ZVA_INFO("alloc_io_buf: work buf, pa = %#lx, va = %#lx, size = %lu", static_cast<unsigned long>(net->io_buf.pa),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(net->io_buf.va)),
           static_cast<unsigned long>(net->io_buf.size));
  return 0;
}

// Safe to repeat: hdal_mem_free empties the record on success, so the next call skips it. A failed
// free is logged and keeps the record, yet the return value is 0 in both cases.
int network_free_io_buf(hw_network *net) {
  if (net->io_buf.pa != 0 && net->io_buf.va != nullptr) {
    const int ret = hdal_mem_free(&net->io_buf);
    if (ret != HD_OK) ZVA_ERR("proc_id(%u) free ai_io_buf fail, ret is %d", net->proc_id, ret);
  }
  return 0;
}

// Only probes whether input 0 and output 0 can be described; both results are dropped, and
// hw_network_load continues whatever this returns.
int network_get_ai_inputlayer_info(uint32_t proc_id) {
  VENDOR_AI_BUF in{};
  int ret = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_IN(0), &in);
  if (ret != HD_OK) {
    ZVA_ERR("proc_id(%u) get layer0 inbuf fail !!", proc_id);
    return ret;
  }
  VENDOR_AI_BUF out{};
  ret = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_OUT(0), &out);
  if (ret != HD_OK) {
    ZVA_ERR("proc_id(%u) get layer0 outbuf fail !!", proc_id);
    return ret;
  }
  return 0;
}

// Assumes that `list` has room for NET_OUTLAYER_PATH_NUM ids; a shorter list needs the bounded
// variant with its real capacity.
int network_get_ai_outlayer_list(uint32_t proc_id, uint32_t *count, uint32_t *list) {
  return network_get_ai_outlayer_list_bounded(proc_id, count, list, NET_OUTLAYER_PATH_NUM);
}

int network_get_ai_outlayer_by_path_id(uint32_t proc_id, uint32_t path_id, ai_buf *buf) {
  const HD_RESULT ret = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_OUT(path_id), buf);
  if (ret != HD_OK) ZVA_ERR("proc_id(%u) get AI_OUTBUF fail !!", proc_id);
  return ret;
}

}  // extern "C"

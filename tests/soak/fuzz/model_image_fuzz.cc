// libFuzzer target: any bytes as the model image of network 2. The first
// byte picks the descriptor the network is loaded with (YOLOv5, YOLOv6,
// YOLOv3 or raw outputs); the rest is the model file. Whatever the file holds
// and whatever the platform reads from it as layers, the library must load
// the network or refuse it, run one forward pass over a frame with a bright
// rectangle, and leave nothing on the accelerator once torn down.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "accel_sim.h"
#include "fuzz_quiet.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {

// Network input of every descriptor: 64 x 32, the three YOLO strides fit.
constexpr const char *kDescriptors[] = {
    "{\"input_width\": 64, \"input_height\": 32, \"type\": \"YOLOV5\", \"yolov5\": {\"bottom_num\": 1,"
    " \"class_num\": 1, \"nms_threshold\": 0.45, \"confindence_threshold\": 0.25}}",
    "{\"input_width\": 64, \"input_height\": 32, \"type\": \"YOLOV6\", \"yolov6\": {\"bottom_num\": 1,"
    " \"class_num\": 1, \"nms_threshold\": 0.45, \"confindence_threshold\": 0.25}}",
    "{\"input_width\": 64, \"input_height\": 32, \"type\": \"YOLOV3\", \"yolov3\": {\"class_num\": 1,"
    " \"mask_group_num\": 3, \"bottom_num\": 3, \"nms_threshold\": 0.45, \"confindence_threshold\": 0.5,"
    " \"outlayer_path_list\": [1, 2, 3], \"biases\": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319,"
    " 0, 0, 0, 0, 0, 0], \"mask\": [6, 7, 8, 3, 4, 5, 0, 1, 2], \"anchors_scale\": [32, 16, 8]}}",
    "{\"input_width\": 64, \"input_height\": 32, \"type\": \"SSD\"}",
};
constexpr size_t kDescriptorCount = sizeof kDescriptors / sizeof kDescriptors[0];
constexpr uint32_t kRawArea = 1u << 16;  // result bytes offered to raw outputs

std::string model_path;
std::string desc_path;
std::vector<uint8_t> frame;  // YUV420 semi-planar 64 x 32, rectangle at 16..40 x 8..24

void write_file(const std::string &path, const void *data, size_t size) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zva-model-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  mkdir((templ + "/config").c_str(), 0755);
  if (network_set_model_root(templ.c_str()) != 0) abort();
  model_path = hw_network_model_path(2);
  desc_path = model_path + ".dsc";
  frame.assign(64 * 32 * 3 / 2, 16);
  for (int y = 8; y < 24; ++y) memset(&frame[y * 64 + 16], 235, 24);
  memset(&frame[64 * 32], 128, 64 * 16);
  fuzz_quiet_messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *desc = kDescriptors[data[0] % kDescriptorCount];
  write_file(desc_path, desc, strlen(desc));
  write_file(model_path, data + 1, size - 1);

  accel_sim_reset();
  if (network_ctx_init() != 0) abort();
  if (network_load(2) == 0) {
    if (network_get_load_status(2) == 0) abort();
    img_desc input{};
    if (network_get_input_desc(2, &input) != 0 || input.width != 64 || input.height != 32) abort();
    std::vector<uint8_t> in_bytes(frame);
    zva_buffer in{in_bytes.data(), 0, 0, static_cast<uint32_t>(in_bytes.size()), 0};
    std::vector<uint8_t> area(kRawArea + 64, 0xEE);
    const uint32_t capacity = data[0] % kDescriptorCount == 3 ? kRawArea : DET_RESULT_BYTES;
    zva_buffer out{area.data(), 0, 0, capacity, 0};
    if (network_forward(2, &in, &out) == 0 && out.size > capacity) abort();
    for (size_t i = capacity; i < area.size(); ++i)
      if (area[i] != 0xEE) abort();  // written past the capacity it was given
    network_unload(2);
  }
  network_ctx_deinit();
  accel_sim_stats stats{};
  accel_sim_get_stats(&stats);
  if (stats.live_blocks != 0 || stats.live_allocs != 0 || stats.mapped != 0 || stats.open_slots != 0 ||
      stats.inited != 0) {
    fprintf(stderr, "accelerator still holds blocks %u allocs %u mapped %u slots %#x inited %d\n", stats.live_blocks,
            stats.live_allocs, stats.mapped, stats.open_slots, stats.inited);
    abort();
  }
  return 0;
}

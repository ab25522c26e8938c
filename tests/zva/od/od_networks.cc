#include "zva/od/od_networks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "accel_sim.h"
#include "zva/network/network_internal.h"

namespace test {

namespace {

// int16 elements with 11 fractional bits: +-16 at 1/2048, room for the
// detector's logits and box terms.
constexpr uint32_t kFmtInt16Q11 = (0x110u << 16) | 11u;
constexpr int kStrides[3] = {8, 16, 32};
constexpr int kBiases[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

const char *type_text(int32_t type) {
  switch (type) {
    case NET_TYPE_YOLOV3: return "YOLOV3";
    case NET_TYPE_YOLOV5: return "YOLOV5";
    case NET_TYPE_YOLOV6: return "YOLOV6";
    default: return "MOVENET";
  }
}

std::string int_list(const std::vector<int> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && ok;
}

}  // namespace

ModelRoot::ModelRoot() {
  char tmpl[] = "/tmp/zva_od_models.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  std::error_code ec;
  std::filesystem::create_directories(std::string(tmpl) + "/config", ec);
  std::filesystem::create_directories(std::string(tmpl) + "/etc/plugins", ec);
  if (!ec && network_set_model_root(tmpl) == 0) root_ = tmpl;
}

ModelRoot::~ModelRoot() {
  if (root_.empty()) return;
  network_set_model_root("");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool ModelRoot::write(const OdNetwork &net) const {
  if (root_.empty()) return false;
  const int layers = net.three_layers ? 3 : 1;
  const uint32_t per_cell = net.type == NET_TYPE_YOLOV6 ? net.classes + 4 : 3 * (net.classes + 5);
  std::vector<accel_sim_layer> records(layers);
  uint32_t workbuf = 0;
  for (int l = 0; l < layers; ++l) {
    accel_sim_layer &r = records[l];
    r = accel_sim_layer{};
    r.path_id = uint32_t(l + 1);
    r.width = net.width / kStrides[l];
    r.height = net.height / kStrides[l];
    r.channel = per_cell;
    r.batch = 1;
    r.fmt = kFmtInt16Q11;
    r.params[0] = kBrightThreshold;
    r.params[1] = kStrides[l];
    r.params[2] = l;  // anchor row of the YOLOv5 table
    r.params[3] = kBiases[2 * (3 * l)];  // YOLOv3: first anchor of the layer
    r.params[4] = kBiases[2 * (3 * l) + 1];
    if (net.constant || (net.type != NET_TYPE_YOLOV3 && net.type != NET_TYPE_YOLOV5 && net.type != NET_TYPE_YOLOV6)) {
      r.fill = ACCEL_SIM_FILL_CONST;
      r.value = 0;
    } else {
      r.fill = net.type == NET_TYPE_YOLOV3   ? ACCEL_SIM_FILL_DETECT_YOLOV3
               : net.type == NET_TYPE_YOLOV5 ? ACCEL_SIM_FILL_DETECT_YOLOV5
                                             : ACCEL_SIM_FILL_DETECT_YOLOV6;
    }
    workbuf += (r.width * r.height * r.channel * 2 + ACCEL_SIM_LAYER_ALIGN - 1) / ACCEL_SIM_LAYER_ALIGN *
               ACCEL_SIM_LAYER_ALIGN;
  }
  accel_sim_model_header header = {};
  header.magic = ACCEL_SIM_MODEL_MAGIC;
  header.version = ACCEL_SIM_MODEL_VERSION;
  header.layer_count = uint16_t(layers);
  header.input_width = net.width;
  header.input_height = net.height;
  header.workbuf_size = workbuf + 4096;
  header.class_num = net.classes;
  const std::string model = hw_network_model_path(net.net_id);
  std::vector<const void *> canned(layers, nullptr);
  if (accel_sim_write_model(model.c_str(), &header, records.data(), canned.data()) != 0) return false;

  std::string dsc = "{\n  \"input_width\": " + std::to_string(net.width) +
                    ",\n  \"input_height\": " + std::to_string(net.height) +
                    ",\n  \"version\": 1,\n  \"quant\": 1,\n  \"type\": \"" + type_text(net.type) +
                    "\",\n  \"framework\": \"CAFFE\"";
  if (!net.class_map.empty()) {
    std::vector<int> labels, ids;
    for (const auto &[from, to] : net.class_map) labels.push_back(from), ids.push_back(to);
    dsc += ",\n  \"class_labels\": " + int_list(labels) + ",\n  \"class_ids\": " + int_list(ids);
  }
  const std::string thresholds = "\"nms_threshold\": 0.45, \"confindence_threshold\": 0.5";
  if (net.type == NET_TYPE_YOLOV5 || net.type == NET_TYPE_YOLOV6) {
    dsc += std::string(",\n  \"") + (net.type == NET_TYPE_YOLOV5 ? "yolov5" : "yolov6") +
           "\": {\"bottom_num\": " + std::to_string(layers) + ", \"class_num\": " + std::to_string(net.classes) +
           ", " + thresholds + "}";
  } else if (net.type == NET_TYPE_YOLOV3) {
    std::vector<int> paths, masks = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int l = 0; l < layers; ++l) paths.push_back(l + 1);
    dsc += ",\n  \"yolov3\": {\"class_num\": " + std::to_string(net.classes) +
           ", \"mask_group_num\": 3, \"bottom_num\": " + std::to_string(layers) + ", " + thresholds +
           ", \"outlayer_path_list\": " + int_list(paths) +
           ", \"biases\": " + int_list(std::vector<int>(kBiases, kBiases + 18)) + ", \"mask\": " + int_list(masks) +
           ", \"anchors_scale\": [8, 16, 32]}";
  }
  dsc += "\n}\n";
  return write_file(model + ".dsc", dsc);
}

int load_network(uint32_t net_id) {
  net_task task = {};
  task.net_id = net_id;
  return zva_proc_task(TASK_TYPE_LOAD, &task);
}

int detector_class(int32_t type) { return type == NET_TYPE_YOLOV3 ? 1 : 0; }

Frame::Frame(uint32_t w, uint32_t h, const std::vector<Rect> &rects, uint32_t s)
    : width(w), height(h), stride(s != 0 ? s : w) {
  const size_t luma = size_t(stride) * (h + (h & 1));
  bytes.assign(luma * 3 / 2, 128);
  for (uint32_t y = 0; y < h; ++y) memset(bytes.data() + size_t(y) * stride, kDark, w);
  for (const Rect &r : rects) {
    for (uint32_t y = r.y1; y < r.y2; ++y) memset(bytes.data() + size_t(y) * stride + r.x1, kBright, r.x2 - r.x1);
  }
}

}  // namespace test

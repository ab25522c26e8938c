/*
 * Builds what a detection test needs before it can submit a task: a model image with its JSON
 * descriptor, a load task, and a frame with bright rectangles. The image and the descriptor come
 * from the same OdNetwork, so their input size, class count and layer count agree. Write a network
 * first, then load it by the same net_id on a running engine. A task made here borrows the frame's
 * bytes and the caller's object array, so both must outlive it.
 */
#include "zva/od/od_networks.h"

#include <string.h>

#include <string>

namespace test {

namespace {

// int16 elements with 11 fractional bits: +-16 at 1/2048, room for the
// detector's logits and box terms.
constexpr uint32_t kFmtInt16Q11 = (0x110u << 16) | 11u;
// Indexed by layer, so a one-layer network has stride 8 alone. A 512 x 288 input gives grids of 64
// x 36, 32 x 18 and 16 x 9.
constexpr int kStrides[3] = {8, 16, 32};
// YOLOv3 anchors (width, height in input pixels), three per layer in stride
// order: mask 0-2 for stride 8, 3-5 for 16, 6-8 for 32.
constexpr int kBiases[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

bool is_detector(int32_t type) {
  return type == NET_TYPE_YOLOV3 || type == NET_TYPE_YOLOV5 || type == NET_TYPE_YOLOV6;
}

const char *type_text(int32_t type) {
  switch (type) {
    case NET_TYPE_YOLOV3: return "YOLOV3";
    case NET_TYPE_YOLOV5: return "YOLOV5";
    case NET_TYPE_YOLOV6: return "YOLOV6";
    default: return "MOVENET";
  }
}

// Formats a JSON array: {1, 2, 3} becomes "[1, 2, 3]", and an empty vector "[]".
std::string int_list(const std::vector<int> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

void write_od_network(const ModelRoot &root, const OdNetwork &net) {
  const int layers = net.three_layers ? 3 : 1;
  SimModel model;
  model.input_width = net.width;
  model.input_height = net.height;
  model.class_num = net.classes;
  model.layers.clear();
  for (int l = 0; l < layers; ++l) {
    SimLayer layer;
    layer.path_id = uint32_t(l + 1);
    // The division drops a partial cell: height 287 at stride 8 gives 35 rows, which cover 280
    // pixels.
    layer.width = net.width / kStrides[l];
    layer.height = net.height / kStrides[l];
    // With 3 classes this is 7 channels for YOLOv6 and 3 * 8 = 24 for the anchor-based types.
    layer.channel = net.type == NET_TYPE_YOLOV6 ? net.classes + 4 : 3 * (net.classes + 5);
    layer.fmt = kFmtInt16Q11;
    const int32_t params[6] = {kBrightThreshold, kStrides[l],
                               l,                              // YOLOv5: anchor row of the layer
                               kBiases[6 * l], kBiases[6 * l + 1],  // YOLOv3: the layer's first anchor
                               0};
    memcpy(layer.params, params, sizeof(params));
    // Types without a synthetic detector get constant outputs too, whatever net.constant says.
    if (net.constant || !is_detector(net.type)) {
      layer.fill = ACCEL_SIM_FILL_CONST;
      layer.value = 0;
    } else {
      layer.fill = net.type == NET_TYPE_YOLOV3   ? ACCEL_SIM_FILL_DETECT_YOLOV3
                   : net.type == NET_TYPE_YOLOV5 ? ACCEL_SIM_FILL_DETECT_YOLOV5
                                                 : ACCEL_SIM_FILL_DETECT_YOLOV6;
    }
    model.layers.push_back(layer);
  }
  root.write_model(net.net_id, model);

  std::string extra;
  if (!net.class_map.empty()) {
    std::vector<int> labels, ids;
    // Splits the pairs into two lists matched by index: {0, 3}, {1, 7} becomes labels [0, 1] and
    // ids [3, 7].
    for (const auto &[from, to] : net.class_map) labels.push_back(from), ids.push_back(to);
    extra = "\"class_labels\": " + int_list(labels) + ", \"class_ids\": " + int_list(ids);
  }
  std::string member;
  if (net.type == NET_TYPE_YOLOV5 || net.type == NET_TYPE_YOLOV6) {
    member = yolo_member(net.type == NET_TYPE_YOLOV5 ? "yolov5" : "yolov6", layers, int(net.classes), "0.45", "0.5");
  } else if (net.type == NET_TYPE_YOLOV3) {
    // These ids must equal the path_id values given to the layers above.
    std::vector<int> paths;
    for (int l = 0; l < layers; ++l) paths.push_back(l + 1);
    member = "\"yolov3\": {\"class_num\": " + std::to_string(net.classes) + ", \"mask_group_num\": 3, \"bottom_num\": " +
             std::to_string(layers) + ", \"nms_threshold\": 0.45, \"confindence_threshold\": 0.5" +
             ", \"outlayer_path_list\": " + int_list(paths) +
             ", \"biases\": " + int_list(std::vector<int>(kBiases, kBiases + 18)) +
             ", \"mask\": [0, 1, 2, 3, 4, 5, 6, 7, 8], \"anchors_scale\": [8, 16, 32]}";
  }
  if (!member.empty()) extra += (extra.empty() ? "" : ", ") + member;
  root.write_desc(net.net_id, desc_json(int(net.width), int(net.height), type_text(net.type), extra));
}

int load_network(uint32_t net_id) {
  net_task task = {};
  task.net_id = net_id;
  return zva_proc_task(TASK_TYPE_LOAD, &task);
}

int detector_class(int32_t type) { return type == NET_TYPE_YOLOV3 ? 1 : 0; }

Frame::Frame(uint32_t w, uint32_t h, const std::vector<Rect> &rects, uint32_t s)
    : width(w), height(h), stride(s != 0 ? s : w) {
  // An odd height is padded by one row, so 512 x 287 has its chroma at 512 * 288. That row and the
  // bytes between width and stride keep the value 128, below the detector's threshold.
  const size_t luma = size_t(stride) * (h + (h & 1));
  bytes.assign(luma * 3 / 2, 128);
  for (uint32_t y = 0; y < h; ++y) memset(bytes.data() + size_t(y) * stride, kDark, w);
  // Rectangles are not clipped: they must lie inside the frame with x1 <= x2, or the unsigned
  // length of the memset wraps.
  for (const Rect &r : rects) {
    for (uint32_t y = r.y1; y < r.y2; ++y) memset(bytes.data() + size_t(y) * stride + r.x1, kBright, r.x2 - r.x1);
  }
}

od_task od_task_on(const Frame &frame, od_obj *objs, uint16_t cap, uint32_t net_id) {
  // Zeroing leaves frame.pa at 0, and lens correction and the region off.
  od_task t = {};
  t.net_id = net_id;
  t.score_thresh = 0.5f;
  t.objs = objs;
  t.obj_num = cap;
  t.frame.va = const_cast<uint8_t *>(frame.bytes.data());
  t.frame.size = uint32_t(frame.bytes.size());
  t.stride = frame.stride;
  t.width = frame.width;
  t.height = frame.height;
  return t;
}

}  // namespace test

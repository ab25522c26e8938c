/*
 * Builds the synthetic detector's two files from a DetectorNetwork: a model image with one layer
 * record per detection head, and a JSON descriptor beside it. write_detector_network first runs
 * check_detector_network, whose limits the later unsigned casts, stride divisions and 32-bit sizes
 * rely on. It then creates the layers and the type's descriptor member together, adds up the work
 * buffer, and writes the image before the descriptor. Both files describe the same heads, so a
 * change to head count or class count has to reach both.
 */
#include "make_network/network_files.h"

#include <stdint.h>
#include <stdio.h>

#include "accel_sim.h"

namespace tools {

namespace {

// Fixed-point formats of the detector's output layers: int16 elements with
// 11 (YOLOv5), 8 (YOLOv6) or 9 (YOLOv3) fraction bits.
constexpr uint32_t kFmtV5 = 0x0110000B;
constexpr uint32_t kFmtV6 = 0x01100008;
constexpr uint32_t kFmtV3 = 0x01100009;

// The divisions come out whole because the input sides are multiples of 32: at 512x288, strides 8,
// 16 and 32 give 64x36, 32x18 and 16x9. Fields not set here start as zero; callers add params[2]
// and up where their type needs them. constant_output overrides the fill passed in.
accel_sim_layer detector_layer(uint32_t path_id, int stride, const DetectorNetwork &net, uint32_t channel,
                               uint32_t fmt, uint32_t fill) {
  accel_sim_layer layer{};
  layer.path_id = path_id;
  layer.width = static_cast<uint32_t>(net.input_width / stride);
  layer.height = static_cast<uint32_t>(net.input_height / stride);
  layer.channel = channel;
  layer.batch = 1;
  layer.fmt = fmt;
  layer.fill = net.constant_output ? static_cast<uint32_t>(ACCEL_SIM_FILL_CONST) : fill;
  layer.value = 0;
  layer.params[0] = net.luma_threshold;
  layer.params[1] = stride;
  return layer;
}

// Starts with a comma because it is appended after another member, and is empty for an empty map
// so that the descriptor has no class lists at all. Label and id share an index: 0:1,1:2,2:5
// becomes labels 0, 1, 2 and ids 1, 2, 5.
std::string class_map_json(const DetectorNetwork &net) {
  if (net.class_map.empty()) return "";
  std::string labels, ids;
  for (const auto &[label, id] : net.class_map) {
    labels += (labels.empty() ? "" : ", ") + std::to_string(label);
    ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  }
  return ", \"class_labels\": [" + labels + "], \"class_ids\": [" + ids + "]";
}

// bottom_num must equal the number of layers pushed for the type: 3 for YOLOv5, 1 for YOLOv6.
std::string yolo_member(const char *name, int bottom_num, int classes) {
  return std::string(", \"") + name + "\": {\"bottom_num\": " + std::to_string(bottom_num) +
         ", \"class_num\": " + std::to_string(classes) + ", \"nms_threshold\": 0.45, \"confindence_threshold\": 0.5}";
}

}  // namespace

bool parse_yolo_type(const std::string &name, YoloType *type) {
  if (name == "yolov3") *type = YoloType::kV3;
  else if (name == "yolov5") *type = YoloType::kV5;
  else if (name == "yolov6") *type = YoloType::kV6;
  else return false;
  return true;
}

// Stops at the first broken rule, so *error names one problem. The order matters: sides and class
// count are known to be positive before the size sum casts them to unsigned.
bool check_detector_network(const DetectorNetwork &net, std::string *error) {
  if (net.input_width < 32 || net.input_height < 32 || net.input_width > kMaxInputSide ||
      net.input_height > kMaxInputSide || net.input_width % 32 != 0 || net.input_height % 32 != 0) {
    *error = "the input size must be a multiple of 32 from 32 to " + std::to_string(kMaxInputSide) +
             " in both directions";
    return false;
  }
  if (net.classes < 1 || net.classes > kMaxClasses) {
    *error = "the class count must be from 1 to " + std::to_string(kMaxClasses);
    return false;
  }
  if (net.class_map.size() > static_cast<size_t>(kMaxClassMapPairs)) {
    *error = "a class map has at most " + std::to_string(kMaxClassMapPairs) + " pairs";
    return false;
  }
  for (const auto &[label, id] : net.class_map) {
    if (label < 0 || label >= net.classes) {
      *error = "the class map names class " + std::to_string(label) + ", but the network has classes 0 to " +
               std::to_string(net.classes - 1);
      return false;
    }
    if (id < 0 || id > kMaxApplicationClassId) {
      *error = "the class map gives application class " + std::to_string(id) + ", but they run from 0 to " +
               std::to_string(kMaxApplicationClassId);
      return false;
    }
  }
  if (net.luma_threshold < 0 || net.luma_threshold > 255) {
    *error = "the luma threshold must be from 0 to 255";
    return false;
  }
  // The largest work buffer is YOLOv5's three layers at 80 classes; it must
  // fit the model image's 32-bit size word.
  uint64_t bytes = 0;
  // Starting from uint64_t keeps the product from wrapping before the comparison. At 512x288 with
  // 3 classes the layers take 110592, 27648 and 6912 bytes; the extra ACCEL_SIM_LAYER_ALIGN per
  // layer covers the rounding up in write_detector_network.
  for (int stride = 8; stride <= 32; stride *= 2)
    bytes += uint64_t{static_cast<uint32_t>(net.input_width / stride)} * static_cast<uint32_t>(net.input_height / stride) *
             3 * (5 + static_cast<uint32_t>(net.classes)) * 2 + ACCEL_SIM_LAYER_ALIGN;
  if (bytes > UINT32_MAX) {
    *error = "the network's output layers would need more than 4 GiB";
    return false;
  }
  return true;
}

bool write_detector_network(const std::string &model_path, const DetectorNetwork &net, std::string *error) {
  if (!check_detector_network(net, error)) return false;
  const uint32_t classes = static_cast<uint32_t>(net.classes);
  std::vector<accel_sim_layer> layers;
  std::string type, member;
  switch (net.type) {
    case YoloType::kV5:
      for (uint32_t l = 0; l < 3; ++l) {
        // l gives path ids 1 to 3 and strides 8, 16 and 32. The channels hold three anchors of 5 +
        // classes values, so 24 for 3 classes.
        accel_sim_layer layer = detector_layer(l + 1, 8 << l, net, 3 * (5 + classes), kFmtV5, ACCEL_SIM_FILL_DETECT_YOLOV5);
        layer.params[2] = static_cast<int32_t>(l);  // row of the anchor table
        layers.push_back(layer);
      }
      type = "YOLOV5";
      member = yolo_member("yolov5", 3, net.classes);
      break;
    case YoloType::kV6:
      layers.push_back(detector_layer(1, 8, net, 4 + classes, kFmtV6, ACCEL_SIM_FILL_DETECT_YOLOV6));
      type = "YOLOV6";
      member = yolo_member("yolov6", 1, net.classes);
      break;
    case YoloType::kV3: {
      // Path id 9 and stride 32 have to agree with outlayer_path_list and the first anchors_scale
      // entry below.
      accel_sim_layer layer = detector_layer(9, 32, net, 3 * (5 + classes), kFmtV3, ACCEL_SIM_FILL_DETECT_YOLOV3);
      layer.params[3] = 81;  // the layer's first anchor: mask[0] = 3, biases 6 and 7
      layer.params[4] = 82;
      layers.push_back(layer);
      type = "YOLOV3";
      member = ", \"yolov3\": {\"class_num\": " + std::to_string(net.classes) +
               ", \"mask_group_num\": 3, \"bottom_num\": 1, \"nms_threshold\": 0.45, "
               "\"confindence_threshold\": 0.5, \"outlayer_path_list\": [9], "
               "\"biases\": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 0, 0, 0, 0, 0, 0], "
               "\"mask\": [3, 4, 5, 6, 7, 8, 0, 1, 2], \"anchors_scale\": [32, 16, 8]}";
      break;
    }
  }

  uint32_t workbuf = 0;
  for (const accel_sim_layer &l : layers) {
    // This product is 32 bits wide and relies on check_detector_network having bounded the sum for
    // the larger YOLOv5 layout. The next line rounds each layer up to a multiple of
    // ACCEL_SIM_LAYER_ALIGN.
    const uint32_t bytes = l.width * l.height * l.channel * l.batch * accel_sim_element_size(l.fmt);
    workbuf += (bytes + ACCEL_SIM_LAYER_ALIGN - 1) / ACCEL_SIM_LAYER_ALIGN * ACCEL_SIM_LAYER_ALIGN;
  }
  accel_sim_model_header header{};
  header.magic = ACCEL_SIM_MODEL_MAGIC;
  header.version = ACCEL_SIM_MODEL_VERSION;
  header.layer_count = static_cast<uint16_t>(layers.size());
  header.input_width = static_cast<uint32_t>(net.input_width);
  header.input_height = static_cast<uint32_t>(net.input_height);
  header.workbuf_size = workbuf;
  header.class_num = classes;
  std::vector<const void *> canned(layers.size(), nullptr);
  if (accel_sim_write_model(model_path.c_str(), &header, layers.data(), canned.data()) != 0) {
    *error = model_path + ": cannot write the model image";
    return false;
  }

  const std::string desc = "{\"input_width\": " + std::to_string(net.input_width) +
                           ", \"input_height\": " + std::to_string(net.input_height) +
                           ", \"version\": 2, \"quant\": 1, \"framework\": \"CAFFE\", \"type\": \"" + type + "\"" +
                           member + class_map_json(net) + "}\n";
  const std::string desc_path = model_path + ".dsc";
  FILE *f = fopen(desc_path.c_str(), "w");
  // The null test comes first, so fwrite runs only on an open file; a short write counts as a
  // failure.
  const bool written = f != nullptr && fwrite(desc.data(), 1, desc.size(), f) == desc.size();
  if (f != nullptr && fclose(f) != 0) return false;
  if (!written) {
    *error = desc_path + ": cannot write the descriptor";
    return false;
  }
  return true;
}

}  // namespace tools

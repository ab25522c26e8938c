/*
 * Packs an ONNX or Darknet detection network into a model image and writes the descriptor that
 * goes with it. write_cpu_network does this in one pass: it reads the files, settles the input
 * size, gathers anchors and masks, probes the network for the real shapes of its outputs, has
 * read_head check them, sorts the heads by stride and builds one layer per head. The helpers
 * before it parse the cfg or put shapes and lists into words. The checks come before the first
 * write, and a failure returns false with its reason in *error.
 */
#include "make_network/cpu_network.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace tools {

namespace {

// The standard YOLOv3 anchors (width, height in input pixels); the device's
// YOLOv5 decoder has the same nine built in.
constexpr int kStandardAnchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

// Reads in pieces of 64 KiB, so the size need not be known beforehand. An empty file is a failure
// too: on success there is at least one byte.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": cannot be read";
    return false;
  }
  bytes->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  // Has to be asked before fclose, which ends the stream; fread returns 0 at the end of the file
  // and on an error alike.
  const bool ok = ferror(f) == 0;
  fclose(f);
  if (!ok || bytes->empty()) *error = path + (ok ? ": is empty" : ": cannot be read");
  return ok && !bytes->empty();
}

// Sections of a Darknet cfg after [net], in order, with their text.
std::vector<std::pair<std::string, std::string>> cfg_sections(const std::vector<uint8_t> &cfg) {
  std::vector<std::pair<std::string, std::string>> sections;
  const std::string text(cfg.begin(), cfg.end());
  size_t at = 0;
  while ((at = text.find('[', at)) != std::string::npos) {
    const size_t close = text.find(']', at);
    if (close == std::string::npos) break;
    // The next section starts at a bracket that opens a line, so a bracket within a line does not
    // end this one. "[net]\nw=1\n[yolo]" gives "net" with the text "\nw=1\n", then "yolo" with an
    // empty text.
    const size_t next = text.find("\n[", close);
    sections.emplace_back(text.substr(at + 1, close - at - 1),
                          text.substr(close + 1, next == std::string::npos ? std::string::npos : next - close));
    at = next == std::string::npos ? text.size() : next + 1;
  }
  // Without [net] the index in the list is the place of the layer, counted from 0; the conv_ names
  // in write_cpu_network depend on that.
  if (!sections.empty() && sections.front().first == "net") sections.erase(sections.begin());
  return sections;
}

// The numbers of "KEY = 10,13, 16,30, ..." in a section; empty when absent.
std::vector<int> cfg_numbers(const std::string &section, const char *key) {
  std::vector<int> values;
  const size_t at = section.find(key);
  if (at == std::string::npos) return values;
  const size_t eq = section.find('=', at), end = section.find('\n', at);
  // The equals sign has to stand on the key's own line, or a key without a value would take the
  // numbers of a later line.
  if (eq == std::string::npos || (end != std::string::npos && eq > end)) return values;
  const char *p = section.c_str() + eq + 1;
  while (*p != '\0' && *p != '\n') {
    char *next = nullptr;
    const long v = strtol(p, &next, 10);
    // strtol leaves next at p when no number starts there, as at a comma. Stepping over one
    // character passes the separators, so "10,13, 16" gives 10, 13 and 16.
    if (next == p) {
      ++p;
      continue;
    }
    values.push_back(static_cast<int>(v));
    p = next;
  }
  return values;
}

// Gives a shape as text for the messages, for example "1 x 255 x 13 x 13".
std::string shape_text(const accel_sim_net_output &o) {
  std::string text;
  for (uint32_t d = 0; d < o.dims; ++d) text += (d ? " x " : "") + std::to_string(o.shape[d]);
  return text;
}

const char *type_name(YoloType type) { return type == YoloType::kV3 ? "YOLOv3" : type == YoloType::kV5 ? "YOLOv5" : "YOLOv6"; }

// What one head of the type looks like, for the messages.
std::string head_form(YoloType type) {
  switch (type) {
    case YoloType::kV5: return "1 x 3 x ROWS x COLS x (5 + classes), after its sigmoid";
    case YoloType::kV6: return "1 x ROWS x COLS x (4 + classes): l t r b in strides, then the class scores";
    case YoloType::kV3: return "1 x 3 (5 + classes) x ROWS x COLS, the raw convolution before the [yolo] layer";
  }
  return "";
}

// One detection head as read_head found it. output keeps the index from the probe, since the heads
// are sorted later and their names and masks are still looked up by the old order.
struct Head {
  size_t output = 0;  // index among the probed outputs
  uint32_t rows = 0, cols = 0, channel = 0;
  int stride = 0;
};

// Reads one output as a head of the type; false with what does not fit.
bool read_head(YoloType type, const accel_sim_net_output &o, size_t index, int width, int height, int *classes,
               Head *head, std::string *error) {
  const std::string which = "output " + std::to_string(index) + " (" + o.name + ") is " + shape_text(o);
  // The number of classes the shape implies. For 80 classes, YOLOv5 has a last dimension of 85 and
  // 85 - 5 = 80, YOLOv6 has 84 and 84 - 4 = 80, and YOLOv3 has 255 channels and 255 / 3 - 5 = 80.
  int per = 0;
  bool fits = o.dims >= 1 && o.shape[0] == 1;
  if (type == YoloType::kV5) {
    fits = fits && o.dims == 5 && o.shape[1] == 3;
    head->rows = o.shape[2], head->cols = o.shape[3], per = int(o.shape[4]) - 5;
  } else if (type == YoloType::kV6) {
    fits = fits && o.dims == 4;
    head->rows = o.shape[1], head->cols = o.shape[2], per = int(o.shape[3]) - 4;
  } else {
    fits = fits && o.dims == 4 && o.shape[1] % 3 == 0;
    head->rows = o.shape[2], head->cols = o.shape[3], per = int(o.shape[1] / 3) - 5;
  }
  // A dimension too small to hold the box values and one class makes per zero or negative and is
  // refused as well.
  if (!fits || per < 1) {
    *error = which + "; a " + type_name(type) + " head is " + head_form(type);
    return false;
  }
  // Zero means that the caller gave no number: the first head then sets it, and the heads after it
  // have to agree.
  if (*classes == 0) *classes = per;
  if (per != *classes) {
    *error = which + ": " + std::to_string(per) + " classes, not " + std::to_string(*classes);
    return false;
  }
  head->output = index;
  // The test avoids a division by zero; the stride of 0 then fails the check below.
  head->stride = head->cols == 0 ? 0 : width / int(head->cols);
  // Multiplying back catches a division with a remainder: 640 / 80 = 8 gives 640 again, while 640
  // / 90 = 7 gives only 630. The rows have to fit the same stride.
  if (head->stride * int(head->cols) != width || head->stride * int(head->rows) != height ||
      (head->stride != 8 && head->stride != 16 && head->stride != 32)) {
    *error = which + ": its " + std::to_string(head->rows) + " x " + std::to_string(head->cols) +
             " grid is no stride of 8, 16 or 32 over the " + std::to_string(width) + " x " + std::to_string(height) +
             " input";
    return false;
  }
  // The values per grid cell. With 80 classes that is 3 * 85 = 255 for YOLOv5 and 84 for YOLOv6; a
  // YOLOv3 output already has them in its second dimension.
  head->channel = type == YoloType::kV5 ? 3 * uint32_t(5 + per) : type == YoloType::kV6 ? uint32_t(4 + per) : o.shape[1];
  return true;
}

// The message for an export whose detections come out concatenated.
std::string concatenated_advice(YoloType type, const accel_sim_net_output &o) {
  return "the network has a single output (" + std::string(o.name) + ", " + shape_text(o) +
         "): the detections of all heads already decoded and concatenated. The device decodes each head itself: "
         "export the network with one output per detection head, " + head_form(type) +
         ", for the strides 8, 16 and 32 (in a YOLOv5 or YOLOv6 export, make the detection layer return its "
         "per-head tensors instead of their concatenation; or cut the graph at the heads' last nodes)";
}

int default_position(YoloType type, OutputFormat format) {
  // Room for the values each type's heads hold: scores and offsets in 0..1
  // (YOLOv5), distances of up to a grid in strides (YOLOv6), raw logits (YOLOv3).
  if (format == OutputFormat::kInt16) return type == YoloType::kV5 ? 14 : type == YoloType::kV6 ? 8 : 10;
  return type == YoloType::kV5 ? 6 : 3;
}

// Formats a JSON array, such as [1, 2, 3]; an empty vector gives [].
std::string int_list(const std::vector<int> &values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return "[" + text + "]";
}

}  // namespace

bool write_cpu_network(const std::string &model_path, const CpuNetwork &net, std::string *error) {
  // An empty ONNX path selects Darknet, which needs a cfg and a weights file. For ONNX, weights
  // stays empty and its size in the record is 0.
  const bool darknet = net.onnx.empty();
  std::vector<uint8_t> model, weights;
  if (!read_file(darknet ? net.cfg : net.onnx, &model, error)) return false;
  if (darknet && !read_file(net.weights, &weights, error)) return false;
  accel_sim_cpu_net record{};
  record.format = darknet ? ACCEL_SIM_NET_DARKNET : ACCEL_SIM_NET_ONNX;
  record.channel_order = net.bgr ? ACCEL_SIM_NET_BGR : ACCEL_SIM_NET_RGB;
  record.layout = net.interleaved ? ACCEL_SIM_NET_INTERLEAVED : ACCEL_SIM_NET_PLANAR;
  record.scale = net.scale;
  for (int c = 0; c < 3; ++c) record.mean[c] = net.mean[c];
  // Both sizes have to be in the record before the calls below: these get plain pointers to the
  // data, and the lengths only through the record.
  record.model_size = static_cast<uint32_t>(model.size());
  record.weights_size = static_cast<uint32_t>(weights.size());

  int width = net.input_width, height = net.input_height;
  // If either side is missing, both are taken from the network file.
  if (width == 0 || height == 0) {
    uint32_t w = 0, h = 0;
    if (accel_sim_cpu_net_input_size(&record, model.data(), &w, &h) != 0) {
      *error = "the network file fixes no input size: give it with --input";
      return false;
    }
    width = int(w), height = int(h);
  }
  // 32 is the coarsest stride, and a multiple of it is also one of 8 and 16, so the grids come out
  // whole: 416 gives 13, 26 and 52 cells.
  if (width < 32 || height < 32 || width % 32 != 0 || height % 32 != 0) {
    *error = "the input size " + std::to_string(width) + "x" + std::to_string(height) +
             " must be a multiple of 32 in both directions";
    return false;
  }

  // Darknet: the heads are the convolutions right before the [yolo] layers
  // (OpenCV names a cfg's layers by their place); the [yolo] layers
  // themselves give decoded boxes.
  std::vector<std::string> names;
  std::vector<std::vector<int>> cfg_masks;  // per output: the anchors its [yolo] layer takes
  std::vector<int> anchors = net.anchors;
  if (darknet) {
    const auto sections = cfg_sections(model);
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].first != "yolo") continue;
      // i == 0 is tested first, since i - 1 would wrap around there. For a [yolo] at place 82, the
      // section at 81 has to be convolutional and the name becomes "conv_81".
      if (i == 0 || sections[i - 1].first != "convolutional") {
        *error = net.cfg + ": the [yolo] layer " + std::to_string(i) + " does not follow a [convolutional] one";
        return false;
      }
      names.push_back("conv_" + std::to_string(i - 1));
      cfg_masks.push_back(cfg_numbers(sections[i].second, "mask"));
      if (cfg_masks.back().size() != 3) {
        *error = net.cfg + ": the [yolo] layer " + std::to_string(i) + " takes " +
                 std::to_string(cfg_masks.back().size()) + " anchors; the device's decoder takes 3 per head";
        return false;
      }
      // Anchors given by the caller win over the cfg. Otherwise each [yolo] layer replaces the
      // list, so the one of the last layer stands.
      if (net.anchors.empty()) anchors = cfg_numbers(sections[i].second, "anchors");
    }
    if (names.empty()) {
      *error = net.cfg + ": the network has no [yolo] layer";
      return false;
    }
  }
  // Reached with an empty list when neither the caller nor a cfg supplied anchors.
  if (anchors.empty()) anchors.assign(std::begin(kStandardAnchors), std::end(kStandardAnchors));
  // Refused rather than ignored, since the descriptor has no place for them with these types.
  // Giving exactly the standard nine passes.
  if (net.type != YoloType::kV3 && !net.anchors.empty() &&
      !std::equal(anchors.begin(), anchors.end(), std::begin(kStandardAnchors), std::end(kStandardAnchors))) {
    *error = "the device's YOLOv5 decoder has the standard anchors built in; other anchors cannot be given";
    return false;
  }
  if (net.type == YoloType::kV3 && (anchors.size() > 18 || anchors.size() % 2 != 0 || anchors.empty())) {
    *error = "YOLOv3 takes up to 9 anchors as width,height pairs, not " + std::to_string(anchors.size()) + " numbers";
    return false;
  }
  // Has to run before the resize below, while the size still tells how many anchors there are.
  // With 12 numbers there are 6 anchors, so a mask naming anchor 6 is refused, as 6 * 2 reaches
  // 12.
  for (const std::vector<int> &mask : cfg_masks) {
    for (int m : mask) {
      if (m < 0 || size_t(m) * 2 >= anchors.size()) {
        *error = net.cfg + ": a [yolo] mask names anchor " + std::to_string(m) + " of " +
                 std::to_string(anchors.size() / 2);
        return false;
      }
    }
  }
  // Fills up with zeros, so the descriptor's list has 18 numbers however many anchors there are.
  anchors.resize(18, 0);

  std::vector<const char *> name_ptrs;
  // The pointers refer to the strings in names, which must not change until the probe is done. For
  // ONNX the list stays empty.
  for (const std::string &n : names) name_ptrs.push_back(n.c_str());
  accel_sim_net_output outputs[8];
  char why[512];
  // There is room for 8 outputs although at most 3 are accepted, so that the message below can
  // tell how many the network has.
  const int count = accel_sim_probe_cpu_net(&record, model.data(), weights.data(), name_ptrs.data(),
                                            uint32_t(name_ptrs.size()), uint32_t(width), uint32_t(height), outputs,
                                            8, why, sizeof why);
  if (count < 0) {
    *error = why;
    return false;
  }
  // A single output with three dimensions gets advice of its own, because the general messages
  // below would not say how to export the network differently.
  if (count == 1 && outputs[0].dims == 3) {
    *error = concatenated_advice(net.type, outputs[0]);
    return false;
  }
  if (count < 1 || count > 3) {
    *error = "the network has " + std::to_string(count) + " outputs; a " + type_name(net.type) +
             " network has one to three heads, each " + head_form(net.type);
    return false;
  }
  // Starts with the caller's number, or 0 to let the first head decide; read_head passes it on
  // from head to head.
  int classes = net.classes;
  std::vector<Head> heads(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!read_head(net.type, outputs[i], size_t(i), width, height, &classes, &heads[size_t(i)], error)) return false;
  }
  if (classes > kMaxClasses) {
    *error = "the network scores " + std::to_string(classes) + " classes; the device's decoders take at most " +
             std::to_string(kMaxClasses);
    return false;
  }
  // The YOLOv3 decoder numbers its classes from 1.
  const int first = net.type == YoloType::kV3 ? 1 : 0;
  if (net.class_map.size() > size_t(kMaxClassMapPairs)) {
    *error = "a class map has at most " + std::to_string(kMaxClassMapPairs) + " pairs";
    return false;
  }
  for (const auto &[label, id] : net.class_map) {
    // With 80 classes, the labels 1 to 80 are accepted for YOLOv3 and 0 to 79 for the others.
    if (label < first || label >= first + classes || id < 0 || id > kMaxApplicationClassId) {
      *error = "the class map pair " + std::to_string(label) + ":" + std::to_string(id) + " is outside the " +
               std::to_string(classes) + " classes of the network (" + std::to_string(first) + " to " +
               std::to_string(first + classes - 1) + ") or the application class ids (0 to " +
               std::to_string(kMaxApplicationClassId) + ")";
      return false;
    }
  }
  // YOLOv5 and YOLOv6 layers come finest first (the decoders' stride table);
  // YOLOv3 takes them coarsest first, as its anchors_scale says.
  std::sort(heads.begin(), heads.end(), [&](const Head &a, const Head &b) {
    return net.type == YoloType::kV3 ? a.stride > b.stride : a.stride < b.stride;
  });
  for (size_t i = 0; i < heads.size(); ++i) {
    // Gives 32, 16, 8 for YOLOv3 and 8, 16, 32 for the others, so the strides must begin at the
    // first value and leave no hole. Two YOLOv5 heads of 8 and 32 fail at i = 1, where 16 is
    // wanted.
    const int want = net.type == YoloType::kV3 ? 32 >> i : 8 << i;
    if (heads[i].stride != want || (i > 0 && heads[i].stride == heads[i - 1].stride)) {
      std::string strides;
      for (const Head &h : heads) strides += (strides.empty() ? "" : ", ") + std::to_string(h.stride);
      *error = std::string("the heads have the strides ") + strides + "; a " + type_name(net.type) + " network of " +
               std::to_string(heads.size()) + " heads has " +
               (net.type == YoloType::kV3 ? "the first of 32, 16, 8" : "the first of 8, 16, 32");
      return false;
    }
  }

  // -1000 stands for a position that was not given; zero cannot, as it may be asked for.
  const int position = net.position == -1000 ? default_position(net.type, net.format) : net.position;
  const uint32_t element = net.format == OutputFormat::kInt16 ? 0x110u : 0x108u;
  std::vector<accel_sim_layer> layers;
  std::vector<const char *> layer_names;
  std::vector<int> path_ids, strides, mask;
  for (size_t i = 0; i < heads.size(); ++i) {
    accel_sim_layer l{};
    // Path ids count from 1 in the sorted order, and the descriptor lists the same ids, which ties
    // its entries to the layers of the image.
    l.path_id = uint32_t(i + 1);
    l.width = heads[i].cols;
    l.height = heads[i].rows;
    l.channel = heads[i].channel;
    l.batch = 1;
    // The element goes into the upper half and the position into the lowest byte: 16-bit output
    // with position 14 gives 0x0110000E. The mask keeps the sign bits of a negative position out
    // of the other fields.
    l.fmt = element << 16 | (uint32_t(position) & 0xFFu);
    l.fill = ACCEL_SIM_FILL_CPU_NET;
    l.params[0] = int32_t(i);
    layers.push_back(l);
    // Looked up through Head::output, because sorting has moved the heads away from the order of
    // the probe.
    layer_names.push_back(outputs[heads[i].output].name);
    path_ids.push_back(int(l.path_id));
    strides.push_back(heads[i].stride);
    if (!cfg_masks.empty()) {
      // The masks were collected in the order of the names given to the probe, so the index from
      // before the sort selects the right one; i could pick another head's anchors.
      const std::vector<int> &m = cfg_masks[heads[i].output];
      mask.insert(mask.end(), m.begin(), m.end());
    } else {
      // The standard anchors of a stride: 8 takes 0-2, 16 takes 3-5, 32 takes 6-8.
      const int first = heads[i].stride == 8 ? 0 : heads[i].stride == 16 ? 3 : 6;
      // A head of stride 16 adds 3, 4, 5. After the loop strides and mask are filled with zeros to
      // 3 and 9 entries, while path_ids keeps one entry per head.
      for (int a = 0; a < 3; ++a) mask.push_back(first + a);
    }
  }
  while (strides.size() < 3) strides.push_back(0);
  while (mask.size() < 9) mask.push_back(0);

  const accel_sim_model_header header = model_header(layers, width, height, classes);
  if (accel_sim_write_cpu_net_model(model_path.c_str(), &header, layers.data(), &record, model.data(),
                                    weights.empty() ? nullptr : weights.data(), layer_names.data(),
                                    uint32_t(layer_names.size())) != 0) {
    *error = model_path + ": cannot write the model image";
    return false;
  }
  std::string type, member;
  const int bottom = int(heads.size());
  if (net.type == YoloType::kV3) {
    // Two heads with the standard anchors give the strides [32, 16, 0] and the mask [6, 7, 8, 3,
    // 4, 5, 0, 0, 0]; bottom_num says how many of the groups count. The member begins with a comma
    // because it continues an object already begun.
    type = "YOLOV3";
    member = ", \"yolov3\": {\"class_num\": " + std::to_string(classes) + ", \"mask_group_num\": 3, \"bottom_num\": " +
             std::to_string(bottom) + ", \"nms_threshold\": 0.45, \"confindence_threshold\": 0.5, " +
             "\"outlayer_path_list\": " + int_list(path_ids) + ", \"biases\": " + int_list(anchors) +
             ", \"mask\": " + int_list(mask) + ", \"anchors_scale\": " + int_list(strides) + "}";
  } else {
    type = net.type == YoloType::kV5 ? "YOLOV5" : "YOLOV6";
    member = yolo_member(net.type == YoloType::kV5 ? "yolov5" : "yolov6", bottom, classes);
  }
  // Written after the image, so a failure here leaves the image on disk without a new descriptor.
  return write_descriptor(model_path, width, height, type, member + class_map_json(net.class_map), error);
}

}  // namespace tools

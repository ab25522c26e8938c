// CPU networks: a real network (ONNX, or Darknet cfg + weights) run by
// OpenCV's dnn module in place of the accelerator. OpenCV reports its faults
// by exception, so this file is built with exceptions and lets none out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "accel_sim_onnx_input.h"
#include "accel_sim_payload.h"

namespace accel_sim {

class CpuNet {
 public:
  cv::dnn::Net net;
  std::vector<cv::String> names;  // the outputs, in the order params[0] counts them
  cv::Mat blob;                   // the input tensor, reused by every run
  std::vector<cv::Mat> outputs;
};

namespace {

std::string shape_text(const cv::Mat &m) {
  std::string text;
  for (int d = 0; d < m.dims; ++d) text += (d ? " x " : "") + std::to_string(m.size[d]);
  return text;
}

// OpenCV's messages span several lines; one line says it on standard error.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The [net] width and height of a Darknet cfg; -1 when absent.
void darknet_input(const std::vector<uint8_t> &cfg, int *width, int *height) {
  *width = *height = -1;
  const std::string text(cfg.begin(), cfg.end());
  const size_t net = text.find("[net]");
  if (net == std::string::npos) return;
  const size_t end = text.find('[', net + 5);
  const std::string section = text.substr(net, end == std::string::npos ? std::string::npos : end - net);
  auto value = [&](const char *key) {
    for (size_t at = section.find(key); at != std::string::npos; at = section.find(key, at + 1)) {
      if (at > 0 && section[at - 1] != '\n') continue;
      size_t p = at + strlen(key);
      while (p < section.size() && section[p] == ' ') ++p;
      if (p < section.size() && section[p] == '=') return atoi(section.c_str() + p + 1);
    }
    return -1;
  };
  *width = value("width");
  *height = value("height");
}

// OpenCV reads a Darknet weights file without telling a short or a long one:
// its values must be exactly the parameters of the cfg's layers, after the
// header (major, minor, revision, then the images seen: 64 bits from 0.2 on).
bool weights_fit(const std::vector<uint8_t> &weights, const cv::dnn::Net &net, std::string *error) {
  int32_t version[2] = {0, 0};
  if (weights.size() >= sizeof version) memcpy(version, weights.data(), sizeof version);
  const size_t header = version[0] * 10 + version[1] >= 2 ? 20 : 16;
  size_t values = 0;
  for (const cv::String &name : net.getLayerNames()) {
    const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(name);
    if (layer->type == "Region") continue;  // its anchors come from the cfg
    for (const cv::Mat &blob : layer->blobs) values += blob.total();
  }
  if (weights.size() != header + 4 * values) {
    *error = "the network cannot be read: the weights hold " + std::to_string(weights.size()) +
             " bytes, the cfg's layers take " + std::to_string(header + 4 * values);
    return false;
  }
  return true;
}

bool read_network(const CpuNetFiles &files, cv::dnn::Net *net, std::string *error) {
  try {
    if (files.record.format == ACCEL_SIM_NET_ONNX) {
      *net = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(files.model.data()), files.model.size());
    } else {
      *net = cv::dnn::readNetFromDarknet(reinterpret_cast<const char *>(files.model.data()), files.model.size(),
                                         reinterpret_cast<const char *>(files.weights.data()), files.weights.size());
    }
  } catch (const cv::Exception &e) {
    *error = "the network cannot be read: " + one_line(e.err);
    return false;
  } catch (const std::exception &e) {
    *error = std::string("the network cannot be read: ") + e.what();
    return false;
  }
  if (net->empty()) {
    *error = "the network cannot be read: it has no layers";
    return false;
  }
  if (files.record.format == ACCEL_SIM_NET_DARKNET && !weights_fit(files.weights, *net, error)) return false;
  net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return true;
}

// The input size and channels the file fixes; -1 where it leaves them open.
// False when the file cannot say (a damaged ONNX file).
bool fixed_input(const CpuNetFiles &files, int *width, int *height, int *channels = nullptr) {
  int w = -1, h = -1, c = -1;
  if (files.record.format == ACCEL_SIM_NET_ONNX) {
    std::vector<int64_t> dims;
    if (!onnx_first_input_dims(files.model.data(), files.model.size(), &dims)) return false;
    if (dims.size() == 4) {
      const bool planar = files.record.layout == ACCEL_SIM_NET_PLANAR;
      c = static_cast<int>(planar ? dims[1] : dims[3]);
      h = static_cast<int>(planar ? dims[2] : dims[1]);
      w = static_cast<int>(planar ? dims[3] : dims[2]);
    } else {
      c = -2;  // no image tensor
    }
  } else {
    darknet_input(files.model, &w, &h);
  }
  *width = w;
  *height = h;
  if (channels != nullptr) *channels = c;
  return true;
}

// The input the file fixes must be the image's: W x H, three channels.
bool check_input(const CpuNetFiles &files, uint32_t width, uint32_t height, std::string *error) {
  int w = -1, h = -1, c = -1;
  if (!fixed_input(files, &w, &h, &c)) {
    *error = "the ONNX file is damaged or has no input";
    return false;
  }
  if (c < -1) {
    *error = "the network's input is not a 4-dimensional image tensor";
    return false;
  }
  // A dimension the file leaves open (-1) takes the image's.
  if ((w >= 0 && uint32_t(w) != width) || (h >= 0 && uint32_t(h) != height) || (c >= 0 && c != 3)) {
    *error = "the network's input is " + std::to_string(w) + " x " + std::to_string(h) + " with " + std::to_string(c) +
             " channels, the image declares " + std::to_string(width) + " x " + std::to_string(height) + " with 3";
    return false;
  }
  return true;
}

// Each CPU-network layer must be exactly the elements of its output, with
// the layer's grid (height, then width) as two neighbouring dimensions.
bool check_outputs(const Model &model, const CpuNet &cpu, std::string *error) {
  size_t used = 0;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const accel_sim_layer &l = model.layers[i];
    if (l.fill != ACCEL_SIM_FILL_CPU_NET) continue;
    ++used;
    const size_t at = static_cast<size_t>(l.params[0]);
    const std::string which = "layer " + std::to_string(i) + " (path " + std::to_string(l.path_id) + ")";
    if (at >= cpu.outputs.size()) {
      *error = which + " takes output " + std::to_string(at) + ", the network has " +
               std::to_string(cpu.outputs.size());
      return false;
    }
    const cv::Mat &m = cpu.outputs[at];
    const uint64_t want = uint64_t{l.width} * l.height * l.channel * l.batch;
    bool grid = l.width * l.height <= 1;
    for (int d = 0; d + 1 < m.dims && !grid; ++d)
      grid = uint32_t(m.size[d]) == l.height && uint32_t(m.size[d + 1]) == l.width;
    if (m.depth() != CV_32F || m.total() != want || !grid) {
      *error = which + " holds " + std::to_string(l.batch) + " x " + std::to_string(l.channel) + " x " +
               std::to_string(l.height) + " x " + std::to_string(l.width) + " elements; output " + std::to_string(at) +
               " (" + cpu.names[at] + ") is " + shape_text(m);
      return false;
    }
  }
  if (used != cpu.outputs.size()) {
    *error = "the network has " + std::to_string(cpu.outputs.size()) + " outputs, the image declares " +
             std::to_string(used) + " layers for them";
    return false;
  }
  return true;
}

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// NV12 (rows line_ofs apart, chroma after the rows of an even height) to the
// network's input tensor.
void fill_blob(const accel_sim_cpu_net &r, const VENDOR_AI_BUF &input, const uint8_t *nv12, cv::Mat *blob) {
  const uint32_t w = input.width, h = input.height, stride = input.line_ofs;
  const uint8_t *uv_plane = nv12 + size_t{stride} * ((h + 1) & ~1u);
  float *out = blob->ptr<float>();
  const size_t plane = size_t{w} * h;
  const bool bgr = r.channel_order == ACCEL_SIM_NET_BGR, planar = r.layout == ACCEL_SIM_NET_PLANAR;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t *luma = nv12 + size_t{y} * stride;
    const uint8_t *uv = uv_plane + size_t{y / 2} * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const int c = luma[x] - 16, d = uv[x & ~1u] - 128, e = uv[(x & ~1u) + 1] - 128;
      uint8_t rgb[3] = {clamp_byte((298 * c + 409 * e + 128) >> 8),
                        clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8),
                        clamp_byte((298 * c + 516 * d + 128) >> 8)};
      if (bgr) std::swap(rgb[0], rgb[2]);
      const size_t at = size_t{y} * w + x;
      for (int k = 0; k < 3; ++k) {
        const float v = (float(rgb[k]) - r.mean[k]) * r.scale;
        out[planar ? k * plane + at : at * 3 + k] = v;
      }
    }
  }
}

bool forward(CpuNet *cpu, std::string *error) {
  try {
    cpu->net.setInput(cpu->blob);
    cpu->net.forward(cpu->outputs, cpu->names);
  } catch (const cv::Exception &e) {
    *error = "the network does not run: " + one_line(e.err);
    return false;
  } catch (const std::exception &e) {
    *error = std::string("the network does not run: ") + e.what();
    return false;
  }
  return true;
}

// Reads the network for a width x height input, finds its outputs and runs
// it once on a blank input, which tells the outputs' shapes.
std::shared_ptr<CpuNet> load(const CpuNetFiles &files, uint32_t width, uint32_t height, std::string *error) {
  // OpenCV logs every failure itself, over several lines; the simulator's
  // one line says what it refused and why.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (width == 0 || height == 0) {
    *error = "a CPU network needs the image's input size";
    return nullptr;
  }
  // The NV12 input of an odd size would put its chroma beyond the bytes the
  // input record is checked for.
  if (width % 2 != 0 || height % 2 != 0) {
    *error = "a CPU network's input must be of even width and height, not " + std::to_string(width) + " x " +
             std::to_string(height);
    return nullptr;
  }
  if (!check_input(files, width, height, error)) return nullptr;
  auto cpu = std::make_shared<CpuNet>();
  if (!read_network(files, &cpu->net, error)) return nullptr;
  try {
    cpu->names = files.names.empty() ? cpu->net.getUnconnectedOutLayersNames()
                                    : std::vector<cv::String>(files.names.begin(), files.names.end());
    for (const cv::String &name : cpu->names) {
      if (cpu->net.getLayerId(name) < 0) {
        *error = "the network has no output named \"" + name + "\"";
        return nullptr;
      }
    }
    const bool planar = files.record.layout == ACCEL_SIM_NET_PLANAR;
    const int planar_shape[] = {1, 3, int(height), int(width)}, interleaved_shape[] = {1, int(height), int(width), 3};
    cpu->blob.create(4, planar ? planar_shape : interleaved_shape, CV_32F);
    cpu->blob.setTo(0);
  } catch (const cv::Exception &e) {
    *error = "the network cannot be prepared: " + one_line(e.err);
    return nullptr;
  }
  if (!forward(cpu.get(), error)) return nullptr;
  return cpu;
}

CpuNetFiles files_of(const accel_sim_cpu_net *net, const void *model, const void *weights, const char *const *names,
                   uint32_t name_count) {
  CpuNetFiles files;
  files.record = *net;
  const auto *m = static_cast<const uint8_t *>(model);
  files.model.assign(m, m + net->model_size);
  if (weights != nullptr) {
    const auto *w = static_cast<const uint8_t *>(weights);
    files.weights.assign(w, w + net->weights_size);
  }
  for (uint32_t i = 0; i < name_count; ++i) files.names.emplace_back(names[i]);
  return files;
}

}  // namespace

bool cpu_net_open(Model *model, std::string *error) {
  std::shared_ptr<CpuNet> cpu = load(model->cpu, model->header.input_width, model->header.input_height, error);
  if (cpu == nullptr || !check_outputs(*model, *cpu, error)) return false;
  model->cpu_net = std::move(cpu);
  return true;
}

bool cpu_net_run(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *nv12, uint8_t *work,
                 std::string *error) {
  CpuNet &cpu = *model.cpu_net;
  // Rows line_ofs apart, the chroma after an even number of them: all of it
  // must lie inside the bytes the record was checked for.
  const uint64_t spans = uint64_t{input.line_ofs} * ((input.height + 1) & ~1u) / 2 * 3;
  if (spans > input.size) {
    *error = "the input's rows of " + std::to_string(input.line_ofs) + " bytes need " + std::to_string(spans) +
             " bytes, the record holds " + std::to_string(input.size);
    return false;
  }
  fill_blob(model.cpu.record, input, nv12, &cpu.blob);
  if (!forward(&cpu, error)) return false;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const accel_sim_layer &l = model.layers[i];
    if (l.fill != ACCEL_SIM_FILL_CPU_NET) continue;
    const cv::Mat &m = cpu.outputs[static_cast<size_t>(l.params[0])];
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    const float *v = dense.ptr<float>();
    uint8_t *out = work + model.offsets[i];
    store_fixed_all(out, l.fmt, v, dense.total());
  }
  return true;
}

}  // namespace accel_sim

extern "C" {

int accel_sim_has_cpu_net(void) { return 1; }

int accel_sim_cpu_net_input_size(const accel_sim_cpu_net *net, const void *model, uint32_t *width,
                                 uint32_t *height) {
  if (net == nullptr || model == nullptr || width == nullptr || height == nullptr) return -1;
  const accel_sim::CpuNetFiles files = accel_sim::files_of(net, model, nullptr, nullptr, 0);
  int w = -1, h = -1;
  if (!accel_sim::fixed_input(files, &w, &h) || w <= 0 || h <= 0) return -1;
  *width = uint32_t(w);
  *height = uint32_t(h);
  return 0;
}

int accel_sim_probe_cpu_net(const accel_sim_cpu_net *net, const void *model, const void *weights,
                            const char *const *names, uint32_t name_count, uint32_t width, uint32_t height,
                            accel_sim_net_output *outputs, uint32_t max, char *error, size_t error_size) {
  std::string why = "no network";
  std::shared_ptr<accel_sim::CpuNet> cpu;
  if (net != nullptr && model != nullptr)
    cpu = accel_sim::load(accel_sim::files_of(net, model, weights, names, name_count), width, height, &why);
  if (cpu == nullptr) {
    if (error != nullptr && error_size > 0) snprintf(error, error_size, "%s", why.c_str());
    return -1;
  }
  for (size_t i = 0; i < cpu->outputs.size() && i < max; ++i) {
    accel_sim_net_output &o = outputs[i];
    o = accel_sim_net_output{};
    snprintf(o.name, sizeof o.name, "%s", cpu->names[i].c_str());
    const cv::Mat &m = cpu->outputs[i];
    o.dims = uint32_t(std::min(m.dims, 8));
    for (uint32_t d = 0; d < o.dims; ++d) o.shape[d] = uint32_t(m.size[int(d)]);
  }
  return int(cpu->outputs.size());
}

}  // extern "C"

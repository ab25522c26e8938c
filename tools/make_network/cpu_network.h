// Model images of real networks for the simulator's CPU networks: an ONNX
// export or a Darknet cfg + weights, checked against the YOLO layout the
// device's decoders read, written with its descriptor.
#ifndef TOOLS_MAKE_NETWORK_CPU_NETWORK_H
#define TOOLS_MAKE_NETWORK_CPU_NETWORK_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "make_network/network_files.h"

namespace tools {

enum class OutputFormat { kInt16, kInt8 };

struct CpuNetwork {
  YoloType type = YoloType::kV5;
  std::string onnx;              // an ONNX file, or
  std::string cfg, weights;      // a Darknet pair
  int input_width = 0;           // 0: the size the file fixes
  int input_height = 0;
  int classes = 0;               // 0: what the outputs hold
  std::vector<std::pair<int, int>> class_map;
  std::vector<int> anchors;      // YOLOv3: 9 width,height pairs; empty: the cfg's or the standard ones
  bool bgr = false;              // the network takes blue first
  bool interleaved = false;      // ONNX input 1 x H x W x 3 rather than 1 x 3 x H x W
  float scale = 1.0f / 255.0f;   // input value = (pixel - mean) * scale
  float mean[3] = {0, 0, 0};
  OutputFormat format = OutputFormat::kInt16;
  int position = -1000;          // fixed-point position; -1000: the type's default
};

// Reads the network, checks its outputs against the YOLO layout of its type
// and writes `model_path` and its descriptor. False with what does not fit.
bool write_cpu_network(const std::string &model_path, const CpuNetwork &net, std::string *error);

}  // namespace tools

#endif  // TOOLS_MAKE_NETWORK_CPU_NETWORK_H

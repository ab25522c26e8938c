// Network files for the accelerator simulator: a model image and its JSON
// descriptor (model path + ".dsc"), as the engine loads them from /config.
#ifndef TOOLS_MAKE_NETWORK_NETWORK_FILES_H
#define TOOLS_MAKE_NETWORK_NETWORK_FILES_H

#include <string>
#include <utility>
#include <vector>

namespace tools {

enum class YoloType { kV3, kV5, kV6 };

struct DetectorNetwork {
  YoloType type = YoloType::kV5;
  int input_width = 512;   // a multiple of 32
  int input_height = 288;  // a multiple of 32
  int classes = 3;
  // Network class -> application class id; empty: the built-in table applies.
  std::vector<std::pair<int, int>> class_map;
  int luma_threshold = 200;  // what the simulated detector counts as bright
  // Every output element a constant instead of the detector: the cost of a
  // forward is then the library's alone (benchmarks).
  bool constant_output = false;
};

// Limits of what the engine and the simulator can hold: the descriptor keeps
// the input size in 16 bits and application class ids from 0 to 12, a class
// map has 1 to 13 pairs, and the work buffer's size is a 32-bit word.
constexpr int kMaxInputSide = 65504;  // the largest multiple of 32 in 16 bits
constexpr int kMaxClasses = 80;
constexpr int kMaxClassMapPairs = 13;
constexpr int kMaxApplicationClassId = 12;

// True when the network can be written as it is; false with the reason.
bool check_detector_network(const DetectorNetwork &net, std::string *error);

// Writes `model_path` and `model_path` + ".dsc" after check_detector_network.
// False with a reason on failure.
bool write_detector_network(const std::string &model_path, const DetectorNetwork &net, std::string *error);

// "yolov5" -> kV5 etc.; false for an unknown name.
bool parse_yolo_type(const std::string &name, YoloType *type);

}  // namespace tools

#endif  // TOOLS_MAKE_NETWORK_NETWORK_FILES_H

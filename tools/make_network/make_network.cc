// Writes a detection network for the accelerator simulator: a model image and
// its descriptor beside it (model path + ".dsc"). By default the simulator's
// synthetic detector fills the outputs; with --onnx or --darknet a real
// network runs on the CPU in its place.
//
// usage: zva-make-network --out MODEL [--type yolov3|yolov5|yolov6]
//                         [--input WxH] [--classes N] [--class-map L:ID,...]
//                         [--threshold LUMA] [--constant]
//        zva-make-network --out MODEL (--onnx FILE | --darknet CFG WEIGHTS)
//                         [--type ...] [--input WxH] [--classes N]
//                         [--class-map L:ID,...] [--anchors W,H,...] [--bgr]
//                         [--scale S] [--mean R,G,B] [--format int16|int8]
//                         [--position N]
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "make_network/cpu_network.h"
#include "make_network/network_files.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: zva-make-network --out MODEL [--type yolov3|yolov5|yolov6] [--input WxH] [--classes N]\n"
          "                        [--class-map LABEL:ID,...] [--threshold LUMA] [--constant]\n"
          "       zva-make-network --out MODEL (--onnx FILE | --darknet CFG WEIGHTS) [--type yolov3|yolov5|yolov6]\n"
          "                        [--input WxH] [--classes N] [--class-map LABEL:ID,...] [--anchors W,H,...]\n"
          "                        [--bgr] [--scale S] [--mean R,G,B] [--format int16|int8] [--position N]\n");
  return 2;
}

bool parse_class_map(const std::string &text, std::vector<std::pair<int, int>> *map) {
  size_t pos = 0;
  while (pos < text.size()) {
    int label = 0, id = 0, used = 0;
    if (sscanf(text.c_str() + pos, "%d:%d%n", &label, &id, &used) != 2) return false;
    map->emplace_back(label, id);
    pos += static_cast<size_t>(used);
    if (pos < text.size() && text[pos++] != ',') return false;
  }
  return !map->empty();
}

// "10,13,16,30" -> numbers; false unless the whole text is numbers and commas.
template <typename T>
bool parse_list(const std::string &text, std::vector<T> *out) {
  out->clear();
  const char *p = text.c_str();
  while (*p != '\0') {
    char *end = nullptr;
    const double v = strtod(p, &end);
    if (end == p) return false;
    out->push_back(static_cast<T>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char **argv) {
  tools::DetectorNetwork net;
  tools::CpuNetwork cpu;
  std::string out;
  bool type_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--constant") {
      net.constant_output = true;
      continue;
    }
    if (a == "--bgr") {
      cpu.bgr = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    std::vector<float> mean;
    if (a == "--out") out = v;
    else if (a == "--type" && tools::parse_yolo_type(v, &net.type)) type_given = true;
    else if (a == "--input" && sscanf(v.c_str(), "%dx%d", &net.input_width, &net.input_height) == 2) {
      cpu.input_width = net.input_width;
      cpu.input_height = net.input_height;
    } else if (a == "--classes") net.classes = cpu.classes = atoi(v.c_str());
    else if (a == "--class-map" && parse_class_map(v, &net.class_map)) cpu.class_map = net.class_map;
    else if (a == "--threshold") net.luma_threshold = atoi(v.c_str());
    else if (a == "--onnx") cpu.onnx = v;
    else if (a == "--darknet" && i + 1 < argc) {
      cpu.cfg = v;
      cpu.weights = argv[++i];
    } else if (a == "--anchors" && parse_list(v, &cpu.anchors)) continue;
    else if (a == "--scale") cpu.scale = strtof(v.c_str(), nullptr);
    else if (a == "--mean" && parse_list(v, &mean) && mean.size() == 3) std::copy(mean.begin(), mean.end(), cpu.mean);
    else if (a == "--format" && (v == "int16" || v == "int8"))
      cpu.format = v == "int16" ? tools::OutputFormat::kInt16 : tools::OutputFormat::kInt8;
    else if (a == "--position") cpu.position = atoi(v.c_str());
    else return usage();
  }
  const bool real = !cpu.onnx.empty() || !cpu.cfg.empty();
  if (out.empty() || (!cpu.onnx.empty() && !cpu.cfg.empty())) return usage();
  std::string error;
  if (real) {
    // A Darknet network is a YOLOv3 one unless told otherwise.
    cpu.type = type_given ? net.type : cpu.cfg.empty() ? tools::YoloType::kV5 : tools::YoloType::kV3;
    if (!tools::write_cpu_network(out, cpu, &error)) {
      fprintf(stderr, "zva-make-network: %s\n", error.c_str());
      return 1;
    }
  } else if (!tools::write_detector_network(out, net, &error)) {
    fprintf(stderr, "zva-make-network: %s\n", error.c_str());
    return 1;
  }
  printf("wrote %s and %s.dsc\n", out.c_str(), out.c_str());
  return 0;
}

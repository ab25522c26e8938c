// Writes a simulated detection network: a model image for the accelerator
// simulator and its descriptor beside it (model path + ".dsc").
//
// usage: zva-make-network --out MODEL [--type yolov3|yolov5|yolov6]
//                         [--input WxH] [--classes N] [--class-map L:ID,...]
//                         [--threshold LUMA] [--constant]
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "make_network/network_files.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: zva-make-network --out MODEL [--type yolov3|yolov5|yolov6] [--input WxH] [--classes N]\n"
          "                        [--class-map LABEL:ID,...] [--threshold LUMA] [--constant]\n");
  return 2;
}

bool parse_class_map(const std::string &text, tools::DetectorNetwork *net) {
  size_t pos = 0;
  while (pos < text.size()) {
    int label = 0, id = 0, used = 0;
    if (sscanf(text.c_str() + pos, "%d:%d%n", &label, &id, &used) != 2) return false;
    net->class_map.emplace_back(label, id);
    pos += static_cast<size_t>(used);
    if (pos < text.size() && text[pos++] != ',') return false;
  }
  return !net->class_map.empty();
}

}  // namespace

int main(int argc, char **argv) {
  tools::DetectorNetwork net;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--constant") {
      net.constant_output = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--out") out = v;
    else if (a == "--type" && tools::parse_yolo_type(v, &net.type)) continue;
    else if (a == "--input" && sscanf(v.c_str(), "%dx%d", &net.input_width, &net.input_height) == 2) continue;
    else if (a == "--classes") net.classes = atoi(v.c_str());
    else if (a == "--class-map" && parse_class_map(v, &net)) continue;
    else if (a == "--threshold") net.luma_threshold = atoi(v.c_str());
    else return usage();
  }
  if (out.empty()) return usage();
  std::string error;
  if (!tools::write_detector_network(out, net, &error)) {
    fprintf(stderr, "zva-make-network: %s\n", error.c_str());
    return 1;
  }
  printf("wrote %s and %s.dsc\n", out.c_str(), out.c_str());
  return 0;
}

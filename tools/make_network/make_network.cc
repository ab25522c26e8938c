// zva-make-network: writes a simulated detection network, a model image for
// the accelerator simulator and its descriptor beside it (MODEL.dsc).
#include <stdio.h>

#include <string>
#include <vector>

#include "common/options.h"
#include "make_network/network_files.h"

namespace {

constexpr tools::ProgramInfo kProgram = {
    "zva-make-network",
    "--out MODEL [OPTION]...",
    "Write a simulated object-detection network for the accelerator simulator.",
    "Writes MODEL, a model image whose output layers are filled by the simulator's synthetic\n"
    "detector (it finds regions of the input whose luma reaches --threshold and writes them in\n"
    "the layout of the YOLO type), and MODEL.dsc, the JSON descriptor the engine reads with it.\n"
    "Copied to /config/obj_detection.bin of a device, or given to zva-detect --model, it is\n"
    "network 2 (object detection).\n"
    "\n"
    "The class map gives, for each class the network reports (LABEL, from 0 to N-1), the\n"
    "application class id (ID, from 0 to 12) that the engine hands on; without one the\n"
    "engine's built-in table applies.",
    "Exit status:\n"
    "  0   both files were written\n"
    "  1   a file could not be written\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ zva-make-network --out net.bin --type yolov5 --input 512x288 --classes 3 --class-map 0:1,1:2,2:5",
    nullptr,  // it writes files for the engine but runs none of the project's libraries
};

// "0:1,1:2,2:5" -> pairs; the limits are checked with the rest of the network.
bool parse_class_map(const char *text, tools::DetectorNetwork *net, std::string *why) {
  net->class_map.clear();
  const std::string all = text;
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(start, end - start);
    const size_t colon = pair.find(':');
    long long label = 0, id = 0;
    if (colon == std::string::npos ||
        !tools::parse_integer(pair.substr(0, colon).c_str(), 0, tools::kMaxClasses - 1, &label) ||
        !tools::parse_integer(pair.substr(colon + 1).c_str(), 0, tools::kMaxApplicationClassId, &id)) {
      *why = "not a list of LABEL:ID pairs (LABEL from 0 to " + std::to_string(tools::kMaxClasses - 1) +
             ", ID from 0 to " + std::to_string(tools::kMaxApplicationClassId) + ") separated by commas";
      return false;
    }
    net->class_map.emplace_back(static_cast<int>(label), static_cast<int>(id));
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  tools::DetectorNetwork net;
  std::string out;
  std::vector<std::string> operands;
  tools::OptionParser parser(kProgram);
  parser.text("out", 'o', "MODEL", "the model image to write (and MODEL.dsc beside it)", &out)
      .value("type", 0, "TYPE", "yolov3, yolov5 (default) or yolov6",
             [&net](const char *text, std::string *why) {
               if (tools::parse_yolo_type(text, &net.type)) return true;
               *why = "not yolov3, yolov5 or yolov6";
               return false;
             })
      .size("input", 0, "WxH", "the network's input size, multiples of 32 (default 512x288)", 32,
            tools::kMaxInputSide, &net.input_width, &net.input_height)
      .integer("classes", 0, "N", "the number of classes the network tells apart (default 3)", 1, tools::kMaxClasses,
               &net.classes)
      .value("class-map", 0, "LABEL:ID,...", "map network classes to application class ids",
             [&net](const char *text, std::string *why) { return parse_class_map(text, &net, why); })
      .integer("threshold", 0, "LUMA", "the luma (0 to 255) the detector counts as bright (default 200)", 0, 255,
               &net.luma_threshold)
      .flag("constant", 0, "fill every output with a constant instead (for benchmarks)", &net.constant_output);
  const int status = parser.parse(argc, argv, &operands);
  if (status != tools::OptionParser::kRun) return status;
  if (out.empty()) return parser.fail("--out MODEL is needed");
  if (!operands.empty()) return parser.fail("unexpected argument " + operands[0]);
  std::string error;
  if (!tools::check_detector_network(net, &error)) return parser.fail(error);
  if (!tools::write_detector_network(out, net, &error)) {
    fprintf(stderr, "zva-make-network: %s\n", error.c_str());
    return 1;
  }
  printf("wrote %s and %s.dsc\n", out.c_str(), out.c_str());
  return 0;
}

// zva-make-network: writes a detection network for the accelerator simulator,
// a model image and its descriptor beside it (MODEL.dsc): the simulator's
// synthetic detector, or a real network (ONNX, Darknet) run on the CPU.
#include <stdio.h>

#include <string>
#include <vector>

#include "common/options.h"
#include "make_network/cpu_network.h"
#include "make_network/network_files.h"

namespace {

// The text repeats by hand what code elsewhere decides: main's return values, its rules on which
// options go together, and the ID range parse_class_map takes from kMaxApplicationClassId. A
// change to one of these has to be made here as well.
constexpr tools::ProgramInfo kProgram = {
    "zva-make-network",
    "--out MODEL [OPTION]...\n"
    "--out MODEL --onnx FILE [OPTION]...\n"
    "--out MODEL --darknet CFG WEIGHTS [OPTION]...",
    "Write an object-detection network for the accelerator simulator.",
    "Writes MODEL, a model image, and MODEL.dsc, the JSON descriptor the engine reads with it.\n"
    "Copied to /config/obj_detection.bin of a device, or given to zva-detect --model, it is\n"
    "network 2 (object detection).\n"
    "\n"
    "Without --onnx or --darknet the simulator's synthetic detector fills the outputs: it finds\n"
    "regions of the input whose luma reaches --threshold and writes them in the layout of the\n"
    "YOLO type. With --onnx FILE (an ONNX export) or --darknet CFG WEIGHTS the simulator runs\n"
    "that network on the CPU with OpenCV instead. Its outputs must be one per detection head,\n"
    "as the device decodes them: YOLOv5 1 x 3 x H/s x W/s x (5 + classes) after the sigmoid,\n"
    "YOLOv6 1 x H/s x W/s x (4 + classes), YOLOv3 1 x 3 (5 + classes) x H/s x W/s before any\n"
    "activation, for the strides s of 8, 16 and 32. The input size and the class count default\n"
    "to the network's own; Darknet heads are the convolutions before the [yolo] layers, with the\n"
    "cfg's masks and anchors.\n"
    "\n"
    "The class map gives, for each class the network reports (LABEL: from 0 to N-1 for YOLOv5\n"
    "and YOLOv6, from 1 to N for YOLOv3), the application class id (ID, from 0 to 12) that the\n"
    "engine hands on; without one the engine's built-in table applies.",
    "Exit status:\n"
    "  0   both files were written\n"
    "  1   a file could not be written, or the network does not fit the YOLO layout\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ zva-make-network --out net.bin --type yolov5 --input 512x288 --classes 3 --class-map 0:1,1:2,2:5\n"
    "  $ zva-make-network --out yolov5s.bin --onnx yolov5s.onnx --class-map 0:1,2:2,16:5\n"
    "  $ zva-make-network --out yolov3.bin --darknet yolov3.cfg yolov3.weights --format int8",
    nullptr,  // it writes files for the engine but runs none of the project's libraries
};

// "0:1,1:2,2:5" -> pairs; the limits are checked with the rest of the network.
bool parse_class_map(const char *text, tools::DetectorNetwork *net, std::string *why) {
  // Clearing first makes a second call replace the map rather than extend it. Pairs read before a
  // bad one stay in the map, so its contents count only when the function returns true.
  net->class_map.clear();
  const std::string all = text;
  // The bound is <= so that an empty last piece is still looked at: for "0:1," start becomes 4,
  // equal to the size, and the empty piece fails for want of a colon. Empty text fails the same
  // way.
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(start, end - start);
    const size_t colon = pair.find(':');
    long long label = 0, id = 0;
    // The missing colon must be tested first: npos + 1 wraps to 0, and the whole piece would then
    // be read as the ID. LABEL may equal kMaxClasses because YOLOv3 labels start at 1.
    if (colon == std::string::npos ||
        !tools::parse_integer(pair.substr(0, colon).c_str(), 0, tools::kMaxClasses, &label) ||
        !tools::parse_integer(pair.substr(colon + 1).c_str(), 0, tools::kMaxApplicationClassId, &id)) {
      *why = "not a list of LABEL:ID pairs (LABEL from 0 to " + std::to_string(tools::kMaxClasses) +
             ", ID from 0 to " + std::to_string(tools::kMaxApplicationClassId) + ") separated by commas";
      return false;
    }
    net->class_map.emplace_back(static_cast<int>(label), static_cast<int>(id));
    // For the last piece end is the text's size, so start goes one past it and the loop ends:
    // "0:1,1:2" gives the start values 0, 4 and 8.
    start = end + 1;
  }
  return true;
}

// "10,13,16,30" -> numbers from min to max; false unless the whole text is such a list.
template <typename T>
bool parse_list(const char *text, double min, double max, std::vector<T> *out) {
  out->clear();
  const std::string all = text;
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    double v = 0;
    if (!tools::parse_real(all.substr(start, end - start).c_str(), min, max, &v)) return false;
    // The range was checked as a double before this cast, so min and max must lie within what T
    // can hold. T is int for the anchors and float for the means.
    out->push_back(static_cast<T>(v));
    start = end + 1;
  }
  return true;
}

}  // namespace

// Parsing fills two structures before it is known which network is wanted: type, class map,
// threshold and constant land in net; size, class count and the options for real networks land in
// cpu. Once --onnx or --darknet has settled the choice, the shared values are copied to the side
// that gets written.
int main(int argc, char **argv) {
  tools::DetectorNetwork net;
  tools::CpuNetwork cpu;
  std::string out;
  bool type_given = false, threshold_given = false;
  std::vector<std::string> operands;
  tools::OptionParser parser(kProgram);
  parser.text("out", 'o', "MODEL", "the model image to write (and MODEL.dsc beside it)", &out)
      .value("type", 0, "TYPE", "yolov3, yolov5 (default; yolov3 with --darknet) or yolov6",
             [&](const char *text, std::string *why) {
               // net.type can't show whether --type was used, so this flag lets main pick a
               // different default for a Darknet network.
               type_given = tools::parse_yolo_type(text, &net.type);
               if (!type_given) *why = "not yolov3, yolov5 or yolov6";
               return type_given;
             })
      .size("input", 0, "WxH", "the network's input size, multiples of 32 (default 512x288, or the file's)", 32,
            tools::kMaxInputSide, &cpu.input_width, &cpu.input_height)
      .integer("classes", 0, "N", "the number of classes the network tells apart (default 3, or the file's)", 1,
               tools::kMaxClasses, &cpu.classes)
      .value("class-map", 0, "LABEL:ID,...", "map network classes to application class ids",
             [&net](const char *text, std::string *why) { return parse_class_map(text, &net, why); })
      .value("threshold", 0, "LUMA", "the luma (0 to 255) the synthetic detector counts as bright (default 200)",
             [&](const char *text, std::string *why) {
               long long v = 0;
               threshold_given = tools::parse_integer(text, 0, 255, &v);
               net.luma_threshold = static_cast<int>(v);
               if (!threshold_given) *why = "not " + tools::integer_range(0, 255);
               return threshold_given;
             })
      .flag("constant", 0, "fill every output with a constant instead (for benchmarks)", &net.constant_output)
      .text("onnx", 0, "FILE", "run this ONNX network on the simulator's CPU", &cpu.onnx)
      .text("darknet", 0, "CFG", "run this Darknet network; its WEIGHTS follow as the one argument", &cpu.cfg)
      .value("anchors", 0, "W,H,...", "YOLOv3 anchors in input pixels, 9 pairs (default the cfg's or the standard)",
             [&cpu](const char *text, std::string *why) {
               // parse_list has to run first, since it fills the vector whose size is tested. An
               // odd count leaves a width without a height: 10,13,16 is refused, 10,13,16,30
               // passes.
               if (parse_list(text, 1, 65535, &cpu.anchors) && cpu.anchors.size() % 2 == 0) return true;
               *why = "not width,height pairs of whole pixels";
               return false;
             })
      .flag("bgr", 0, "the network takes blue, green, red (default red first)", &cpu.bgr)
      .flag("interleaved", 0, "the ONNX network takes its input 1 x H x W x 3 (NHWC; default planar,\n1 x 3 x H x W)",
            &cpu.interleaved)
      .real("scale", 0, "S", "input value = (pixel - mean) x S (default 1/255)", 1e-9, 1e9, &cpu.scale)
      .value("mean", 0, "R,G,B", "the pixel means subtracted first (default 0,0,0)",
             [&cpu](const char *text, std::string *why) {
               // Collected in a local list so that cpu.mean keeps its old values unless exactly
               // three numbers were read; the size test also keeps the copy below inside the
               // three-element array.
               std::vector<float> mean;
               if (!parse_list(text, -255, 255, &mean) || mean.size() != 3) {
                 *why = "not three numbers from -255 to 255";
                 return false;
               }
               std::copy(mean.begin(), mean.end(), cpu.mean);
               return true;
             })
      .value("format", 0, "FORMAT", "the outputs' fixed point: int16 (default) or int8",
             [&cpu](const char *text, std::string *why) {
               const std::string f = text;
               if (f != "int16" && f != "int8") {
                 *why = "not int16 or int8";
                 return false;
               }
               cpu.format = f == "int16" ? tools::OutputFormat::kInt16 : tools::OutputFormat::kInt8;
               return true;
             })
      .integer("position", 0, "N", "the outputs' fixed-point position (default the type's)", -31, 31, &cpu.position);
  const int status = parser.parse(argc, argv, &operands);
  // Anything but kRun is already the exit status, so main ends with it before looking at the
  // options.
  if (status != tools::OptionParser::kRun) return status;
  if (out.empty()) return parser.fail("--out MODEL is needed");
  const bool real = !cpu.onnx.empty() || !cpu.cfg.empty();
  if (!cpu.onnx.empty() && !cpu.cfg.empty()) return parser.fail("--onnx and --darknet exclude each other");
  if (!cpu.cfg.empty()) {
    if (cpu.interleaved) return parser.fail("--interleaved is for --onnx networks: a Darknet network takes planar input");
    if (operands.empty()) return parser.fail("--darknet CFG needs its WEIGHTS file after it");
    // The option itself takes only CFG, so the weights arrive as the first plain argument. Taking
    // it off the list lets the test below treat whatever remains as an error.
    cpu.weights = operands[0];
    operands.erase(operands.begin());
  }
  if (!operands.empty()) return parser.fail("unexpected argument " + operands[0]);
  std::string error;
  if (real) {
    if (net.constant_output || threshold_given)
      return parser.fail("--constant and --threshold are for the synthetic detector");
    // An explicit --type wins; otherwise a cfg means YOLOv3 and an ONNX file YOLOv5. Exactly one
    // of the two is set at this point, so an empty cfg means ONNX.
    cpu.type = type_given ? net.type : cpu.cfg.empty() ? tools::YoloType::kV5 : tools::YoloType::kV3;
    cpu.class_map = net.class_map;
    if (!tools::write_cpu_network(out, cpu, &error)) {
      fprintf(stderr, "zva-make-network: %s\n", error.c_str());
      return 1;
    }
  } else {
    // -1000 lies outside the -31 to 31 that --position accepts, so it can stand for an option not
    // given.
    if (!cpu.anchors.empty() || cpu.bgr || cpu.interleaved || cpu.position != -1000)
      return parser.fail("--anchors, --bgr, --interleaved and --position are for --onnx and --darknet networks");
    // Zero means the option was not given, and net then keeps its own size. Testing the width
    // covers both sides, as --input sets them together.
    if (cpu.input_width != 0) net.input_width = cpu.input_width, net.input_height = cpu.input_height;
    if (cpu.classes != 0) net.classes = cpu.classes;
    // write_detector_network runs this check too, but calling it here first reports unusable
    // values through parser.fail, like other option errors, and leaves exit status 1 to failed
    // writes.
    if (!tools::check_detector_network(net, &error)) return parser.fail(error);
    if (!tools::write_detector_network(out, net, &error)) {
      fprintf(stderr, "zva-make-network: %s\n", error.c_str());
      return 1;
    }
  }
  printf("wrote %s and %s.dsc\n", out.c_str(), out.c_str());
  return 0;
}

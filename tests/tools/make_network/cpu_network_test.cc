// zva-make-network over real networks: what fits the YOLO layout it is told
// is written, what does not is refused with what does not fit; the
// concatenated export is refused with how to export per-head outputs.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "make_network/cpu_network.h"
#include "run_tool.h"
#include "zva/cpu_net/test_networks.h"

namespace {

using tools::YoloType;

// `width` and `height` are the input size the network is generated with; the `input_` pair is what
// the tool is told, so a row can make the two disagree. `says` need only occur somewhere in the
// error.
struct Case {
  const char *name;
  const char *kind;  // what make_test_networks.py makes
  int width, height;
  YoloType type;
  int input_width, input_height, classes;  // what the tool is told; 0: its own defaults
  const char *says;                        // null: written
};

// The shapes in the messages follow from 128 x 96 and 3 classes. The finest head has stride 8, so
// 96/8 = 12 rows and 128/8 = 16 columns, with 5 + 3 = 8 values per box. The YOLOv3 head shown has
// stride 32, so 3 rows and 4 columns, and its 24 channels are 3 anchors times 8.
const Case kCases[] = {
    {"YOLOv5 per head", "yolov5", 128, 96, YoloType::kV5, 0, 0, 0, nullptr},
    {"YOLOv6 per head", "yolov6", 128, 96, YoloType::kV6, 0, 0, 3, nullptr},
    {"YOLOv3 per head", "yolov3", 128, 96, YoloType::kV3, 128, 96, 0, nullptr},
    {"concatenated export", "yolov5-concat", 128, 96, YoloType::kV5, 0, 0, 0,
     "the detections of all heads already decoded and concatenated. The device decodes each head itself: export the "
     "network with one output per detection head, 1 x 3 x ROWS x COLS x (5 + classes), after its sigmoid"},
    {"YOLOv3 heads told YOLOv5", "yolov3", 128, 96, YoloType::kV5, 0, 0, 0,
     "output 0 (out0) is 1 x 24 x 3 x 4; a YOLOv5 head is 1 x 3 x ROWS x COLS x (5 + classes), after its sigmoid"},
    {"YOLOv5 heads told YOLOv6", "yolov5", 128, 96, YoloType::kV6, 0, 0, 0,
     "output 0 (out0) is 1 x 3 x 12 x 16 x 8; a YOLOv6 head is 1 x ROWS x COLS x (4 + classes)"},
    {"another class count", "yolov5", 128, 96, YoloType::kV5, 0, 0, 80,
     "output 0 (out0) is 1 x 3 x 12 x 16 x 8: 3 classes, not 80"},
    {"another input size", "yolov5", 128, 96, YoloType::kV5, 160, 96, 0,
     "the network's input is 128 x 96 with 3 channels, the image declares 160 x 96 with 3"},
    {"input not a multiple of 32", "yolov5", 128, 96, YoloType::kV5, 120, 96, 0,
     "the input size 120x96 must be a multiple of 32 in both directions"},
    {"a head missing at the coarse end", "two-heads", 128, 96, YoloType::kV5, 0, 0, 0, nullptr},
    {"an unsupported operator", "unsupported", 128, 96, YoloType::kV5, 0, 0, 0, "NoSuchOperator"},
};

TEST(MakeCpuNetwork, ChecksTheOutputsAgainstTheLayoutOfTheType) {
  test::TestNetworks nets;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    tools::CpuNetwork net;
    net.type = c.type;
    net.onnx = nets.make(c.kind, c.width, c.height);
    net.input_width = c.input_width;
    net.input_height = c.input_height;
    net.classes = c.classes;
    std::string error;
    // Every case writes to the same out.bin, so a file there may stem from an earlier row: the
    // verdict is taken from the return value and the error, not from the file.
    const bool written = tools::write_cpu_network(nets.dir() + "/out.bin", net, &error);
    if (c.says == nullptr) {
      EXPECT_TRUE(written) << error;
    } else {
      EXPECT_FALSE(written);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }
}

TEST(MakeCpuNetwork, CommandLineWritesOrExplains) {
  test::TestNetworks nets;
  const std::string onnx = nets.make("yolov5", 128, 96), concat = nets.make("yolov5-concat", 128, 96);
  const std::string out = nets.dir() + "/net.bin";
  // Every run gets the same --out, so the files read back belong to the latest run that wrote
  // them; they have to be read before the next successful run replaces them.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--out", out});
    return tools_test::run_tool(ZVA_MAKE_NETWORK, args);
  };
  tools_test::ToolRun r = run({"--onnx", onnx, "--class-map", "0:1,1:2,2:5", "--format", "int8"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<unsigned char> dsc = test::read_bytes(out + ".dsc");
  EXPECT_NE(std::string(dsc.begin(), dsc.end()).find("\"type\": \"YOLOV5\""), std::string::npos);
  r = run({"--onnx", concat});
  EXPECT_EQ(r.exit_code, 1);
  // 756 counts the boxes of all three heads: 3 anchors times (16 x 12 + 8 x 6 + 4 x 3) = 3 x 252.
  // Each has 5 + 3 = 8 values.
  EXPECT_NE(r.err.find("zva-make-network: the network has a single output (output, 1 x 756 x 8)"), std::string::npos)
      << r.err;
  const std::string darknet = nets.make("darknet", 128, 96);
  r = run({"--darknet", darknet + ".cfg", darknet + ".weights", "--class-map", "1:2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<unsigned char> v3 = test::read_bytes(out + ".dsc");
  EXPECT_NE(std::string(v3.begin(), v3.end()).find("\"type\": \"YOLOV3\""), std::string::npos) << "Darknet is YOLOv3";
  // Leaving out the weights is a mistake in the command line and exits with 2; a network that is
  // read and then refused exits with 1, as with the concatenated export above.
  r = run({"--darknet", darknet + ".cfg"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--darknet CFG needs its WEIGHTS file after it"), std::string::npos) << r.err;
  // Label 3 is one past the end, as the generated network has classes 0 to 2. No --classes is
  // given, so the limit has to come from the network, and the exit status is 1, not 2.
  r = run({"--onnx", onnx, "--class-map", "3:1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the class map pair 3:1 is outside the 3 classes of the network (0 to 2)"), std::string::npos)
      << r.err;
  // An export of input 1 x H x W x 3 fixes no fitting size read as planar.
  const std::string nhwc = nets.make("yolov5-nhwc", 128, 96);
  // Read as planar, 1 x 96 x 128 x 3 means 96 channels, height 128 and width 3, which is where the
  // odd size "3x128" in the message comes from.
  r = run({"--onnx", nhwc});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the input size 3x128 must be a multiple of 32"), std::string::npos) << r.err;
  r = run({"--onnx", nhwc, "--interleaved"});
  // An assertion, since everything below reads the image this run writes; after a failure the file
  // could still be the Darknet one.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<unsigned char> image = test::read_bytes(out);
  accel_sim_model_header header{};
  accel_sim_cpu_net record{};
  ASSERT_GE(image.size(), sizeof header);
  // Copied out with memcpy because the bytes of a vector carry no promise of alignment for these
  // structs. Each copy comes after its size check, and the second one depends on the offset found
  // in the header.
  memcpy(&header, image.data(), sizeof header);
  ASSERT_GE(image.size(), header.cpu_net_offset + sizeof record);
  memcpy(&record, image.data() + header.cpu_net_offset, sizeof record);
  EXPECT_EQ(record.layout, uint32_t{ACCEL_SIM_NET_INTERLEAVED});
  EXPECT_EQ(header.input_width, 128u);
  EXPECT_EQ(header.input_height, 96u);
  r = run({"--onnx", nets.dir() + "/missing.onnx"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing.onnx: cannot be read"), std::string::npos) << r.err;
}

}  // namespace

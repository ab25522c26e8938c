// zva-make-network: the files it writes, and a named refusal (exit 2) of
// every value the model image or the descriptor could not hold.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "make_network/network_files.h"
#include "run_tool.h"

namespace {

using tools_test::run_tool;
using tools_test::ToolRun;

// Gives each test an output path of its own process and removes both files, model and ".dsc",
// afterwards. Tests that go through run() need not pass --out.
class MakeNetwork : public testing::Test {
 protected:
  void SetUp() override { out_ = testing::TempDir() + "/make_network_test_" + std::to_string(getpid()) + ".bin"; }
  // Also called by hand between the rows of a table, so it must stay repeatable: unlink on a file
  // that is not there merely fails, and the result is ignored.
  void TearDown() override {
    unlink(out_.c_str());
    unlink((out_ + ".dsc").c_str());
  }
  ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--out", out_});
    return run_tool(ZVA_MAKE_NETWORK, args);
  }
  std::string out_;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(MakeNetwork, WritesTheModelAndItsDescriptor) {
  // The pairs LABEL:ID come out as two parallel lists: "0:1,3:12" becomes labels [0, 3] and ids
  // [1, 12]. Label 3 is the last of 4 classes and 12 the highest ID allowed, so both upper limits
  // are accepted here.
  const ToolRun r = run({"--type", "yolov6", "--input", "640x384", "--classes", "4", "--class-map", "0:1,3:12"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + out_ + " and " + out_ + ".dsc\n");
  const std::string desc = file_text(out_ + ".dsc");
  EXPECT_NE(desc.find("\"input_width\": 640, \"input_height\": 384"), std::string::npos) << desc;
  EXPECT_NE(desc.find("\"type\": \"YOLOV6\""), std::string::npos) << desc;
  EXPECT_NE(desc.find("\"class_labels\": [0, 3], \"class_ids\": [1, 12]"), std::string::npos) << desc;
  EXPECT_GT(file_text(out_).size(), 0u);
}

TEST_F(MakeNetwork, ValuesTheFilesCannotHoldAreNamedAndExitTwo) {
  // Rows are built to fail for one reason. 65504 is 2047 x 32, the largest multiple of 32 below
  // 65536, so 65504x65504 passes the range check and fails on the output size alone. The long
  // class map has 14 pairs with valid labels and IDs, so only their number is wrong. "--class-map"
  // before "--classes" shows that the two are compared once all options are known, whatever their
  // order.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } kCases[] = {
      {{"--input", "100000x100000"},
       "--input: '100000x100000' is not WIDTHxHEIGHT, each a whole number from 32 to 65504"},
      {{"--input", "500x288"}, "the input size must be a multiple of 32 from 32 to 65504 in both directions"},
      {{"--input", "65504x65504", "--classes", "80"}, "the network's output layers would need more than 4 GiB"},
      {{"--input", "abc"}, "--input: 'abc' is not WIDTHxHEIGHT, each a whole number from 32 to 65504"},
      {{"--classes", "0"}, "--classes: '0' is not a whole number from 1 to 80"},
      {{"--classes", "81"}, "--classes: '81' is not a whole number from 1 to 80"},
      {{"--classes", "three"}, "--classes: 'three' is not a whole number from 1 to 80"},
      {{"--classes", "3", "--class-map", "0:1,3:2"}, "the class map names class 3, but the network has classes 0 to 2"},
      {{"--class-map", "2:5", "--classes", "2"}, "the class map names class 2, but the network has classes 0 to 1"},
      {{"--class-map", "0:13"},
       "--class-map: '0:13' is not a list of LABEL:ID pairs (LABEL from 0 to 80, ID from 0 to 12) separated by commas"},
      {{"--class-map", "0:1,"},
       "--class-map: '0:1,' is not a list of LABEL:ID pairs (LABEL from 0 to 80, ID from 0 to 12) separated by commas"},
      {{"--class-map", "0-1"},
       "--class-map: '0-1' is not a list of LABEL:ID pairs (LABEL from 0 to 80, ID from 0 to 12) separated by commas"},
      {{"--classes", "20", "--class-map", "0:0,1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8,9:9,10:10,11:11,12:12,13:0"},
       "a class map has at most 13 pairs"},
      {{"--threshold", "256"}, "--threshold: '256' is not a whole number from 0 to 255"},
      {{"--type", "yolov4"}, "--type: 'yolov4' is not yolov3, yolov5 or yolov6"},
      {{"--interleaved"}, "--anchors, --bgr, --interleaved and --position are for --onnx and --darknet networks"},
      {{"--darknet", "net.cfg", "net.weights", "--interleaved"},
       "--interleaved is for --onnx networks: a Darknet network takes planar input"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"extra"}, "unexpected argument extra"},
  };
  for (const auto &c : kCases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, std::string("zva-make-network: ") + c.message +
                         "\nTry 'zva-make-network --help' for more information.\n");
    // access() gives 0 when the file exists, so any other value means that the refused run left no
    // model behind.
    EXPECT_NE(access(out_.c_str(), F_OK), 0) << "nothing is written";
    // Clears away a model that was written against expectation, so that one failing row does not
    // make the following rows fail as well.
    TearDown();
  }
  // Goes to run_tool directly, because run() would add the very option whose absence is tested.
  const ToolRun no_out = run_tool(ZVA_MAKE_NETWORK, {});
  EXPECT_EQ(no_out.exit_code, 2);
  EXPECT_EQ(no_out.err.rfind("zva-make-network: --out MODEL is needed\n", 0), 0u) << no_out.err;
}

TEST(NetworkFiles, TheWriterRefusesWhatTheCheckRefuses) {
  tools::DetectorNetwork net;
  // 66048 is itself a multiple of 32, and so is 512. Only a range check made on the full value,
  // before it is narrowed, can refuse it.
  net.input_width = 65536 + 512;  // 512 once cut to 16 bits
  std::string error;
  const std::string path = testing::TempDir() + "/network_files_test_" + std::to_string(getpid()) + ".bin";
  EXPECT_FALSE(tools::write_detector_network(path, net, &error));
  EXPECT_EQ(error, "the input size must be a multiple of 32 from 32 to 65504 in both directions");
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace

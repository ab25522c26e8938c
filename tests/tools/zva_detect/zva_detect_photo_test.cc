// zva-detect with a real network on real photographs (Debian's
// python3-skimage ships them): a generated YOLOv5 network runs on the
// simulator's CPU, every box lies inside its picture, and the annotated
// pictures decode at the pictures' size.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/picture.h"
#include "make_network/cpu_network.h"
#include "run_tool.h"
#include "zva/cpu_net/test_networks.h"

namespace {

TEST(ZvaDetectPhotos, RealNetworkOnAstronautCoffeeAndChelsea) {
  test::TestNetworks nets;
  tools::CpuNetwork net;
  net.type = tools::YoloType::kV5;
  net.onnx = nets.make("yolov5", 320, 256);
  // Maps all three classes of the generated network, labels 0 to 2, to the ids 1 to 3.
  net.class_map = {{0, 1}, {1, 2}, {2, 3}};
  const std::string model = nets.dir() + "/photo_net.bin", annotated = nets.dir() + "/annotated";
  std::string error;
  ASSERT_TRUE(tools::write_cpu_network(model, net, &error)) << error;
  ASSERT_EQ(system(("mkdir -p '" + annotated + "'").c_str()), 0);

  const std::vector<std::string> photos = {"astronaut.png", "coffee.png", "chelsea.png"};
  std::vector<std::string> args = {"--model", model, "--threshold", "0.3", "--annotate", annotated};
  // All photographs go through one run, so the output mixes their lines and is sorted out by file
  // name below.
  for (const std::string &p : photos) args.push_back(std::string(PHOTO_DIR) + "/" + p);
  const tools_test::ToolRun run = tools_test::run_tool(ZVA_DETECT, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string &lines = run.out;

  for (const std::string &p : photos) {
    SCOPED_TRACE(p);
    tools::RgbPicture picture, drawn;
    ASSERT_TRUE(tools::load_picture(std::string(PHOTO_DIR) + "/" + p, &picture, &error)) << error;
    const std::string stem = p.substr(0, p.rfind('.'));
    ASSERT_TRUE(tools::load_picture(annotated + "/" + stem + ".png", &drawn, &error)) << error;
    // Clearing the lowest bit rounds down to an even size: a width of 451 is expected as 450.
    EXPECT_EQ(drawn.width, picture.width & ~1);
    EXPECT_EQ(drawn.height, picture.height & ~1);
    int boxes = 0;
    for (size_t at = lines.find(p); at != std::string::npos; at = lines.find(p, at + 1)) {
      const size_t box = lines.find("\"box\":[", at);
      // The box must stand on the same line as the file name; with a line break in between it
      // belongs to a later line and is skipped. On a last line without a line break find gives
      // npos, which is larger than `box`, so that line still counts.
      if (box == std::string::npos || lines.find('\n', at) < box) continue;
      int x1, y1, x2, y2;
      ASSERT_EQ(sscanf(lines.c_str() + box, "\"box\":[%d,%d,%d,%d]", &x1, &y1, &x2, &y2), 4);
      // x2 and y2 may equal the picture's size, and the limit is that of the photograph, not of
      // the evened copy.
      EXPECT_TRUE(0 <= x1 && x1 <= x2 && x2 <= picture.width) << x1 << " " << x2;
      EXPECT_TRUE(0 <= y1 && y1 <= y2 && y2 <= picture.height) << y1 << " " << y2;
      ++boxes;
    }
    // Without this the loop could pass by finding no box to check.
    EXPECT_GT(boxes, 0) << lines;
  }
}

}  // namespace

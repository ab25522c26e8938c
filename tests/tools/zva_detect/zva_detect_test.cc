// zva-detect on generated pictures: boxes where the bright rectangles are,
// and a clear error with a non-zero exit for files it cannot use.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/picture.h"
#include "make_network/network_files.h"

namespace {

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

class ZvaDetect : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/zva_detect_test_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    tools::DetectorNetwork net;
    net.class_map = {{0, 4}};
    std::string error;
    ASSERT_TRUE(tools::write_detector_network(dir_ + "/net.bin", net, &error)) << error;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  ToolRun run(const std::string &args) {
    const std::string err_file = dir_ + "/stderr.txt";
    const std::string cmd = std::string(ZVA_DETECT) + " --model '" + dir_ + "/net.bin' " + args + " 2>'" + err_file + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ToolRun r{-1, "", ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FILE *e = fopen(err_file.c_str(), "r");
    while (e != nullptr && (n = fread(buf, 1, sizeof buf, e)) > 0) r.err.append(buf, n);
    if (e != nullptr) fclose(e);
    return r;
  }

  std::string picture_with(const std::vector<tools::PixelBox> &boxes, int w, int h, const std::string &name) {
    tools::RgbPicture pic{w, h, std::vector<uint8_t>(size_t(w) * h * 3, 40)};
    for (const auto &b : boxes)
      for (int y = b.y1; y <= b.y2; ++y)
        for (int x = b.x1; x <= b.x2; ++x)
          for (int c = 0; c < 3; ++c) pic.bytes[(size_t(y) * w + x) * 3 + c] = 240;
    const std::string path = dir_ + "/" + name;
    std::string error;
    EXPECT_TRUE(tools::write_png(path, pic, &error)) << error;
    return path;
  }

  std::string dir_;
};

// The boxes of the JSON lines, in pixels.
std::vector<std::vector<int>> boxes_of(const std::string &json) {
  std::vector<std::vector<int>> boxes;
  size_t pos = 0;
  while ((pos = json.find("\"box\":[", pos)) != std::string::npos) {
    std::vector<int> b(4);
    sscanf(json.c_str() + pos, "\"box\":[%d,%d,%d,%d]", &b[0], &b[1], &b[2], &b[3]);
    boxes.push_back(b);
    pos += 7;
  }
  return boxes;
}

TEST_F(ZvaDetect, FindsTheBrightRectanglesWithinOneGridCell) {
  const std::vector<tools::PixelBox> truth = {{100, 60, 419, 299}, {900, 500, 1299, 819}};
  const std::string png = picture_with(truth, 1920, 1080, "two.png");
  const ToolRun r = run("--annotate '" + dir_ + "' '" + png + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto found = boxes_of(r.out);
  ASSERT_EQ(found.size(), 2u) << r.out;
  // One cell of the finest 8-pixel grid of a 512 x 288 input, in frame pixels.
  const double cell_x = 8 * 1920 / 512.0, cell_y = 8 * 1080 / 288.0;
  for (const auto &t : truth) {
    bool matched = false;
    for (const auto &f : found)
      matched |= std::abs(f[0] - t.x1) <= cell_x && std::abs(f[2] - t.x2) <= cell_x && std::abs(f[1] - t.y1) <= cell_y &&
                 std::abs(f[3] - t.y2) <= cell_y;
    EXPECT_TRUE(matched) << t.x1 << "," << t.y1 << " not in " << r.out;
  }
  EXPECT_NE(r.out.find("\"class_id\":4"), std::string::npos) << "classed through the descriptor's map";
  tools::RgbPicture annotated;
  std::string error;
  EXPECT_TRUE(tools::load_picture(dir_ + "/two.png.png", &annotated, &error)) << error;
  EXPECT_EQ(annotated.width, 1920);
}

TEST_F(ZvaDetect, BadFilesGiveAClearErrorAndANonZeroExit) {
  const std::string good = picture_with({{10, 10, 60, 60}}, 320, 240, "good.png");
  FILE *f = fopen(good.c_str(), "rb");
  std::string png(1 << 20, '\0');
  png.resize(fread(png.data(), 1, png.size(), f));
  fclose(f);
  auto write = [&](const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    FILE *out = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    return path;
  };
  struct Case {
    const char *name;
    const char *options;
    std::string file;
    const char *error;
  } cases[] = {
      {"missing", "", dir_ + "/none.png", "No such file"},
      {"zero size", "", write("empty.png", ""), "not a readable PNG or JPEG"},
      {"not an image", "", write("text.png", "hello\n"), "not a readable PNG or JPEG"},
      {"truncated", "", write("cut.png", png.substr(0, png.size() / 2)), "not a readable PNG or JPEG"},
      {"raw of the wrong size", "--raw 64x64 ", write("short.nv12", std::string(100, 'x')), "NV12 frame is"},
      {"too small for the engine", "", picture_with({}, 16, 16, "tiny.png"), "detection failed"},
  };
  for (const Case &c : cases) {
    // Appended: GCC 12 warns falsely (-Wrestrict) at -O3 on text inserted in
    // front of a temporary string, as "'" + path() would do.
    std::string args = c.options;
    args += '\'';
    args += c.file;
    args += '\'';
    const ToolRun r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
  const ToolRun usage = run("");
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace

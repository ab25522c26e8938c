// The demo's simulated device, run for a few seconds from this build tree:
// frames with objects, the monitor's restart after the kill (event 110), the
// pushed records in the log ring, and the picture of the last frame.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/picture.h"

namespace {

// The object count written right after `prefix` ("... N objects"), or -1.
int objects_after(const std::string &text, const std::string &prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return atoi(text.c_str() + at + prefix.size());
}

TEST(Demo, ShortRunShowsDetectionRestartRingAndPicture) {
  // Outside /tmp: the device has a /tmp of its own.
  const std::string png = std::string(OUT_DIR) + "/demo_test_" + std::to_string(getpid()) + ".png";
  const std::string cmd = std::string(RUN_DEVICE) + " " + BUILD_DIR + " 4 " + png + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  EXPECT_GT(objects_after(out, "\nframe 15 (camera): "), 0) << out;
  EXPECT_NE(out.find("objects; class 1 score"), std::string::npos) << "classed through the map\n" << out;
  EXPECT_NE(out.find("exception event(type:110) happened."), std::string::npos) << out;
  EXPECT_NE(out.find("demo: the monitor restarted the main application"), std::string::npos) << out;
  const size_t ring = out.find("--- the monitor's log ring");
  ASSERT_NE(ring, std::string::npos) << out;
  EXPECT_GT(objects_after(out.substr(ring), "frame 15: "), 0) << "the ring holds the pushed records\n" << out;
  EXPECT_NE(out.find("\n110,"), std::string::npos) << "the exception file records event 110\n" << out;
  // tools/demo.sh names the picture once, where it copies it to; the device
  // and its application say nothing of it.
  EXPECT_EQ(out.find("last frame"), std::string::npos) << out;

  tools::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(tools::load_picture(png, &picture, &error)) << error;
  EXPECT_EQ(picture.width, 1920);
  EXPECT_EQ(picture.height, 1080);
  unlink(png.c_str());
}

}  // namespace

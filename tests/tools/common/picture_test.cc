// The host tools' pictures: files in and out, colour conversion, the camera.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "common/camera.h"
#include "common/picture.h"

namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string temp_path(const std::string &name) {
  return testing::TempDir() + "/picture_test_" + std::to_string(getpid()) + "_" + name;
}

// A failed ASSERT leaves only this helper, and the calling test goes on.
void write_bytes(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

TEST(Picture, PngRoundTripKeepsEveryPixel) {
  tools::RgbPicture picture{5, 3, {}};
  // The cast wraps at 256, so 16 * 17 = 272 is stored as 16. As 17 is odd, the 45 bytes all
  // differ, and a swapped channel, pixel or row cannot go unnoticed.
  for (int i = 0; i < 5 * 3 * 3; ++i) picture.bytes.push_back(static_cast<uint8_t>(i * 17));
  const std::string path = temp_path("round.png");
  std::string error;
  ASSERT_TRUE(tools::write_png(path, picture, &error)) << error;
  tools::RgbPicture back;
  ASSERT_TRUE(tools::load_picture(path, &back, &error)) << error;
  EXPECT_EQ(back.width, 5);
  EXPECT_EQ(back.height, 3);
  EXPECT_EQ(back.bytes, picture.bytes);
  unlink(path.c_str());
}

TEST(Picture, TransparentPixelsAreShownOverNeutralGrey) {
  // RGBA pixels: transparent black, opaque white, half-transparent red, and
  // transparent white (its colour must not show either).
  const uint8_t rgba[] = {0, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 128, 255, 255, 255, 0};
  const std::string path = temp_path("alpha.png");
  // The last argument is the row stride in bytes: 2 pixels of 4 channels.
  ASSERT_NE(stbi_write_png(path.c_str(), 2, 2, 4, rgba, 8), 0);
  tools::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(tools::load_picture(path, &picture, &error)) << error;
  const int g = tools::kTransparentBackground;
  // Alpha 128 weighs the red by 128 and the grey by 127 out of 255, and adding 127 rounds to the
  // nearest value. With a grey of 100, red would be (32640 + 12700 + 127) / 255 = 178 and the
  // other channels 12827 / 255 = 50.
  const std::vector<uint8_t> expected = {
      uint8_t(g), uint8_t(g), uint8_t(g), 255, 255, 255, uint8_t((255 * 128 + g * 127 + 127) / 255),
      uint8_t((g * 127 + 127) / 255), uint8_t((g * 127 + 127) / 255), uint8_t(g), uint8_t(g), uint8_t(g)};
  EXPECT_EQ(picture.bytes, expected);
  EXPECT_GT(g, 64);
  EXPECT_LT(g, 192);
  unlink(path.c_str());
}

TEST(Picture, BadFilesAreRefusedWithAReason) {
  tools::RgbPicture picture{4, 4, std::vector<uint8_t>(48, 200)};
  const std::string good = temp_path("good.png");
  std::string error;
  ASSERT_TRUE(tools::write_png(good, picture, &error));
  FILE *f = fopen(good.c_str(), "rb");
  // Starts larger than the small file can be, then shrinks to the count fread returned, so the
  // truncated case is cut at half the real size.
  std::string png(4096, '\0');
  png.resize(fread(png.data(), 1, png.size(), f));
  fclose(f);

  struct Case {
    const char *name;
    std::string bytes;  // empty name: file not created
    // Tells a file that does not exist from one that exists with zero bytes; bytes is empty for
    // both.
    bool create;
  } cases[] = {
      {"missing", "", false},
      {"zero size", "", true},
      {"not an image", "hello, this is text\n", true},
      {"truncated", png.substr(0, png.size() / 2), true},
  };
  for (const Case &c : cases) {
    const std::string path = temp_path(std::string("bad_") + c.name);
    if (c.create) write_bytes(path, c.bytes);
    tools::RgbPicture out;
    error.clear();
    EXPECT_FALSE(tools::load_picture(path, &out, &error)) << c.name;
    // The reason must contain the path, so that a user who gave many files knows which one failed.
    EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    unlink(path.c_str());
  }
  unlink(good.c_str());
}

TEST(Picture, RawNv12MustHoldExactlyOneFrame) {
  const std::string path = temp_path("raw.nv12");
  tools::Nv12Frame frame;
  std::string error;
  // A 4x4 frame holds 16 luma bytes and 8 bytes of interleaved chroma at half resolution, 24 in
  // all; one byte less or more must be refused.
  for (size_t size : {size_t{24}, size_t{23}, size_t{25}}) {
    write_bytes(path, std::string(size, '\x50'));
    EXPECT_EQ(tools::load_nv12(path, 4, 4, &frame, &error), size == 24) << size;
  }
  EXPECT_FALSE(tools::load_nv12(path, 3, 4, &frame, &error));
  unlink(path.c_str());
}

TEST(Picture, ColourConversionRoundTripsGreysAndPrimaries) {
  const uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {200, 30, 30}, {30, 200, 30}, {30, 30, 200}};
  for (const auto &c : colours) {
    // NV12 keeps one chroma pair for each 2x2 block. A block of a single colour loses nothing to
    // that sharing, so the tolerance of 4 is left for rounding in the two conversions.
    tools::RgbPicture rgb{2, 2, {}};
    for (int i = 0; i < 4; ++i) rgb.bytes.insert(rgb.bytes.end(), c, c + 3);
    tools::RgbPicture back = tools::nv12_to_rgb(tools::rgb_to_nv12(rgb));
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(back.bytes[i], rgb.bytes[i], 4) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
  }
}

TEST(SyntheticCamera, ObjectsAreTheOnlyBrightPixelsAndMove) {
  tools::SyntheticCamera camera(640, 360, 3);
  tools::Nv12Frame first, later;
  const auto boxes = camera.render(0, &first);
  const auto moved = camera.render(10, &later);
  ASSERT_EQ(boxes.size(), 3u);
  long bright = 0, inside = 0;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      const bool is_bright = first.luma()[y * 640 + x] > tools::SyntheticCamera::kBackgroundMaxLuma;
      bool in_box = false;
      // Box edges are inclusive on both sides. Combining with |= counts a pixel once even where
      // boxes overlap, which keeps the two totals comparable.
      for (const auto &b : boxes) in_box |= x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2;
      bright += is_bright;
      inside += in_box;
      EXPECT_EQ(is_bright, in_box) << x << "," << y;
      // Stops at the first mismatch, as a shifted box could otherwise report a failure for many of
      // the 230400 pixels.
      if (is_bright != in_box) return;
    }
  }
  EXPECT_EQ(bright, inside);
  EXPECT_NE(boxes[0].x1, moved[0].x1);
}

}  // namespace

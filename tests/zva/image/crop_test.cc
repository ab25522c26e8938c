// Crop, crop-and-resize and padding: offsets, plane placement, fills and the
// refused windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zva/image/image_buffer.h"
#include "zva/zva.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Messages = std::vector<std::string>;

uint32_t even(uint32_t n) { return n + (n & 1); }

class Crop : public ::testing::Test {
 protected:
  test::DebugLogOn log_{1};
};

// Crop buffers have a row pitch of the width rounded up to even and the
// chroma plane after the height rounded up to even.
size_t crop_bytes(uint32_t w, uint32_t h) { return size_t(even(w)) * even(h) * 3 / 2; }

// Offset 0 and equal sizes copy the whole image as one block: E(w) x E(h) x
// 3/2 bytes, pad column, pad row and the last chroma row included.
TEST_F(Crop, WholeImageIsOneBlock) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{6, 4}, {5, 3}, {97, 73}, {96, 73}, {97, 72}};
  for (const auto &[w, h] : sizes) {
    test::GuardedImage src(0, w, h, crop_bytes(w, h)), dst(0, w, h, crop_bytes(w, h));
    src.buf.fill_random(w * h);
    dst.buf.fill(0xEE);
    const float offset[2] = {0.0f, 0.0f};
    crop_image(&src.img, &dst.img, offset);
    EXPECT_EQ(dst.buf.bytes(), src.buf.bytes()) << w << "x" << h;
  }
}

TEST_F(Crop, WindowsFillThenCopyRows) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    float fx, fy;
    uint32_t x0, y0;  // the pixel position the offset names
  };
  const Case cases[] = {
      {8, 6, 4, 2, 0.25f, 0.5f, 2, 3},     // odd y0: chroma from row 1
      {8, 6, 3, 3, 0.375f, 0.5f, 3, 3},    // odd x0: chroma from column 2; odd sizes get pad bytes
      {7, 5, 7, 4, 0.0f, 0.2f, 0, 1},      // same width, moved down
      {9, 8, 5, 5, -0.5f, 0.25f, 0, 2},    // a negative fraction counts as 0
      {6, 6, 6, 5, 0.0f, 0.0f, 0, 0},      // zero offset, smaller: not the block copy
  };
  for (const Case &c : cases) {
    test::GuardedImage src(0, c.sw, c.sh, crop_bytes(c.sw, c.sh)), dst(0, c.dw, c.dh, crop_bytes(c.dw, c.dh));
    src.buf.fill_random(c.sw * c.dw);
    dst.buf.fill(0xEE);
    const float offset[2] = {c.fx, c.fy};
    crop_image(&src.img, &dst.img, offset);

    const uint32_t ps = even(c.sw), pd = even(c.dw), n = pd * even(c.dh);
    Bytes want(n + n / 2, 0);
    std::fill(want.begin() + n, want.end(), 128);
    const uint8_t *s = src.buf.data();
    for (uint32_t r = 0; r < c.dh; ++r)
      for (uint32_t x = 0; x < c.dw; ++x) want[pd * r + x] = s[ps * (c.y0 + r) + c.x0 + x];
    const uint32_t uv0 = ps * (even(c.sh) + c.y0 / 2) + (c.x0 & ~1u);
    for (uint32_t r = 0; r < c.dh / 2; ++r)
      for (uint32_t x = 0; x < c.dw; ++x) want[n + pd * r + x] = s[uv0 + ps * r + x];
    EXPECT_EQ(dst.buf.bytes(), want) << c.sw << "x" << c.sh << " at " << c.fx << "," << c.fy;
  }
}

TEST_F(Crop, RefusedWindowsWriteNothing) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    float fx, fy;
  };
  const Case cases[] = {
      {40000, 2, 16, 2, 0.9f, 0.0f},   // x0 = 36000: negative as a 16-bit position
      {70000, 2, 16, 2, 0.95f, 0.0f},  // x0 = 66500: past 16 bits, refused rather than wrapped
      {8, 6, 5, 2, 0.5f, 0.0f},        // past the right edge
      {8, 6, 4, 4, 0.0f, 0.5f},        // past the bottom edge
      {8, 6, 0, 2, 0.0f, 0.0f},
      {8, 6, 4, 0, 0.0f, 0.0f},
      {0, 6, 4, 2, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    test::GuardedImage src(0, c.sw, c.sh, crop_bytes(c.sw, c.sh) + 1), dst(0, c.dw, c.dh, crop_bytes(c.dw, c.dh) + 1);
    dst.buf.fill(0xEE);
    const float offset[2] = {c.fx, c.fy};
    test::StdoutCapture out;
    crop_image(&src.img, &dst.img, offset);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args"}) << c.sw << " at " << c.fx;
    EXPECT_EQ(dst.buf.bytes(), Bytes(dst.buf.size(), 0xEE));
  }
  test::GuardedImage img(0, 4, 4, crop_bytes(4, 4));
  test::StdoutCapture out;
  crop_image(&img.img, &img.img, nullptr);
  img_buf no_data{nullptr, 0, 4, 4};
  const float offset[2] = {0, 0};
  crop_image(&no_data, &img.img, offset);
  EXPECT_EQ(test::count_zva_message(out.text(), "Invalid args"), 2);
}

// Rows at each image's stride, chroma after the height rounded up to even.
struct Yuv {
  Yuv(uint32_t stride, uint32_t w, uint32_t h)
      : image(stride, w, h, test::yuv420sp_bytes(stride, w, h, even(h))), uv(size_t(stride) * even(h)) {}
  test::GuardedImage image;
  size_t uv;
};

TEST_F(Crop, CropAndResizeCopiesAWindowOfTheDestinationSize) {
  Yuv src(36, 32, 16), dst(9, 8, 5);
  src.image.buf.fill_random(2);
  dst.image.buf.fill(0xEE);
  const bbox region{3.0f / 32, 5.0f / 16, 11.0f / 32, 10.0f / 16};  // x0 = 3, w = 8, y0 = 5, h = 5
  ASSERT_EQ(image_crop_and_resize_bl_yuv420p(&src.image.img, &region, &dst.image.img), 0);
  Bytes want(dst.image.buf.size(), 0xEE);
  const uint8_t *s = src.image.buf.data();
  for (uint32_t r = 0; r < 5; ++r)
    for (uint32_t x = 0; x < 8; ++x) want[9 * r + x] = s[36 * (5 + r) + 3 + x];
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t x = 0; x < 8; ++x) want[dst.uv + 9 * r + x] = s[src.uv + 36 * (2 + r) + 2 + x];
  EXPECT_EQ(dst.image.buf.bytes(), want);
}

TEST_F(Crop, CropAndResizeResizesOtherWindows) {
  Yuv src(36, 32, 16), dst(9, 8, 5), want(9, 8, 5);
  src.image.buf.fill_random(3);
  const bbox region{3.0f / 32, 5.0f / 16, 12.0f / 32, 11.0f / 16};  // x0 = 3, w = 9, y0 = 5, h = 6: one pixel larger
  dst.image.buf.fill(0xEE);
  want.image.buf.fill(0xEE);
  ASSERT_EQ(image_crop_and_resize_bl(&src.image.img, &region, &dst.image.img), 0);
  const uint8_t *s = src.image.buf.data();
  ASSERT_EQ(resize_bilinear_c1(s + 36 * 5 + 3, 9, 6, 36, want.image.buf.data(), 8, 5, 9), 0);
  ASSERT_EQ(resize_bilinear_c2(s + src.uv + 36 * 2 + 2, 4, 3, 36, want.image.buf.data() + want.uv, 4, 2, 9), 0);
  EXPECT_EQ(dst.image.buf.bytes(), want.image.buf.bytes());
}

TEST_F(Crop, CropAndResizeRefusals) {
  struct Case {
    const char *what;
    bbox region;
    uint32_t dw, dh;
  };
  const Case cases[] = {
      {"past the right edge", {0.5f, 0.0f, 1.1f, 0.5f}, 8, 8},
      {"past the bottom edge", {0.0f, 0.75f, 0.5f, 1.5f}, 8, 8},
      {"one column", {0.0f, 0.0f, 0.05f, 0.5f}, 8, 8},
      {"reversed", {0.5f, 0.0f, 0.2f, 0.5f}, 8, 8},
      {"one row, copied", {0.0f, 0.0f, 0.4f, 0.0625f}, 8, 1},
      {"three columns: chroma of one pair", {0.0f, 0.0f, 0.15f, 0.5f}, 8, 8},
      {"zero destination", {0.0f, 0.0f, 0.5f, 0.5f}, 0, 8},
  };
  Yuv src(20, 20, 16);
  for (const Case &c : cases) {
    Yuv dst(c.dw + 1, c.dw, c.dh);
    dst.image.buf.fill(0xEE);
    test::StdoutCapture out;
    EXPECT_EQ(image_crop_and_resize_bl_yuv420p(&src.image.img, &c.region, &dst.image.img), -1) << c.what;
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args"}) << c.what;
    EXPECT_EQ(dst.image.buf.bytes(), Bytes(dst.image.buf.size(), 0xEE)) << c.what;
  }
  // Two pixels are enough for a copy.
  Yuv dst(2, 2, 2);
  const bbox two{0.0f, 0.0f, 0.1f, 0.125f};
  EXPECT_EQ(image_crop_and_resize_bl_yuv420p(&src.image.img, &two, &dst.image.img), 0);
}

// Padding places the chroma plane right after the luma rows.
TEST_F(Crop, PaddingSameSizeReproducesTheSource) {
  const uint32_t w = 6, h = 4, stride = 8;
  const size_t bytes = size_t(stride) * (h + h / 2);
  test::GuardedImage src(stride, w, h, bytes), dst(stride, w, h, bytes);
  src.buf.fill_random(4);
  ASSERT_EQ(img_padding(&src.img, &dst.img), 0);
  for (uint32_t r = 0; r < h + h / 2; ++r)
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(dst.buf.data()[r * stride + x], src.buf.data()[r * stride + x]);
  for (uint32_t r = 0; r < h + h / 2; ++r)
    for (uint32_t x = w; x < stride; ++x) EXPECT_EQ(dst.buf.data()[r * stride + x], 128);
}

TEST_F(Crop, PaddingMarginsAreGreyAndStayInsideTheDestination) {
  const uint32_t sw = 5, sh = 4, ss = 6, dw = 9, dh = 7, ds = 11;  // odd sizes and stride
  test::GuardedImage src(ss, sw, sh, size_t(ss) * (sh + sh / 2));
  // Exactly the destination's planes: stride x (height + height / 2).
  test::GuardedImage dst(ds, dw, dh, size_t(ds) * (dh + dh / 2));
  src.buf.fill_random(5);
  ASSERT_EQ(img_padding(&src.img, &dst.img), 0);
  Bytes want(dst.buf.size(), 128);
  for (uint32_t r = 0; r < sh; ++r)
    for (uint32_t x = 0; x < sw; ++x) want[r * ds + x] = src.buf.data()[r * ss + x];
  for (uint32_t r = 0; r < sh / 2; ++r)
    for (uint32_t x = 0; x < sw; ++x) want[(dh + r) * ds + x] = src.buf.data()[(sh + r) * ss + x];
  EXPECT_EQ(dst.buf.bytes(), want);
}

TEST_F(Crop, PaddingRefusesASmallerDestination) {
  struct Case {
    uint32_t stride, w, h;
  };
  const Case cases[] = {{8, 7, 8}, {8, 8, 7}, {7, 7, 8}};
  test::GuardedImage src(8, 8, 8, 96);
  for (const Case &c : cases) {
    test::GuardedImage dst(c.stride, c.w, c.h, 128);
    dst.buf.fill(0xEE);
    test::StdoutCapture out;
    EXPECT_EQ(img_padding(&src.img, &dst.img), -1);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"invalid input param."});
    EXPECT_EQ(dst.buf.bytes(), Bytes(128, 0xEE));
  }
  test::StdoutCapture out;
  EXPECT_EQ(img_padding(nullptr, &src.img), -1);
  EXPECT_EQ(test::count_zva_message(out.text(), "invalid input param."), 1);
}

}  // namespace

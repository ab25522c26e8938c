// The bilinear resize family against the fixed-point formulas: hand-computed
// planes, the weight tables, the size limits and the plane placement.
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "zva/image/image_buffer.h"
#include "zva/image/resize_internal.h"
#include "zva/zva.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Planes are tight, with stride equal to width. The check is EXPECT because ASSERT cannot be used
// in a function that returns a value; after a refusal the caller compares against the 0xEE fill.
Bytes resize_c1(const Bytes &src, int sw, int sh, int dw, int dh) {
  Bytes dst(size_t(dw) * dh, 0xEE);
  EXPECT_EQ(resize_bilinear_c1(src.data(), sw, sh, sw, dst.data(), dw, dh, dw), 0);
  return dst;
}

TEST(BilinearResize, HandComputedPlanes) {
  struct Case {
    int sw, sh;
    Bytes src;
    int dw, dh;
    Bytes want;
  };
  // Halving both sides averages 2 x 2 blocks: (10 + 20 + 50 + 60) / 4 = 35. Doubling samples at
  // pixel centres, so the top row 0, 100 becomes 0, 25, 75, 100, with the outer samples held at
  // the edge pixels; the next row mixes 3/4 of the upper source row with 1/4 of the lower, giving
  // 200 / 4 = 50 at its left end.
  const Case cases[] = {
      {4, 2, {10, 20, 30, 40, 50, 60, 70, 80}, 2, 1, {35, 55}},
      {2, 2, {10, 11, 10, 11}, 1, 1, {11}},  // 10.5 rounds up through the +2
      {2, 2, {10, 10, 10, 11}, 1, 1, {10}},
      {2, 2, {0, 100, 200, 255}, 4, 4, {0, 25, 75, 100, 50, 72, 117, 139, 150, 167, 200, 216, 200, 214, 241, 255}},
      {3, 2, {7, 7, 7, 7, 7, 7}, 5, 3, Bytes(15, 7)},  // a flat plane stays flat
  };
  for (const Case &c : cases) EXPECT_EQ(resize_c1(c.src, c.sw, c.sh, c.dw, c.dh), c.want) << c.sw << "x" << c.sh;
}

TEST(BilinearResize, WeightTables) {
  struct Case {
    int src, dst, ch;
    std::vector<int32_t> ofs;
    std::vector<int16_t> coef;
  };
  // Each destination index has one offset and a pair of weights that sums to 2048. For 4 -> 3,
  // index 0 samples at 0.5 * 4 / 3 - 0.5 = 0.1667, so the right weight is 341 and the left 1707.
  // For 2 -> 4 the last sample falls at 1.25, past the last pixel; its offset stays at 0 with
  // weights 0 and 2048, so the pair read at offset and offset + 1 never leaves the row.
  const Case cases[] = {
      {2, 4, 1, {0, 0, 0, 0}, {2048, 0, 1536, 512, 512, 1536, 0, 2048}},
      {4, 3, 1, {0, 1, 2}, {1707, 341, 1024, 1024, 341, 1707}},
      {4, 3, 4, {0, 4, 8}, {1707, 341, 1024, 1024, 341, 1707}},  // byte offsets of the first channel
      {3, 1, 2, {2}, {2048, 0}},
  };
  for (const Case &c : cases) {
    std::vector<int32_t> ofs(c.dst);
    std::vector<int16_t> coef(2 * c.dst);
    resize_coef_table(c.src, c.dst, c.ch, ofs.data(), coef.data());
    EXPECT_EQ(ofs, c.ofs) << c.src << "->" << c.dst;
    EXPECT_EQ(coef, c.coef) << c.src << "->" << c.dst;
  }
}

// Each channel of an interleaved plane is resized as the one-channel plane of
// that channel would be.
TEST(BilinearResize, ChannelsAreIndependent) {
  // The width grows and the height shrinks, so one run covers both directions.
  const int sw = 13, sh = 7, dw = 29, dh = 5;
  for (int ch : {2, 4}) {
    // The source has exactly the bytes of its tight rows and ends at the guard page, so a vector
    // load past the last pixel faults.
    test::GuardedBuffer src(size_t(sw) * sh * ch);
    src.fill_random(uint32_t(ch));
    Bytes dst(size_t(dw) * dh * ch);
    auto prim = ch == 2 ? resize_bilinear_c2 : resize_bilinear_c4;
    ASSERT_EQ(prim(src.data(), sw, sh, sw * ch, dst.data(), dw, dh, dw * ch), 0);
    for (int c = 0; c < ch; ++c) {
      Bytes plane(size_t(sw) * sh), want(size_t(dw) * dh);
      // Both planes are tight, so pixel i of channel c is at i * ch + c with no row arithmetic.
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = src.data()[i * ch + c];
      for (size_t i = 0; i < want.size(); ++i) want[i] = dst[i * ch + c];
      EXPECT_EQ(resize_c1(plane, sw, sh, dw, dh), want) << "channels " << ch << ", channel " << c;
    }
  }
}

TEST(BilinearResize, PrimitivesRefusePlanesTooSmallToInterpolate) {
  Bytes src(16, 1), dst(16, 0xEE);
  // The three refusals are a single source column, a single source row and a negative destination
  // width. A destination width of 0, further down, counts as success instead.
  EXPECT_EQ(resize_bilinear_c1(src.data(), 1, 4, 4, dst.data(), 2, 2, 2), -1);
  EXPECT_EQ(resize_bilinear_c2(src.data(), 4, 1, 8, dst.data(), 2, 2, 4), -1);
  EXPECT_EQ(resize_bilinear_c4(src.data(), 2, 2, 8, dst.data(), -1, 2, 8), -1);
  EXPECT_EQ(dst, Bytes(16, 0xEE));
  EXPECT_EQ(resize_bilinear_c1(src.data(), 2, 2, 2, dst.data(), 0, 3, 1), 0);  // nothing to write
  EXPECT_EQ(dst, Bytes(16, 0xEE));
}

class ImageResize : public ::testing::Test {
 protected:
  // As a fixture member this lives from before each test body until after it, covering the calls
  // whose messages are captured.
  test::DebugLogOn log_{1};
};

TEST_F(ImageResize, DestinationSizeLimits) {
  struct Case {
    uint32_t dw, dh;
    int32_t result;
  };
  // The limit of 512 is inclusive and holds for each side separately. 1 x 1 is accepted although
  // its chroma size halves to 0.
  const Case cases[] = {{512, 512, 0}, {513, 512, -1}, {512, 513, -1}, {0, 8, -1}, {8, 0, -1}, {1, 1, 0}};
  test::GuardedImage src(16, 16, 16, test::yuv420sp_bytes(16, 16, 16, 16));
  src.buf.fill_random(1);
  for (const Case &c : cases) {
    img_buf dst_img{nullptr, c.dw, c.dw, c.dh};
    // The height is raised by one to leave room for the pad row of odd heights. The final + 1
    // keeps data() non-null when a side is 0, so those cases are refused for their size and not
    // for a null pointer.
    std::vector<uint8_t> dst(size_t(c.dw) * (c.dh + 1) * 3 / 2 + 1);
    dst_img.data = dst.data();
    // A capture per case keeps the messages of one case out of the next comparison.
    test::StdoutCapture out;
    EXPECT_EQ(img_resize_bl(&src.img, &dst_img), c.result) << c.dw << "x" << c.dh;
    const std::vector<std::string> want = c.result == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Invalid args."};
    EXPECT_EQ(test::zva_messages(out.text()), want) << c.dw << "x" << c.dh;
  }
  test::StdoutCapture out;
  EXPECT_EQ(img_resize_bl(nullptr, &src.img), -1);
  // Data, stride and height are usable here, so the zero width alone causes the refusal.
  img_buf empty{src.img.data, 16, 0, 16};
  EXPECT_EQ(img_resize_bl(&empty, &src.img), -1);
  EXPECT_EQ(test::count_zva_message(out.text(), "Invalid args."), 2);
}

// The YUV420 chroma plane is resized at half size: a source below 4 x 4
// would hand the chroma primitive a single column or row.
TEST_F(ImageResize, RefusesSourcesTooSmallForTheirPlanes) {
  struct Case {
    uint32_t sw, sh;
    bool rgba;
  };
  // A width of 3 halves to one chroma pair, which cannot be interpolated. RGBA has no chroma
  // plane, so there only a side of 1 is too small.
  const Case cases[] = {{3, 8, false}, {8, 3, false}, {2, 2, false}, {1, 4, true}, {4, 1, true}};
  for (const Case &c : cases) {
    const uint32_t bpp = c.rgba ? 4 : 1;
    test::GuardedImage src(c.sw * bpp, c.sw, c.sh, size_t(c.sw) * bpp * (c.sh + 1) * 2);
    test::GuardedImage dst(8 * bpp, 8, 8, size_t(8) * bpp * 12);
    dst.buf.fill(0xEE);
    test::StdoutCapture out;
    EXPECT_EQ(c.rgba ? img_resize_bl_rgba(&src.img, &dst.img) : img_resize_bl_yuv420sp(&src.img, &dst.img), -1);
    EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"Invalid args."}) << c.sw << "x" << c.sh;
    EXPECT_EQ(dst.buf.bytes(), std::vector<uint8_t>(dst.buf.size(), 0xEE));
  }
  // Equal sizes need no interpolation and are still copied.
  test::GuardedImage a(2, 2, 2, 6), b(2, 2, 2, 6);
  a.buf.fill_random(3);
  EXPECT_EQ(img_resize_bl_yuv420sp(&a.img, &b.img), 0);
  EXPECT_EQ(a.buf.bytes(), b.buf.bytes());
}

TEST_F(ImageResize, EqualSizesCopyRowsAcrossStrides) {
  const uint32_t w = 6, h = 5;  // odd height: chroma after 6 rows, 2 chroma rows
  test::GuardedImage src(9, w, h, size_t(9) * 9);
  test::GuardedImage dst(7, w, h, size_t(7) * 9);
  src.buf.fill_random(4);
  dst.buf.fill(0xEE);
  ASSERT_EQ(img_resize_bl_yuv420sp(&src.img, &dst.img), 0);
  // Starting from 0xEE also checks what must not be written: byte 6 of each row, the pad row 5 and
  // the spare row 8.
  std::vector<uint8_t> want(dst.buf.size(), 0xEE);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t x = 0; x < w; ++x) want[r * 7 + x] = src.buf.data()[r * 9 + x];
  // A chroma row holds w / 2 pairs, so it is as many bytes wide as a luma row.
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t x = 0; x < w; ++x) want[(6 + r) * 7 + x] = src.buf.data()[(6 + r) * 9 + x];
  EXPECT_EQ(dst.buf.bytes(), want);

  // A row is 6 * 4 = 24 bytes. The destination ends after the last row's 24 bytes, so copying a
  // full stride of 26 there would hit the guard page.
  test::GuardedImage rgba_src(30, 6, 3, 90), rgba_dst(26, 6, 3, 26 * 2 + 24);
  rgba_src.buf.fill_random(5);
  ASSERT_EQ(img_resize_bl_rgba(&rgba_src.img, &rgba_dst.img), 0);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t x = 0; x < 24; ++x) EXPECT_EQ(rgba_dst.buf.data()[r * 26 + x], rgba_src.buf.data()[r * 30 + x]);
}

// Planes of a YUV420 resize: luma through the one-channel kernel, chroma at
// stride x (height rounded up to even) through the two-channel one at half
// the sizes.
TEST_F(ImageResize, Yuv420PlanesAndOddHeights) {
  const uint32_t sw = 10, sh = 7, ss = 12, dw = 6, dh = 5, ds = 8;
  test::GuardedImage src(ss, sw, sh, test::yuv420sp_bytes(ss, sw, sh, 8));
  test::GuardedImage dst(ds, dw, dh, test::yuv420sp_bytes(ds, dw, dh, 6));
  src.buf.fill_random(6);
  dst.buf.fill(0xEE);
  ASSERT_EQ(img_resize_bl(&src.img, &dst.img), 0);

  std::vector<uint8_t> want(dst.buf.size(), 0xEE);
  ASSERT_EQ(resize_bilinear_c1(src.buf.data(), sw, sh, ss, want.data(), dw, dh, ds), 0);
  // Chroma starts at 12 * 8 = 96 in the source and 8 * 6 = 48 in the destination. Sizes halve
  // rounding down, from 5 x 3 pairs to 3 x 2, so the odd last luma row has no chroma of its own.
  ASSERT_EQ(resize_bilinear_c2(src.buf.data() + ss * 8, sw / 2, sh / 2, ss, want.data() + ds * 6, dw / 2, dh / 2, ds),
            0);
  EXPECT_EQ(dst.buf.bytes(), want);
  // The luma row 5 (the pad row of the odd height) is untouched.
  for (uint32_t x = 0; x < ds; ++x) EXPECT_EQ(dst.buf.data()[5 * ds + x], 0xEE);
}

TEST_F(ImageResize, RgbaUsesTheFourChannelKernel) {
  // The stride of 39 is not a multiple of 4, so rows start at addresses unaligned for whole
  // pixels. The last row has only its 36 pixel bytes before the guard page.
  test::GuardedImage src(4 * 9 + 3, 9, 5, size_t(39) * 4 + 36);
  test::GuardedImage dst(4 * 4, 4, 11, size_t(16) * 11);
  src.buf.fill_random(7);
  ASSERT_EQ(img_resize_bl_rgba(&src.img, &dst.img), 0);
  std::vector<uint8_t> want(dst.buf.size());
  ASSERT_EQ(resize_bilinear_c4(src.buf.data(), 9, 5, 39, want.data(), 4, 11, 16), 0);
  EXPECT_EQ(dst.buf.bytes(), want);
}

}  // namespace

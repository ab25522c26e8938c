// Face crop and luma-only resize: the window rules, the 7-bit corner-aligned
// interpolation, and the vector column table against its scalar twin.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/iqa/iqa_internal.h"
#include "zva/iqa/iqa_test_util.h"
#include "zva/zva.h"

namespace {

// Each test builds small source buffers, wraps them in img_buf records and hands them to the crop
// or the resize, then checks the return code, the logged message and the destination bytes.
// Expected pixels come from direct indexing, hand-worked numbers or the scalar twin run on the
// same input. Destinations are often prefilled with a marker byte, so a write outside the allowed
// area shows up. The helper here packs a crop origin into one word, x in the low 16 bits and y in
// the high 16; the casts through uint16_t keep a negative x from spilling its sign bits into y.
uint32_t origin(int16_t x, int16_t y) {
  return static_cast<uint32_t>(static_cast<uint16_t>(x)) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16;
}

struct CropCase {
  const char *name;
  uint32_t sw, sh, dw, dh;
  int16_t x, y;
  int32_t bpp;
  bool accepted;
};

// The accepted window ends exactly on the edges: 6 + 4 = 10 columns and 5 + 3 = 8 rows. The
// wrapping case needs an origin of 1, because 1 + 0xFFFFFFFF is 0 in 32 bits and a sum taken that
// way would look as if it fitted in 10.
constexpr CropCase kCropCases[] = {
    {"touches right and bottom edges", 10, 8, 4, 3, 6, 5, 1, true},
    {"one column past the right edge", 10, 8, 4, 3, 7, 5, 1, false},
    {"one row past the bottom edge", 10, 8, 4, 3, 6, 6, 1, false},
    {"origin y -1", 10, 8, 4, 3, 0, -1, 1, false},
    {"origin x -1", 10, 8, 4, 3, -1, 0, 1, false},
    {"three bytes per pixel at the corner", 10, 8, 4, 3, 6, 5, 3, true},
    {"destination width 0", 10, 8, 0, 3, 0, 0, 1, false},
    {"destination height 0", 10, 8, 4, 0, 0, 0, 1, false},
    {"source width 0", 0, 8, 4, 3, 0, 0, 1, false},
    {"source height 0", 10, 0, 4, 3, 0, 0, 1, false},
    {"window width wrapping 32 bits", 10, 8, 0xFFFFFFFFu, 3, 1, 0, 1, false},
    {"no bytes per pixel", 10, 8, 4, 3, 0, 0, 0, false},
    {"negative bytes per pixel", 10, 8, 4, 3, 0, 0, -3, false},
};

TEST(FaceCrop, WindowRules) {
  test::DebugLogOn log(3);
  for (const CropCase &c : kCropCases) {
    SCOPED_TRACE(c.name);
    // Cases with zero or negative bpp still need a valid buffer size and stride, so one byte per
    // pixel stands in for them here; the call itself gets the raw bpp. The extra byte in the
    // source keeps it non-empty when its width or height is 0, so the size is what gets refused
    // and not the pointer.
    const int32_t p = c.bpp > 0 ? c.bpp : 1;
    std::vector<uint8_t> src = iqa_test::random_bytes(size_t{c.sw} * c.sh * p + 1, 7);
    // Big enough for every accepted window; refused ones must leave it as is.
    std::vector<uint8_t> dst(64 * 3, 0xA5);
    // The destination stride is given as 0, yet the rows are expected packed at dw * bpp bytes.
    img_buf s{src.data(), c.sw * p, c.sw, c.sh}, d{dst.data(), 0, c.dw, c.dh};
    test::StdoutCapture out;
    const int rc = img_crop_zva_iqa(&d, origin(c.x, c.y), &s, c.bpp);
    const std::string text = out.text();
    if (!c.accepted) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(test::zva_messages(text), std::vector<std::string>{"Invalid args"});
      EXPECT_EQ(dst, std::vector<uint8_t>(64 * 3, 0xA5));
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(text.empty());
    for (uint32_t r = 0; r < c.dh; ++r)
      for (uint32_t b = 0; b < c.dw * p; ++b)
        ASSERT_EQ(dst[r * c.dw * p + b], src[((c.y + r) * c.sw + c.x) * p + b]) << "row " << r << " byte " << b;
    // The byte right after the last row must keep its marker; the largest accepted window, 4 x 3 x
    // 3 = 36 bytes, leaves room for it in the 192-byte buffer.
    EXPECT_EQ(dst[c.dw * c.dh * p], 0xA5) << "wrote past the window";
  }
}

// Source and destination may share the pixel array because all four calls are refused. The record
// without data has valid sizes, so only its null pointer can be the cause.
TEST(FaceCrop, MissingRecordOrDataIsRefused) {
  test::DebugLogOn log(3);
  uint8_t pixels[16] = {};
  img_buf s{pixels, 4, 4, 4}, d{pixels, 2, 2, 2}, no_data{nullptr, 2, 2, 2};
  test::StdoutCapture out;
  EXPECT_EQ(img_crop_zva_iqa(nullptr, 0, &s, 1), -1);
  EXPECT_EQ(img_crop_zva_iqa(&d, 0, nullptr, 1), -1);
  EXPECT_EQ(img_crop_zva_iqa(&no_data, 0, &s, 1), -1);
  EXPECT_EQ(img_crop_zva_iqa(&d, 0, &no_data, 1), -1);
  EXPECT_EQ(test::count_zva_message(out.text(), "Invalid args"), 4);
}

// Resizes a w x h plane given row by row and returns the destination rows.
std::vector<uint8_t> resize(const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  std::vector<uint8_t> dst(size_t{dw} * dh, 0xEE);
  // The cast is needed because img_buf holds a non-const pointer for both roles; the source is
  // only read. Both strides equal the widths, so the returned rows are contiguous.
  img_buf s{const_cast<uint8_t *>(src.data()), sw, sw, sh}, d{dst.data(), dw, dw, dh};
  EXPECT_EQ(img_resize_bl_only_y(&s, &d), 0);
  return dst;
}

// The step is (source size << 7) / destination size, here 256 / 4 = 64, or half a pixel. In the 4
// x 4 result, 138 comes from 50 in row 0 and 227 in row 2: 50 + floor(177 * 64 / 128) = 50 + 88.
TEST(LumaOnlyResize, CornerAlignedSevenBitInterpolation) {
  // 2 -> 4 columns: xs = 64, columns sample 0, 0.5, 1 (last, weight 0), 1.5.
  EXPECT_EQ(resize({0, 255}, 2, 1, 4, 1), (std::vector<uint8_t>{0, 127, 255, 255}));
  // Falling ramps round toward minus infinity: 255 + floor(-127.5) = 127.
  EXPECT_EQ(resize({255, 0}, 2, 1, 4, 1), (std::vector<uint8_t>{255, 127, 0, 0}));
  // Both directions: row 1 interpolates rows 0 and 1, rows 2-3 repeat the last.
  EXPECT_EQ(resize({0, 100, 200, 255}, 2, 2, 4, 4),
            (std::vector<uint8_t>{0, 50, 100, 100, 100, 138, 177, 177, 200, 227, 255, 255, 200, 227, 255, 255}));
}

// The step is (80 << 7) / 40 = 256, exactly two pixels, so the interpolation weight is 0 at each
// position and the result is a plain pick with no averaging.
TEST(LumaOnlyResize, HalvingSamplesEverySecondPixel) {
  const std::vector<uint8_t> src = iqa_test::random_bytes(80 * 80, 3);
  const std::vector<uint8_t> dst = resize(src, 80, 80, 40, 40);
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(dst[y * 40 + x], src[2 * y * 80 + 2 * x]) << x << "," << y;
}

TEST(LumaOnlyResize, SizeLimits) {
  test::DebugLogOn log(3);
  // The destination holds 513 x 513 bytes, so even a refused size would stay within the buffer if
  // it were processed.
  std::vector<uint8_t> src(4 * 4, 9), dst(513 * 513);
  struct Case {
    uint32_t sw, sh, dw, dh;
    int rc;
  } cases[] = {{4, 4, 512, 512, 0}, {4, 4, 513, 4, -1}, {4, 4, 4, 513, -1}, {4, 4, 0, 4, -1},
               {4, 4, 4, 0, -1},    {0, 4, 4, 4, -1},   {4, 0, 4, 4, -1},   {4, 4, 1, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    img_buf s{src.data(), 4, c.sw, c.sh}, d{dst.data(), c.dw, c.dw, c.dh};
    test::StdoutCapture out;
    EXPECT_EQ(img_resize_bl_only_y(&s, &d), c.rc);
    // This message ends with a full stop, unlike the one from the crop, and the match depends on
    // it.
    EXPECT_EQ(test::count_zva_message(out.text(), "Invalid args."), c.rc == 0 ? 0 : 1);
  }
  img_buf s{src.data(), 4, 4, 4}, d{dst.data(), 4, 4, 4}, no_data{nullptr, 4, 4, 4};
  test::StdoutCapture out;
  EXPECT_EQ(img_resize_bl_only_y(nullptr, &d), -1);
  EXPECT_EQ(img_resize_bl_only_y(&s, nullptr), -1);
  EXPECT_EQ(img_resize_bl_only_y(&no_data, &d), -1);
  EXPECT_EQ(img_resize_bl_only_y(&s, &no_data), -1);
  EXPECT_EQ(test::count_zva_message(out.text(), "Invalid args."), 4);
}

// When no scaling is needed, the strides decide how much is copied, and the two blocks pin down
// both outcomes for the padding bytes.
TEST(LumaOnlyResize, EqualSizesCopy) {
  const std::vector<uint8_t> src = iqa_test::random_bytes(6 * 3, 11);  // 4 x 3, stride 6
  {
    // Equal strides: one block, the padding bytes included.
    std::vector<uint8_t> dst(6 * 3, 0);
    img_buf s{const_cast<uint8_t *>(src.data()), 6, 4, 3}, d{dst.data(), 6, 4, 3};
    ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
    EXPECT_EQ(dst, src);
  }
  {
    // Different strides: the width of each row only.
    std::vector<uint8_t> dst(5 * 3, 0);
    img_buf s{const_cast<uint8_t *>(src.data()), 6, 4, 3}, d{dst.data(), 5, 4, 3};
    ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
    for (uint32_t r = 0; r < 3; ++r) {
      EXPECT_EQ(memcmp(&dst[r * 5], &src[r * 6], 4), 0) << "row " << r;
      // Column 4 lies beyond the width of 4 but inside the stride of 5, so it must keep its
      // initial 0.
      EXPECT_EQ(dst[r * 5 + 4], 0) << "padding of row " << r;
    }
  }
}

TEST(LumaOnlyResize, VectorColumnTableEqualsScalar) {
  // The widths sit below, at and above multiples of 8 and 16, which exercises both full vectors
  // and scalar tails.
  const uint32_t widths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 40, 63, 200, 511, 512};
  // The last two sources overflow the 32-bit shift below: (1 << 25) << 7 wraps to 0, giving a step
  // of 0. Both versions receive the same wrapped step and must still agree.
  const uint32_t sources[] = {1, 2, 5, 40, 199, 640, 1920, 1u << 25, 0xFFFFFFFFu};
  iqa_test::for_each_target([&] {
    for (uint32_t dw : widths) {
      for (uint32_t sw : sources) {
        const uint32_t xs = (sw << kOnlyYFracBits) / dw;
        std::vector<uint32_t> sx(kOnlyYMaxDst), fx(kOnlyYMaxDst), sx_ref(kOnlyYMaxDst), fx_ref(kOnlyYMaxDst);
        only_y_col_table(xs, sw, dw, sx.data(), fx.data());
        only_y_col_table_ref(xs, sw, dw, sx_ref.data(), fx_ref.data());
        // Only the first dw entries are compared; what either version leaves in the rest of the
        // tables is not part of the contract.
        ASSERT_TRUE(std::equal(sx_ref.begin(), sx_ref.begin() + dw, sx.begin())) << sw << " -> " << dw;
        ASSERT_TRUE(std::equal(fx_ref.begin(), fx_ref.begin() + dw, fx.begin())) << sw << " -> " << dw;
      }
    }
  });
}

// The two pads are added to the widths to form the strides, so a pad of 0 means tightly packed
// rows.
struct Geometry {
  uint32_t sw, sh, dw, dh, sstride_pad, dstride_pad;
};
constexpr Geometry kGeometries[] = {
    {200, 200, 40, 40, 0, 0}, {641, 479, 320, 241, 3, 5}, {4, 4, 512, 512, 0, 0}, {17, 9, 16, 8, 0, 1},
    {2, 2, 1, 1, 0, 0},       {1, 1, 7, 5, 0, 0},         {33, 47, 40, 40, 1, 0}, {1920, 1080, 512, 288, 0, 0},
    {13, 13, 40, 40, 0, 0},   {40, 1, 9, 17, 2, 2},
};

TEST(LumaOnlyResize, VectorEqualsScalarOnRandomImages) {
  iqa_test::for_each_target([] {
    for (const Geometry &g : kGeometries) {
      SCOPED_TRACE(testing::Message() << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh);
      const uint32_t ss = g.sw + g.sstride_pad, ds = g.dw + g.dstride_pad;
      // Exactly sized buffers: a read or write past the last row is caught
      // by the address sanitizer.
      std::vector<uint8_t> src = iqa_test::random_bytes(size_t{ss} * (g.sh - 1) + g.sw, g.sw * 31 + g.dh);
      // The reference buffer starts as a copy with the same 0x5A fill, so comparing whole buffers
      // also catches a padding byte that only one version writes.
      std::vector<uint8_t> out(size_t{ds} * (g.dh - 1) + g.dw, 0x5A), ref = out;
      img_buf s{src.data(), ss, g.sw, g.sh}, d{out.data(), ds, g.dw, g.dh}, r{ref.data(), ds, g.dw, g.dh};
      ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
      ASSERT_EQ(img_resize_bl_only_y_ref(&s, &r), 0);
      ASSERT_EQ(out, ref);
    }
  });
}

}  // namespace

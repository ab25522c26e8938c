// Nearest-neighbour resize: the column and row tables (also past 32-bit
// products), chroma lanes, copies and refusals. Chroma sits right after the
// luma rows (stride x height).
#include <gtest/gtest.h>

#include <vector>

#include "zva/image/image_buffer.h"
#include "zva/zva.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Source bytes name their position: luma row * 16 + column, chroma 128 +
// row * 16 + byte column; so each destination byte shows its source.
void label(img_buf &img) {
  for (uint32_t r = 0; r < img.height; ++r)
    for (uint32_t x = 0; x < img.width; ++x) img.data[r * img.stride + x] = uint8_t(r * 16 + x);
  for (uint32_t r = 0; r < img.height / 2; ++r)
    for (uint32_t x = 0; x < img.width; ++x) img.data[(img.height + r) * img.stride + x] = uint8_t(128 + r * 16 + x);
}

struct Sources {
  std::vector<uint32_t> luma_cols, luma_rows, chroma_cols, chroma_rows;
};

// Resizes a labelled source on tight guarded buffers and decodes where every
// destination byte of the first row and column of each plane came from.
Sources resize_labelled(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  test::GuardedImage src(sw + 1, sw, sh, test::yuv420sp_bytes(sw + 1, sw, sh, sh));
  test::GuardedImage dst(dw + 2, dw, dh, test::yuv420sp_bytes(dw + 2, dw, dh, dh));
  label(src.img);
  EXPECT_EQ(img_resize_nn(&src.img, &dst.img), 0);
  Sources s;
  const uint8_t *d = dst.buf.data();
  const uint8_t *uv = d + size_t(dst.img.stride) * dh;
  for (uint32_t x = 0; x < dw; ++x) s.luma_cols.push_back(d[x] % 16);
  for (uint32_t r = 0; r < dh; ++r) s.luma_rows.push_back(d[r * dst.img.stride] / 16);
  if (dh >= 2) {
    for (uint32_t x = 0; x < dw; ++x) s.chroma_cols.push_back((uv[x] - 128) % 16);
    for (uint32_t r = 0; r < dh / 2; ++r) s.chroma_rows.push_back((uv[r * dst.img.stride] - 128) / 16);
  }
  return s;
}

using V = std::vector<uint32_t>;

TEST(NearestResize, ColumnAndRowTables) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    V luma_cols, chroma_cols, luma_rows, chroma_rows;
  };
  const Case cases[] = {
      // 4 -> 8: the chroma entry 4 (past the row) steps back to 2, its lane.
      {4, 4, 8, 8, {0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 1, 2, 3, 2, 3}, {0, 0, 1, 1, 2, 2, 3, 3}, {0, 0, 1, 1}},
      {8, 8, 4, 4, {0, 2, 4, 6}, {0, 3, 4, 7}, {0, 2, 4, 6}, {0, 2}},
      {5, 6, 3, 2, {0, 1, 3}, {0, 1, 4}, {0, 3}, {0}},
      // An odd source height has 1 chroma row here; rows past it repeat it.
      {4, 3, 4, 6, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 0, 1, 1, 2, 2}, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    const Sources s = resize_labelled(c.sw, c.sh, c.dw, c.dh);
    EXPECT_EQ(s.luma_cols, c.luma_cols) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_EQ(s.chroma_cols, c.chroma_cols) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_EQ(s.luma_rows, c.luma_rows) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_EQ(s.chroma_rows, c.chroma_rows) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

// Sizes whose index times size passes 32 bits: column j still comes from
// floor(j * sw / dw) and row i from floor(i * sh / dh), up and down.
TEST(NearestResize, TablesPastThirtyTwoBitProducts) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{70001, 2, 65537, 1}, {65537, 2, 70001, 2}, {2, 70001, 2, 65537}, {3, 65537, 2, 70001}};
  for (const Case &c : cases) {
    test::GuardedImage src(c.sw, c.sw, c.sh, test::yuv420sp_bytes(c.sw, c.sw, c.sh, c.sh));
    test::GuardedImage dst(c.dw, c.dw, c.dh, test::yuv420sp_bytes(c.dw, c.dw, c.dh, c.dh));
    src.buf.fill_random(c.sw + c.sh);
    ASSERT_EQ(img_resize_nn(&src.img, &dst.img), 0);
    size_t wrong = 0;
    for (uint64_t i = 0; i < c.dh; ++i)
      for (uint64_t j = 0; j < c.dw; j += 97) {
        const uint64_t sy = i * c.sh / c.dh, sx = j * c.sw / c.dw;
        wrong += dst.buf.data()[i * c.dw + j] != src.buf.data()[sy * c.sw + sx];
      }
    EXPECT_EQ(wrong, 0u) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(NearestResize, ChromaKeepsItsComponentLane) {
  const Sources s = resize_labelled(10, 4, 37, 4);
  for (size_t j = 0; j < s.chroma_cols.size(); ++j) {
    EXPECT_EQ(s.chroma_cols[j] % 2, j % 2) << j;
    EXPECT_LT(s.chroma_cols[j], 10u) << j;
  }
}

TEST(NearestResize, EqualSizesCopy) {
  const uint32_t w = 6, h = 5;
  for (uint32_t dst_stride : {8u, 7u}) {
    test::GuardedImage src(8, w, h, size_t(8) * (h + h / 2)), dst(dst_stride, w, h, size_t(dst_stride) * (h + h / 2));
    src.buf.fill_random(dst_stride);
    dst.buf.fill(0xEE);
    ASSERT_EQ(img_resize_nn(&src.img, &dst.img), 0);
    for (uint32_t r = 0; r < h + h / 2; ++r) {
      for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(dst.buf.data()[r * dst_stride + x], src.buf.data()[r * 8 + x]);
      // Equal strides copy the whole block, padding included.
      for (uint32_t x = w; x < dst_stride; ++x)
        EXPECT_EQ(dst.buf.data()[r * dst_stride + x], dst_stride == 8 ? src.buf.data()[r * 8 + x] : 0xEE);
    }
  }
}

TEST(NearestResize, Refusals) {
  test::GuardedImage good(8, 8, 8, 96), dst(8, 8, 8, 96);
  dst.buf.fill(0xEE);
  img_buf no_data{nullptr, 8, 8, 8}, one_col{good.buf.data(), 8, 1, 8}, one_row{good.buf.data(), 8, 8, 1},
      zero_dst{dst.buf.data(), 8, 0, 8};
  EXPECT_EQ(img_resize_nn(nullptr, &dst.img), -1);
  EXPECT_EQ(img_resize_nn(&good.img, nullptr), -1);
  EXPECT_EQ(img_resize_nn(&no_data, &dst.img), -1);
  EXPECT_EQ(img_resize_nn(&one_col, &dst.img), -1);
  EXPECT_EQ(img_resize_nn(&one_row, &dst.img), -1);
  EXPECT_EQ(img_resize_nn(&good.img, &zero_dst), -1);
  EXPECT_EQ(dst.buf.bytes(), Bytes(96, 0xEE));
}

}  // namespace

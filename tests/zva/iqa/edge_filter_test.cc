// Edge filter: replicated borders, the Laplacian responses the assessment
// relies on, and the vector interior with folded borders against both the
// scalar reference and a convolution over a padded copy made here.
#include <stdlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zva/iqa/iqa_internal.h"
#include "zva/iqa/iqa_test_util.h"
#include "zva/zva.h"

namespace {

const int32_t kLaplacian[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};

std::vector<int32_t> filter(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, const int32_t *kernel) {
  std::vector<int32_t> dst(size_t{w} * h, -7);
  EXPECT_EQ(zva_filter_cal_fast(dst.data(), w, h, src.data(), kernel), 0);
  return dst;
}

// The same response computed another way: pad the image by one replicated
// pixel on every side, then convolve without any index clamping. The sum is
// exact in 64 bits and then reduced modulo 2^32 like the filter's.
std::vector<int32_t> padded_convolution(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, const int32_t *k) {
  const uint32_t pw = w + 2;
  std::vector<uint8_t> pad(size_t{pw} * (h + 2));
  for (uint32_t y = 0; y < h + 2; ++y) {
    const uint32_t sy = y == 0 ? 0 : (y > h ? h - 1 : y - 1);
    for (uint32_t x = 0; x < pw; ++x) {
      const uint32_t sx = x == 0 ? 0 : (x > w ? w - 1 : x - 1);
      pad[y * pw + x] = src[sy * w + sx];
    }
  }
  std::vector<int32_t> out(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int64_t sum = 0;
      for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) sum += int64_t{pad[(y + i) * pw + x + j]} * k[i * 3 + j];
      const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(sum));
      out[y * w + x] = s == INT32_MIN ? s : abs(s);
    }
  }
  return out;
}

TEST(EdgeFilter, UniformImageHasNoEdgesBordersIncluded) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{40, 40}, {3, 3}, {17, 5}, {64, 33}};
  for (const Size &s : sizes) {
    for (uint8_t v : {0, 1, 120, 255}) {
      const std::vector<int32_t> out = filter(std::vector<uint8_t>(size_t{s.w} * s.h, v), s.w, s.h, kLaplacian);
      EXPECT_EQ(out, std::vector<int32_t>(out.size(), 0)) << s.w << "x" << s.h << " of " << int(v);
    }
  }
}

TEST(EdgeFilter, SingleBrightPixelInside) {
  constexpr uint32_t kW = 21, kH = 9, kX = 10, kY = 4;
  constexpr int32_t v = 200;
  std::vector<uint8_t> src(kW * kH, 0);
  src[kY * kW + kX] = v;
  const std::vector<int32_t> out = filter(src, kW, kH, kLaplacian);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const int dx = abs(int(x) - int(kX)), dy = abs(int(y) - int(kY));
      const int32_t expected = dx > 1 || dy > 1 ? 0 : dx + dy == 0 ? 20 * v : dx + dy == 1 ? 4 * v : v;
      ASSERT_EQ(out[y * kW + x], expected) << x << "," << y;
    }
  }
}

TEST(EdgeFilter, SingleBrightPixelInEachCorner) {
  constexpr uint32_t kW = 19, kH = 7;
  constexpr int32_t v = 255;
  const uint32_t corners[4][2] = {{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}};
  for (const auto &c : corners) {
    std::vector<uint8_t> src(kW * kH, 0);
    src[c[1] * kW + c[0]] = v;
    const std::vector<int32_t> out = filter(src, kW, kH, kLaplacian);
    // The corner's own sample also takes weights 0, 1 and 3: |-20 + 4 + 4 + 1| v.
    EXPECT_EQ(out[c[1] * kW + c[0]], 11 * v) << c[0] << "," << c[1];
    EXPECT_EQ(out, padded_convolution(src, kW, kH, kLaplacian)) << c[0] << "," << c[1];
  }
}

TEST(EdgeFilter, MissingArgumentLeavesDestinationUntouched) {
  std::vector<uint8_t> src(4 * 4, 9);
  std::vector<int32_t> dst(4 * 4, -7);
  EXPECT_EQ(zva_filter_cal_fast(dst.data(), 4, 4, src.data(), nullptr), -1);
  EXPECT_EQ(zva_filter_cal_fast(dst.data(), 4, 4, nullptr, kLaplacian), -1);
  EXPECT_EQ(zva_filter_cal_fast(nullptr, 4, 4, src.data(), kLaplacian), -1);
  EXPECT_EQ(dst, std::vector<int32_t>(16, -7));
}

struct Geometry {
  uint32_t w, h;
};
// Widths below, at and around one vector of every unit (8 to 32 lanes of
// 16 bits plus the two border columns), odd sizes and tails; and sizes
// below 3, which the same replication rule covers.
constexpr Geometry kGeometries[] = {{40, 40}, {3, 3},  {4, 3},  {9, 5},   {10, 4},  {11, 6},  {17, 3},  {18, 4},
                                    {19, 5},  {33, 7}, {34, 4}, {35, 3},  {65, 9},  {66, 3},  {127, 5}, {640, 12},
                                    {1, 1},   {2, 2},  {1, 6},  {7, 1},   {2, 9},   {8, 2}};

// Narrow kernels run in 16-bit lanes, the rest in 32-bit lanes; the limit
// cases sit on either side of the 16-bit range, the last ones wrap 32 bits.
const int32_t kKernels[][9] = {
    {1, 4, 1, 4, -20, 4, 1, 4, 1},
    {-1, 0, 1, -2, 0, 2, -1, 0, 1},
    {128, 0, 0, 0, -128, 0, 0, 0, 0},
    {-127, -1, 64, 64, 0, 0, 0, 0, 0},
    {-128, -1, 64, 64, 0, 0, 0, 0, 0},
    {129, 0, 0, 0, 0, 0, 0, 0, 0},
    {-300, 7, 9, 1000, -5, 33, 2, 0, -1},
    {INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30), 123456789, -987654321, 77, INT32_MAX, INT32_MIN},
    {8421505, 8421505, 8421505, 8421505, 8421505, 8421505, 8421505, 8421505, 8421505},
};

TEST(EdgeFilter, EqualsPaddedConvolutionOnRandomImages) {
  for (const Geometry &g : kGeometries) {
    for (const auto &k : kKernels) {
      SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " kernel " << k[0] << "," << k[1]);
      const std::vector<uint8_t> src = iqa_test::random_bytes(size_t{g.w} * g.h, g.w * 131 + g.h);
      ASSERT_EQ(filter(src, g.w, g.h, k), padded_convolution(src, g.w, g.h, k));
    }
  }
}

TEST(EdgeFilter, VectorEqualsScalarOnRandomImages) {
  iqa_test::for_each_target([] {
    for (const Geometry &g : kGeometries) {
      for (const auto &k : kKernels) {
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " kernel " << k[0] << "," << k[1]);
        // Exactly sized buffers: any access past either one is caught by
        // the address sanitizer.
        const std::vector<uint8_t> src = iqa_test::random_bytes(size_t{g.w} * g.h, g.h * 977 + g.w);
        std::vector<int32_t> out(size_t{g.w} * g.h, -7), ref = out;
        ASSERT_EQ(zva_filter_cal_fast(out.data(), g.w, g.h, src.data(), k), 0);
        ASSERT_EQ(zva_filter_cal_ref(ref.data(), g.w, g.h, src.data(), k), 0);
        ASSERT_EQ(out, ref);
        if (g.w >= 3 && g.h >= 3) {
          std::vector<int32_t> inner(out.size(), -7), inner_ref = inner;
          filter_interior(inner.data(), g.w, g.h, src.data(), k);
          filter_interior_ref(inner_ref.data(), g.w, g.h, src.data(), k);
          ASSERT_EQ(inner, inner_ref) << "interior kernel alone (borders left untouched)";
        }
      }
    }
  });
}

TEST(EdgeFilter, ExtremeSamplesAtTheSixteenBitLimit) {
  // Samples of only 0 and 255 drive the kernels on either side of the
  // 16-bit limit to the very ends of their range.
  iqa_test::for_each_target([] {
    std::vector<uint8_t> src = iqa_test::random_bytes(37 * 11, 5);
    for (auto &b : src) b = b & 1 ? 255 : 0;
    for (const auto &k : kKernels) {
      std::vector<int32_t> out(src.size()), ref(src.size());
      ASSERT_EQ(zva_filter_cal_fast(out.data(), 37, 11, src.data(), k), 0);
      ASSERT_EQ(zva_filter_cal_ref(ref.data(), 37, 11, src.data(), k), 0);
      ASSERT_EQ(out, ref) << "kernel " << k[0] << "," << k[1];
    }
  });
}

}  // namespace

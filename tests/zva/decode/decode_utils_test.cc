// The exported decoding utilities against their edge cases.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zva/zva.h"

namespace {

// The results are pinned bit for bit as an approximation: for 0 it gives 0x3f77ab00, about 0.967,
// not 1. They are compared as integers because the pattern expected for 1000 is a NaN, which as a
// float would not equal itself.
TEST(DecodeUtils, FastExpBitPatterns) {
  const struct {
    float x;
    uint32_t bits;
  } cases[] = {{0.0f, 0x3f77ab00}, {1.0f, 0x4030553b}, {-1.0f, 0x3ebf00c4}, {0.5f, 0x3fd4001d},
               {-100.0f, 0},       {100.0f, 0x879a2a1c}, {1000.0f, 0xFFFFFFFF}, {NAN, 0}};
  for (const auto &c : cases) EXPECT_EQ(std::bit_cast<uint32_t>(fast_exp(c.x)), c.bits) << c.x;
}

TEST(DecodeUtils, SigmoidFixIsOneFrom18) {
  const std::pair<int, int> cases[] = {{-1000, 0}, {0, 0}, {16, 0}, {17, 0}, {18, 1}, {19, 1}, {100000, 1}};
  for (const auto &[x, want] : cases) EXPECT_EQ(sigmoid_fix(x), want) << x;
}

TEST(DecodeUtils, JudgeKeep) {
  // The reference follows from the frame width. For class 1 at 3840 it is 86 pixels, so 110 is
  // above 1.2 * 86 = 103.2 and kept even with score 0, while 60 is below 0.8 * 86 = 68.8 and
  // dropped even with score 1.
  const int narrow = 1280, full = 3840;  // full: ref 86 (class 1) or 90
  const struct {
    const int *width;
    bvd_box box;
    int keep;
  } cases[] = {
      {&narrow, {0.1f, 0, 0.1f, 0, 0.0f, 1}, 1},              // ref 0: any box with x2 >= x1
      {&narrow, {0.5f, 0, 0.4f, 0, 1.0f, 2}, 0},              // negative width
      {&full, {0.0f, 0, 110.0f / 3840, 0, 0.0f, 1}, 1},        // above 1.2 * ref
      {&full, {0.0f, 0, 60.0f / 3840, 0, 1.0f, 1}, 0},         // below 0.8 * ref
      {&full, {0.0f, 0, 86.0f / 3840, 0, 0.5f, 1}, 0},         // between: class 1 needs > 0.5
      {&full, {0.0f, 0, 90.0f / 3840, 0, 0.5f, 2}, 1},         // other classes >= 0.5
      {&full, {0.0f, 0, 90.0f / 3840, 0, 0.4999f, 2}, 0},
      {&full, {0.0f, 0, 86.0f / 3840, 0, 0.51f, 1}, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(judge_keep(c.box, c.width), c.keep) << c.box.x2 * 3840 << " cls " << c.box.cls;
  }
}

TEST(DecodeUtils, ChangeFixToFloat16MatchesTheElementFormula) {
  std::mt19937 rng(7);
  std::vector<int16_t> src(70);
  for (auto &v : src) v = static_cast<int16_t>(rng());
  src[0] = -32768;
  src[1] = 32767;
  for (int frac : {-20, -3, 0, 1, 8, 15, 30}) {
    for (float scale : {1.0f, 0.3f, -2.5f}) {
      // Rounded the way the results are expected: through double for frac >= 0 and in float below
      // it. The comparison is exact, so another order of operations could differ in the last bit.
      // A frac of 8 divides by 256, one of -3 multiplies by 8.
      const float factor = frac >= 0 ? float((1.0 / ldexp(1.0, frac)) * scale) : ldexpf(1.0f, -frac) * scale;
      // Lengths on both sides of 16 reach full blocks, remainders and their mixtures, such as 33 =
      // 2 * 16 + 1.
      for (int n : {0, 1, 15, 16, 17, 33, 70}) {
        // The extra element keeps its 123 unless the conversion writes past n; with n 0 it is the
        // only one.
        std::vector<float> dst(n + 1, 123.0f);
        change_fix_to_float16(n, dst.data(), src.data(), frac, scale);
        for (int i = 0; i < n; ++i) ASSERT_EQ(dst[i], float(src[i]) * factor) << frac << " " << scale << " " << i;
        EXPECT_EQ(dst[n], 123.0f) << "nothing past n";
      }
    }
  }
  float one = 0;
  const int16_t v256 = 256;
  change_fix_to_float16(1, &one, &v256, 8, 1.0f);
  EXPECT_EQ(one, 1.0f);
}

TEST(DecodeUtils, BvdSortHighestScoreFirst) {
  // The class serves as a tag. The two boxes with score 0.9 have to keep their input order, 2
  // before 4.
  std::vector<bvd_box> boxes = {{0, 0, 0, 0, 0.2f, 1}, {0, 0, 0, 0, 0.9f, 2}, {0, 0, 0, 0, 0.5f, 3},
                                {0, 0, 0, 0, 0.9f, 4}};
  bvd_sort(boxes.data(), 4);
  std::vector<int> order;
  for (const auto &b : boxes) order.push_back(b.cls);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1}));
  bvd_box one = {1, 2, 3, 4, 0.5f, 9};
  const bvd_box copy = one;
  bvd_sort(&one, 1);
  bvd_sort(nullptr, 0);
  EXPECT_EQ(memcmp(&one, &copy, sizeof one), 0);
}

TEST(DecodeUtils, DestoryMemFreesOrIgnoresNull) {
  destory_mem(nullptr);
  destory_mem(malloc(16));  // LeakSanitizer would report the block otherwise
}

}  // namespace

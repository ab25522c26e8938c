// Feature comparison: a clamped single-precision dot product over 512 or 1536
// floats, refused (-1) for a wrong byte length or a missing vector.
#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "zva/zva.h"

namespace {

using CmpFn = float (*)(const float *, const float *, int);

struct Kind {
  const char *name;
  CmpFn cmp;
  int len;  // bytes
};
constexpr Kind kKinds[] = {{"face", zva_cmp_face_feature, 2048}, {"person", zva_cmp_person_feature, 6144}};

// The sum the comparison must reproduce: index order, rounded products.
float reference_dot(const std::vector<float> &a, const std::vector<float> &b) {
  volatile float s = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    volatile float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

TEST(FeatureComparison, RefusesWrongLengthsAndMissingVectors) {
  std::vector<float> a(1536, 0.01f), b(1536, 0.01f);
  for (const Kind &k : kKinds) {
    for (int len : {k.len - 1, k.len + 1, 0, -k.len, k.len == 2048 ? 6144 : 2048}) {
      EXPECT_EQ(k.cmp(a.data(), b.data(), len), -1.0f) << k.name << " " << len;
    }
    EXPECT_EQ(k.cmp(nullptr, b.data(), k.len), -1.0f) << k.name;
    EXPECT_EQ(k.cmp(a.data(), nullptr, k.len), -1.0f) << k.name;
  }
}

TEST(FeatureComparison, ClampsTheDotProductToZeroOne) {
  struct Case {
    float sum, expected;
  } cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
  for (const Kind &k : kKinds) {
    const size_t n = k.len / sizeof(float);
    for (const Case &c : cases) {
      // One product carries the whole sum, the rest are zero.
      std::vector<float> a(n, 0.0f), b(n, 0.0f);
      a[n / 2] = c.sum;
      b[n / 2] = 1.0f;
      EXPECT_EQ(k.cmp(a.data(), b.data(), k.len), c.expected) << k.name << " " << c.sum;
    }
    std::vector<float> a(n, 0.0f), b(n, 1.0f);
    a[3] = NAN;
    EXPECT_TRUE(isnan(k.cmp(a.data(), b.data(), k.len))) << k.name;
  }
}

TEST(FeatureComparison, SumsEveryProductInOrderWithRoundedProducts) {
  for (const Kind &k : kKinds) {
    const size_t n = k.len / sizeof(float);
    std::vector<float> a(n), b(n);
    unsigned seed = 12345;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      a[i] = float((seed >> 8) & 0xFFFF) / 65536.0f * 0.06f - 0.01f;
      seed = seed * 1103515245u + 12345u;
      b[i] = float((seed >> 8) & 0xFFFF) / 65536.0f * 0.06f - 0.01f;
    }
    const float expected = reference_dot(a, b);
    ASSERT_GT(expected, 0.0f);
    ASSERT_LT(expected, 1.0f);
    EXPECT_EQ(k.cmp(a.data(), b.data(), k.len), expected) << k.name;
    // The last element takes part: changing it changes the result.
    a[n - 1] += 0.5f;
    b[n - 1] = 1.0f;
    EXPECT_NE(k.cmp(a.data(), b.data(), k.len), expected) << k.name;
  }
}

}  // namespace

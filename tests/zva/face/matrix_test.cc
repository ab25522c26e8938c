// The matrix kit: index-offset containers, hypotenuse, deviation, product
// and transpose.
#include <math.h>
#include <stddef.h>

#include <gtest/gtest.h>

#include "zva/zva.h"

// Twenty 16-bit values without padding: ten for the landmarks, then ten for the reference
// positions, 20 bytes each.
static_assert(sizeof(fcr_landmarks) == 40);
static_assert(offsetof(fcr_landmarks, src_pts) == 0 && offsetof(fcr_landmarks, dst_pts) == 20);

namespace {

TEST(IndexOffsetVector, CoversItsRangeFromAnyBase) {
  // The range 7..6 is empty but still yields a vector, whereas 5..2 below, which is more than one
  // short, yields null.
  for (const auto &[nl, nh] : {std::pair{1, 5}, {-3, 2}, {0, 0}, {7, 6}, {100, 103}}) {
    float *v = zva_dvector(nl, nh);
    ASSERT_NE(v, nullptr) << nl << ".." << nh;
    for (int i = nl; i <= nh; ++i) v[i] = static_cast<float>(i);
    for (int i = nl; i <= nh; ++i) EXPECT_EQ(v[i], static_cast<float>(i));
    // The base must be the one used to create the vector, since the start of the block is worked
    // out from it.
    free_dvector(v, nl);
  }
  EXPECT_EQ(zva_dvector(5, 2), nullptr);
}

TEST(IndexOffsetMatrix, RowsAreContiguousRowMajor) {
  float **m = zva_dmatrix(1, 2, 1, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(&m[1][2], &m[1][1] + 1);
  EXPECT_EQ(&m[2][1], &m[1][1] + 2);
  EXPECT_EQ(&m[2][2], &m[1][1] + 3);
  // The first row's pointer leads to the element block, so it is used before the row table holding
  // it is released.
  free_dvector(m[1], 1);
  free_dmatrix(m, 1);

  // Other bases: every element addressable, one row length apart.
  float **o = zva_dmatrix(-1, 1, 3, 6);
  ASSERT_NE(o, nullptr);
  for (int r = -1; r <= 1; ++r)
    for (int c = 3; c <= 6; ++c) {
      o[r][c] = static_cast<float>(10 * r + c);
      // Columns 3 to 6 make rows of four. Element [1][6] lies 2 * 4 + 3 = 11 places after the
      // first, the last of twelve.
      EXPECT_EQ(&o[r][c], &o[-1][3] + (r + 1) * 4 + (c - 3));
    }
  EXPECT_EQ(o[1][6], 16.0f);
  free_dvector(o[-1], 3);
  free_dmatrix(o, -1);

  // Here an empty range of rows or columns is refused, although a vector accepts one.
  EXPECT_EQ(zva_dmatrix(2, 1, 1, 2), nullptr);
  EXPECT_EQ(zva_dmatrix(1, 2, 3, 2), nullptr);
}

TEST(SqrtSumSq, IsTheHypotenuseWithoutOverflow) {
  struct Case {
    float a, b, expected;
  };
  // Squaring 3e30 would overflow a float and squaring 1e-30 would underflow to zero, so the plain
  // formula fails on the last two cases. For (0, 0) the tolerance is zero, so the result must be
  // exact.
  for (const Case &c : {Case{3, 4, 5}, {-3, 4, 5}, {3, -4, 5}, {0, 0, 0}, {0, -2, 2}, {4, 3, 5},
                        {3e30f, 4e30f, 5e30f}, {1e-30f, 0, 1e-30f}}) {
    const float r = sqrt_sum_sq(c.a, c.b);
    EXPECT_TRUE(isfinite(r)) << c.a << ", " << c.b;
    EXPECT_NEAR(r, c.expected, c.expected * 1e-6f) << c.a << ", " << c.b;
  }
}

TEST(CalStd, IsThePopulationDeviation) {
  const float x[] = {1, 2, 3, 4};
  float r = -1;
  ASSERT_EQ(cal_std(x, 4, &r), 0);
  // The mean is 2.5 and the squared deviations sum to 5. Dividing by 4 gives 1.25; dividing by n -
  // 1 would not.
  EXPECT_NEAR(r, sqrtf(1.25f), 1e-6f);
  const float same[] = {7, 7, 7};
  ASSERT_EQ(cal_std(same, 3, &r), 0);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(cal_std(nullptr, 4, &r), -1);
  EXPECT_EQ(cal_std(x, 4, nullptr), -1);
}

TEST(MatrixTranspose, SwapsRowsAndColumns) {
  const float a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  float b[10] = {};
  // Five rows of two become two rows of five: element (r, c) moves from r * 2 + c to c * 5 + r, so
  // the 4 at index 3 goes to index 6.
  ASSERT_EQ(zva_matrix_transpose(a, b, 5, 2), 0);
  const float expected[10] = {1, 3, 5, 7, 9, 2, 4, 6, 8, 10};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], expected[i]) << i;
  EXPECT_EQ(zva_matrix_transpose(nullptr, b, 5, 2), -1);
  EXPECT_EQ(zva_matrix_transpose(a, nullptr, 5, 2), -1);
}

TEST(MatrixMultiply, ProductOfRowMajorArrays) {
  const float a[6] = {1, 2, 3, 4, 5, 6};           // 2 x 3
  const float b[6] = {7, 8, 9, 10, 11, 12};        // 3 x 2
  float c[4] = {99, 99, 99, 99};                   // stale values are overwritten
  // The sizes are rows of a, the shared dimension, and columns of b. The first element is 1 * 7 +
  // 2 * 9 + 3 * 11 = 58.
  ASSERT_EQ(zva_matrix_multiply(a, b, c, 2, 3, 2), 0);
  const float expected[4] = {58, 64, 139, 154};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], expected[i]) << i;
  float untouched[1] = {5};
  // Zero rows is a valid request that succeeds without writing.
  EXPECT_EQ(zva_matrix_multiply(a, b, untouched, 0, 3, 2), 0);
  EXPECT_EQ(untouched[0], 5.0f);
  EXPECT_EQ(zva_matrix_multiply(nullptr, b, c, 2, 3, 2), -1);
  EXPECT_EQ(zva_matrix_multiply(a, nullptr, c, 2, 3, 2), -1);
  EXPECT_EQ(zva_matrix_multiply(a, b, nullptr, 2, 3, 2), -1);
}

}  // namespace

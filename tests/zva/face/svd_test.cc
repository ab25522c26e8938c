// The singular value decomposition against an independent double-precision
// reference, and its documented edge cases.
#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/fail_alloc.h"
#include "support/log_capture.h"
#include "zva/zva.h"

namespace {

// An index-offset matrix (ranges from 1) released with the two calls.
class Mat {
 public:
  Mat(int rows, int cols) : rows_(rows), cols_(cols), m_(zva_dmatrix(1, rows, 1, cols)) {}
  ~Mat() {
    // Without this check a failed allocation would make the next line read a row pointer through
    // null.
    if (m_ == nullptr) return;
    free_dvector(m_[1], 1);
    free_dmatrix(m_, 1);
  }
  // The object owns its block and row table, so a copy would release both twice.
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
  float **get() const { return m_; }
  float *operator[](int i) const { return m_[i]; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  int rows_, cols_;
  float **m_;
};

// The vector counterpart of Mat: it owns elements 1 to n and releases them with the same base it
// was created with.
class Vec {
 public:
  explicit Vec(int n) : v_(zva_dvector(1, n)) {}
  ~Vec() { free_dvector(v_, 1); }
  Vec(const Vec &) = delete;
  Vec &operator=(const Vec &) = delete;
  float *get() const { return v_; }
  float &operator[](int i) const { return v_[i]; }

 private:
  float *v_;
};

using Dense = std::vector<std::vector<double>>;

// Singular values by cyclic Jacobi rotations on A^T A in double precision,
// sorted in decreasing order: an independent method.
std::vector<double> reference_singular_values(const Dense &a) {
  const size_t m = a.size(), n = a[0].size();
  Dense g(n, std::vector<double>(n, 0.0));
  // The eigenvalues of A^T A are the squares of A's singular values. The matrix is n x n even when
  // A has fewer rows than columns, so n values always come out, some of them zero.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < m; ++k) g[i][j] += a[k][i] * a[k][j];
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += g[p][q] * g[p][q];
    // The sum of squares above the diagonal measures how far the matrix is from diagonal. The
    // sweep count caps the work if it never gets this small.
    if (off < 1e-30) break;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) {
        // An entry that is already zero needs no rotation and would be a division by zero below.
        if (g[p][q] == 0.0) continue;
        const double theta = (g[q][q] - g[p][p]) / (2.0 * g[p][q]);
        // This is the smaller of the two solutions, so no rotation exceeds 45 degrees. For A =
        // {{2, 1}, {1, 3}} the matrix is {{5, 5}, {5, 10}}, theta is 0.5 and t is 0.618. The
        // diagonal becomes 1.910 and 13.090, whose roots are 1.382 and 3.618.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (fabs(theta) + sqrt(theta * theta + 1.0));
        const double c = 1.0 / sqrt(t * t + 1.0), s = t * c;
        // Columns are rotated first and rows second, which together keep the matrix symmetric.
        // Both old values are saved because each new one needs both.
        for (size_t k = 0; k < n; ++k) {
          const double gkp = g[k][p], gkq = g[k][q];
          g[k][p] = c * gkp - s * gkq;
          g[k][q] = s * gkp + c * gkq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double gpk = g[p][k], gqk = g[q][k];
          g[p][k] = c * gpk - s * gqk;
          g[q][k] = s * gpk + c * gqk;
        }
      }
  }
  std::vector<double> sv(n);
  // Rounding can leave a tiny negative value where the true one is zero, and its root would be
  // NaN.
  for (size_t i = 0; i < n; ++i) sv[i] = sqrt(std::max(0.0, g[i][i]));
  std::sort(sv.rbegin(), sv.rend());
  return sv;
}

// Results copied to indices from 0. U has the shape of the input, V is square and is not
// transposed, and w is in the order cal_svd left it.
struct Decomposition {
  int status;
  Dense u, v;
  std::vector<double> w;
};

Decomposition decompose(const Dense &a) {
  const int m = static_cast<int>(a.size()), n = static_cast<int>(a[0].size());
  Mat am(m, n), vm(n, n);
  Vec w(n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) am[i + 1][j + 1] = static_cast<float>(a[i][j]);
  Decomposition d;
  // The input matrix is overwritten with U, which is why U is read back from am. The copies are
  // made whatever the status, so callers check it first.
  d.status = cal_svd(am.get(), m, n, w.get(), vm.get());
  d.u.assign(m, std::vector<double>(n));
  d.v.assign(n, std::vector<double>(n));
  d.w.resize(n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) d.u[i][j] = am[i + 1][j + 1];
  for (int i = 0; i < n; ++i) {
    d.w[i] = w[i + 1];
    for (int j = 0; j < n; ++j) d.v[i][j] = vm[i + 1][j + 1];
  }
  return d;
}

// Largest |U diag(w) V^T - A|.
double reconstruction_error(const Decomposition &d, const Dense &a) {
  double err = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) {
      double r = 0.0;
      // Both factors are indexed by column k because V is stored untransposed. The sum does not
      // depend on the order of the singular values, so w needs no sorting.
      for (size_t k = 0; k < d.w.size(); ++k) r += d.u[i][k] * d.w[k] * d.v[j][k];
      err = std::max(err, fabs(r - a[i][j]));
    }
  return err;
}

// Largest |X^T X - I| over the columns of x.
double orthonormality_error(const Dense &x) {
  double err = 0.0;
  const size_t n = x[0].size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double dot = 0.0;
      for (const auto &row : x) dot += row[i] * row[j];
      err = std::max(err, fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  return err;
}

TEST(SingularValueDecomposition, MatchesAnIndependentReferenceOnRandomMatrices) {
  std::mt19937 rng(20261220);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  // All shapes from 1 x 1 to 8 x 8 are covered, including those with fewer rows than columns.
  for (int m = 1; m <= 8; ++m) {
    for (int n = 1; n <= 8; ++n) {
      for (int trial = 0; trial < 6; ++trial) {
        Dense a(m, std::vector<double>(n));
        // Values pass through float first, so the reference works on exactly the numbers cal_svd
        // receives and conversion error stays out of the comparison.
        for (auto &row : a)
          for (double &e : row) e = static_cast<double>(static_cast<float>(value(rng)));
        // Some trials are rank-deficient: a repeated column, or a zero one.
        if (trial == 4 && n > 1)
          for (auto &row : a) row[n - 1] = row[0];
        if (trial == 5)
          for (auto &row : a) row[0] = 0.0;
        SCOPED_TRACE(testing::Message() << m << " x " << n << " trial " << trial);
        const Decomposition d = decompose(a);
        ASSERT_EQ(d.status, 0);
        const std::vector<double> ref = reference_singular_values(a);
        // The allowed error grows with the largest singular value and the row count but has a
        // floor for small matrices. With 8 rows and a largest value of 40 it is 1e-5 * 40 * 8 =
        // 0.0032.
        const double tol = 1e-5 * std::max(1.0, ref[0]) * std::max(m, 4);
        for (double w : d.w) EXPECT_GE(w, 0.0);
        // cal_svd promises no order, while the reference is sorted, so a sorted copy is compared.
        std::vector<double> sorted = d.w;
        std::sort(sorted.rbegin(), sorted.rend());
        for (int k = 0; k < n; ++k) EXPECT_NEAR(sorted[k], ref[k], tol) << "k = " << k;
        EXPECT_LT(reconstruction_error(d, a), tol);
        // All of V must be orthonormal, even for rank-deficient input; U is held to this only for
        // the columns kept below.
        EXPECT_LT(orthonormality_error(d.v), 1e-5 * std::max(m, 4));
        // U's columns that carry a singular value are orthonormal; a column
        // of a zero singular value is zero.
        Dense carried(m);
        for (int i = 0; i < m; ++i)
          for (int k = 0; k < n; ++k)
            if (d.w[k] > tol) carried[i].push_back(d.u[i][k]);
        // The choice of columns depends on k alone, so all rows have the same length and looking
        // at the first is enough. It is empty when no singular value exceeds the tolerance, as
        // with an all-zero matrix.
        if (!carried[0].empty()) {
          EXPECT_LT(orthonormality_error(carried), 1e-5 * std::max(m, 4));
        }
      }
    }
  }
}

TEST(SingularValueDecomposition, DiagonalInputKeepsItsOrder) {
  const Decomposition d = decompose({{1, 0}, {0, 3}});
  ASSERT_EQ(d.status, 0);
  EXPECT_NEAR(d.w[0], 1.0, 1e-6);
  EXPECT_NEAR(d.w[1], 3.0, 1e-6);
  // Absolute values are compared because a matching pair of columns in U and V may both change
  // sign without changing the product.
  for (const Dense *x : {&d.u, &d.v}) {
    EXPECT_NEAR(fabs((*x)[0][0]), 1.0, 1e-6);
    EXPECT_NEAR(fabs((*x)[1][1]), 1.0, 1e-6);
    EXPECT_NEAR((*x)[0][1], 0.0, 1e-6);
    EXPECT_NEAR((*x)[1][0], 0.0, 1e-6);
  }
  EXPECT_LT(reconstruction_error(d, {{1, 0}, {0, 3}}), 1e-6);
}

TEST(SingularValueDecomposition, SymmetricTwoByTwoIsUnsorted) {
  const Dense a = {{2, 1}, {1, 3}};
  const Decomposition d = decompose(a);
  ASSERT_EQ(d.status, 0);
  // The exact values are (5 - sqrt(5)) / 2 and (5 + sqrt(5)) / 2. The smaller one comes first, so
  // a caller must not assume a decreasing order.
  EXPECT_NEAR(d.w[0], 1.3820, 1e-4);
  EXPECT_NEAR(d.w[1], 3.6180, 1e-4);
  EXPECT_LT(reconstruction_error(d, a), 1e-5);
}

TEST(SingularValueDecomposition, NegativeDirectionMovesIntoV) {
  const Dense a = {{-2, 0}, {0, 1}};
  const Decomposition d = decompose(a);
  ASSERT_EQ(d.status, 0);
  EXPECT_NEAR(d.w[0], 2.0, 1e-6);
  EXPECT_NEAR(d.w[1], 1.0, 1e-6);
  // The sign sits in U or V, never in w: their first columns disagree.
  EXPECT_NEAR(d.u[0][0] * d.v[0][0], -1.0, 1e-6);
  // With w[0] = 2 and a product of -1 from the first columns, the top left element is rebuilt as
  // -2.
  EXPECT_LT(reconstruction_error(d, a), 1e-6);
}

TEST(SingularValueDecomposition, RefusesMissingArguments) {
  test::DebugLogOn log(1);
  Mat a(2, 2), v(2, 2);
  Vec w(2);
  // Each round passes null for one argument only: the matrix, then the singular values, then V.
  for (int i = 0; i < 3; ++i) {
    test::StdoutCapture out;
    EXPECT_EQ(cal_svd(i == 0 ? nullptr : a.get(), 2, 2, i == 1 ? nullptr : w.get(), i == 2 ? nullptr : v.get()), -1);
    EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"invalid param for cal_svd"});
  }
}

TEST(SingularValueDecomposition, ReportsAFailedWorkVector) {
  test::DebugLogOn log(1);
  Mat a(2, 2), v(2, 2);
  Vec w(2);
  a[1][1] = 1, a[1][2] = 2, a[2][1] = 3, a[2][2] = 4;
  test::StdoutCapture out;
  {
    // The containers were allocated before counting began, so the first counted call is the work
    // vector's. A count of 1 also shows that nothing more is allocated after the failure.
    test::FailAlloc fail(1);
    EXPECT_EQ(cal_svd(a.get(), 2, 2, w.get(), v.get()), -1);
    EXPECT_EQ(fail.calls(), 1);
  }
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"zva_dvector rv1 failed"});
  // The work vector is obtained before the matrix is changed, so a failed call leaves the input
  // usable.
  EXPECT_EQ(a[2][2], 4.0f);  // untouched
}

TEST(SingularValueDecomposition, NonConvergenceOnlyWarns) {
  // A NaN never passes the negligibility tests, so every sweep runs all its
  // iterations; the call still completes.
  test::DebugLogOn log(1);
  Mat a(2, 2), v(2, 2);
  Vec w(2);
  a[1][1] = NAN, a[1][2] = 1, a[2][1] = 2, a[2][2] = 3;
  test::StdoutCapture out;
  EXPECT_EQ(cal_svd(a.get(), 2, 2, w.get(), v.get()), 0);
  const auto messages = test::zva_messages(out.text());
  ASSERT_FALSE(messages.empty());
  // The warning can appear more than once, so the test fixes its text but not how often it is
  // written.
  for (const auto &m : messages) EXPECT_EQ(m, "no convergence in 30 cal_svd iterations");
}

}  // namespace

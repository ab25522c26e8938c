// Face correction: the fitted similarity transform and the aligned image.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fail_alloc.h"
#include "support/log_capture.h"
#include "zva/face/face_correction_internal.h"
#include "zva/zva.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The reference positions of the worked example (a 112 x 112 face).
constexpr uint16_t kReference[10] = {38, 51, 73, 51, 56, 71, 41, 92, 70, 92};

// Points are stored as x, y pairs. Source values are rounded to the nearest pixel and narrowed to
// 16 bits, so callers must keep them within 0 to 65535; a negative coordinate would wrap to a
// large one.
fcr_landmarks make_landmarks(const std::vector<double> &src, const uint16_t *dst) {
  fcr_landmarks lm{};
  for (int i = 0; i < 10; ++i) {
    lm.src_pts[i] = static_cast<uint16_t>(lround(src[i]));
    lm.dst_pts[i] = dst[i];
  }
  return lm;
}

// The reference positions turned by `degrees` about their mean, scaled and
// moved to `centre`, then rounded to whole pixels.
fcr_landmarks turned(double degrees, double scale, double cx, double cy) {
  // The mean of the reference positions is (55.6, 71.4). Turning about it keeps the landmarks
  // centred on (cx, cy) whatever the angle.
  double mx = 0, my = 0;
  for (int k = 0; k < 5; ++k) mx += kReference[2 * k] / 5.0, my += kReference[2 * k + 1] / 5.0;
  const double t = degrees * kPi / 180.0;
  std::vector<double> src(10);
  for (int k = 0; k < 5; ++k) {
    const double x = kReference[2 * k] - mx, y = kReference[2 * k + 1] - my;
    // For 180 degrees, scale 3 and centre (400, 300), the point (38, 51) is (-17.6, -20.4) from
    // the mean, lands on (452.8, 361.2) and is rounded to (453, 361).
    src[2 * k] = cx + scale * (cos(t) * x - sin(t) * y);
    src[2 * k + 1] = cy + scale * (sin(t) * x + cos(t) * y);
  }
  return make_landmarks(src, kReference);
}

// The least-squares rotation angle (radians) carrying the centred reference
// positions onto the centred landmarks, in closed form.
double least_squares_angle(const fcr_landmarks &lm) {
  double sx = 0, sy = 0, dx = 0, dy = 0;
  for (int k = 0; k < 5; ++k) {
    sx += lm.src_pts[2 * k] / 5.0, sy += lm.src_pts[2 * k + 1] / 5.0;
    dx += lm.dst_pts[2 * k] / 5.0, dy += lm.dst_pts[2 * k + 1] / 5.0;
  }
  // The rotation by t that fits best maximises dot * cos(t) + cross * sin(t), which happens at t =
  // atan2(cross, dot). The vectors run from reference (a) to landmark (b), the same direction as
  // the fitted matrix, so the two angles can be compared directly.
  double cross = 0, dot = 0;
  for (int k = 0; k < 5; ++k) {
    const double ax = lm.dst_pts[2 * k] - dx, ay = lm.dst_pts[2 * k + 1] - dy;
    const double bx = lm.src_pts[2 * k] - sx, by = lm.src_pts[2 * k + 1] - sy;
    cross += ax * by - ay * bx;
    dot += ax * bx + ay * by;
  }
  return atan2(cross, dot);
}

std::array<float, 6> fit(const fcr_landmarks &lm) {
  // EXPECT is used because a gtest ASSERT cannot be used in a function that returns a value. After
  // a failed fit the caller goes on with whatever the matrix holds, zeros if nothing was written.
  std::array<float, 6> m{};
  EXPECT_EQ(zva::fcr_fit_similarity(lm, m.data()), 0);
  return m;
}

TEST(FaceCorrectionFit, SimpleTransformsAreExact) {
  struct Case {
    const char *name;
    double dx, dy, scale;
    std::array<float, 6> expected;
  };
  // The six elements are two rows of three: x' = m0 * x + m1 * y + m2 and y' = m3 * x + m4 * y +
  // m5. They map reference positions to frame positions, so landmarks shifted by (10, 20) give +10
  // and +20 in the last column.
  const Case cases[] = {
      {"identity", 0, 0, 1, {1, 0, 0, 0, 1, 0}},
      {"shift", 10, 20, 1, {1, 0, 10, 0, 1, 20}},
      {"scale 2", 0, 0, 2, {2, 0, 0, 0, 2, 0}},
  };
  for (const Case &c : cases) {
    std::vector<double> src(10);
    for (int i = 0; i < 10; i += 2) {
      src[i] = kReference[i] * c.scale + c.dx;
      src[i + 1] = kReference[i + 1] * c.scale + c.dy;
    }
    // All scales and shifts in the table are whole numbers, so the rounding in make_landmarks
    // loses nothing and the tolerance can be tight.
    const auto m = fit(make_landmarks(src, kReference));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], c.expected[i], 1e-4) << c.name << " element " << i;
  }
}

TEST(FaceCorrectionFit, WorkedExample) {
  fcr_landmarks lm{};
  const uint16_t src[10] = {137, 172, 202, 196, 157, 222, 114, 251, 169, 271};
  for (int i = 0; i < 10; ++i) lm.src_pts[i] = src[i], lm.dst_pts[i] = kReference[i];
  const auto m = fit(lm);
  const float expected[6] = {1.876f, -0.685f, 100.36f, 0.685f, 1.876f, 50.37f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], expected[i], 1e-2) << "element " << i;
  // The fit is a compromise over five points, so each one is only met within half a pixel. Point 0
  // gives 1.876 * 38 - 0.685 * 51 + 100.36 = 136.7 against the landmark's 137.
  for (int k = 0; k < 5; ++k) {
    const float x = kReference[2 * k], y = kReference[2 * k + 1];
    EXPECT_NEAR(m[0] * x + m[1] * y + m[2], src[2 * k], 0.5) << "point " << k;
    EXPECT_NEAR(m[3] * x + m[4] * y + m[5], src[2 * k + 1], 0.5) << "point " << k;
  }
}

TEST(FaceCorrectionFit, RotationsWithinNinetyDegreesAreTheLeastSquaresRotation) {
  for (double degrees : {-89.0, -60.0, -20.0, -1.0, 0.0, 5.0, 33.0, 70.0, 89.0}) {
    const fcr_landmarks lm = turned(degrees, 3.0, 400, 300);
    const auto m = fit(lm);
    // The first column is scale * (cos, sin), so its length is the scale. Rounding the landmarks
    // to pixels shifts the scale slightly, hence the loose 0.02. The angle below is compared with
    // the best angle for the same rounded points, so it can be held to 1e-4.
    const double scale = hypot(m[0], m[3]);
    EXPECT_NEAR(scale, 3.0, 0.02) << degrees;
    // A similarity: L = scale * [[c, -s], [s, c]].
    EXPECT_NEAR(m[0], m[4], 1e-4) << degrees;
    EXPECT_NEAR(m[1], -m[3], 1e-4) << degrees;
    EXPECT_NEAR(atan2(m[3], m[0]), least_squares_angle(lm), 1e-4) << degrees;
  }
}

TEST(FaceCorrectionFit, TurnsBeyondNinetyDegreesAreNotBroughtUpright) {
  struct Case {
    double turn, applied;
  };
  // Past a quarter turn the fit keeps the sine of the turn and makes the cosine positive: 135
  // becomes 45, 100 becomes 80, and 180 becomes 0. The face is thus not turned upright, and m[0],
  // which is scale * cosine, never goes below zero.
  for (const Case &c : {Case{135, 45}, {-135, -45}, {180, 0}, {100, 80}, {-120, -60}}) {
    const auto m = fit(turned(c.turn, 3.0, 400, 300));
    EXPECT_NEAR(atan2(m[3], m[0]) * 180.0 / kPi, c.applied, 0.5) << c.turn;
    EXPECT_GE(m[0], 0.0f) << c.turn;
  }
}

// The 2x2 cross matrix D^T S of the centred point sets (their scale does not
// matter for the rotation).
std::array<float, 4> cross_matrix(const fcr_landmarks &lm) {
  double sx = 0, sy = 0, dx = 0, dy = 0;
  for (int k = 0; k < 5; ++k) {
    sx += lm.src_pts[2 * k] / 5.0, sy += lm.src_pts[2 * k + 1] / 5.0;
    dx += lm.dst_pts[2 * k] / 5.0, dy += lm.dst_pts[2 * k + 1] / 5.0;
  }
  std::array<double, 4> m{};
  for (int k = 0; k < 5; ++k) {
    // Row i of the result belongs to the reference axis and column j to the landmark axis.
    // Swapping the two would transpose the matrix and reverse the rotation derived from it.
    const double d[2] = {lm.dst_pts[2 * k] - dx, lm.dst_pts[2 * k + 1] - dy};
    const double s[2] = {lm.src_pts[2 * k] - sx, lm.src_pts[2 * k + 1] - sy};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) m[2 * i + j] += d[i] * s[j] / 1000.0;
  }
  return {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]), static_cast<float>(m[3])};
}

TEST(FaceCorrectionFit, DoesNotDependOnTheSignsOfTheSingularVectors) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-3.0, 3.0);
  for (int trial = 0; trial < 48; ++trial) {
    // 48 steps of 7.5 degrees cover the full circle. The jitter of at most 3 degrees is less than
    // half a step, so trials stay in order, and the fixed seed makes them repeatable. The scale
    // varies between 1.25 and 2.75.
    const double degrees = -180.0 + 7.5 * trial + jitter(rng);
    const std::array<float, 4> cross = cross_matrix(turned(degrees, 2.0 + jitter(rng) / 4, 300, 200));
    float **a = zva_dmatrix(1, 2, 1, 2), **v = zva_dmatrix(1, 2, 1, 2);
    float *w = zva_dvector(1, 2);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) a[i][j] = cross[2 * (i - 1) + (j - 1)];
    ASSERT_EQ(cal_svd(a, 2, 2, w, v), 0);
    // cal_svd leaves U in the matrix it was given, so U is read from a. The values are copied out
    // before the containers are released.
    const float u0[4] = {a[1][1], a[1][2], a[2][1], a[2][2]};
    const float v0[4] = {v[1][1], v[1][2], v[2][1], v[2][2]};
    const float w0[2] = {w[1], w[2]};
    // For each matrix the element block goes first, because its address is read from the row table
    // that the second call frees.
    free_dvector(a[1], 1), free_dmatrix(a, 1), free_dvector(v[1], 1), free_dmatrix(v, 1), free_dvector(w, 1);
    float want[4];
    zva::fcr_rotation(u0, w0, v0, want);
    // Variant 0 would be the unchanged decomposition that produced want, so the loop starts at 1.
    for (int variant = 1; variant < 8; ++variant) {
      // Bits 0 and 1 negate singular pair 1 or 2; bit 2 lists them swapped.
      float u[4], vv[4], ww[2] = {w0[0], w0[1]};
      for (int i = 0; i < 4; ++i) {
        // In a row-major 2x2 matrix i % 2 is the column. The same column is negated in U and V, so
        // the signs cancel in U * W * V^T and the variant is an equally valid decomposition.
        // Variant 5, for instance, negates elements 0 and 2 of both and then swaps the columns.
        const float sign = (variant >> (i % 2)) & 1 ? -1.0f : 1.0f;
        u[i] = u0[i] * sign;
        vv[i] = v0[i] * sign;
      }
      // Columns of U, columns of V and the singular values must be exchanged together, or the
      // product would change and the rotations could rightly differ.
      if (variant & 4) {
        std::swap(u[0], u[1]), std::swap(u[2], u[3]);
        std::swap(vv[0], vv[1]), std::swap(vv[2], vv[3]);
        std::swap(ww[0], ww[1]);
      }
      float got[4];
      zva::fcr_rotation(u, ww, vv, got);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << degrees << " degrees, variant " << variant;
    }
  }
}

// A YUV420 semi-planar frame with random content.
struct Frame {
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;
  Frame(uint32_t w, uint32_t h, uint32_t pad, uint32_t seed) : width(w), height(h), stride(w + pad) {
    // The height is rounded up to even, then half as many chroma rows follow the luma rows at the
    // same stride. A 64 x 64 frame with 3 bytes of padding takes 67 * 64 * 3 / 2 = 6432 bytes.
    bytes.resize(static_cast<size_t>(stride) * (h + (h & 1)) * 3 / 2);
    std::mt19937 rng(seed);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
  }
  // The returned descriptor points into bytes, so it is valid only while this Frame lives and the
  // vector is not resized.
  img_buf buf() { return {bytes.data(), stride, width, height}; }
  uint8_t luma(uint32_t x, uint32_t y) const { return bytes[y * stride + x]; }
  // The column is a byte position, not a sample position: the two chroma components alternate.
  // Rows are counted from the end of the luma plane, whose height is rounded up to even.
  uint8_t chroma(uint32_t byte, uint32_t row) const { return bytes[(height + (height & 1) + row) * stride + byte]; }
};

TEST(FaceCorrection, IdentityAndShiftCopyARegionOfTheFrame) {
  const uint16_t ref[10] = {8, 10, 24, 10, 16, 18, 10, 26, 22, 26};
  for (const auto &[dx, dy] : {std::pair{0, 0}, {10, 20}}) {
    // The paddings differ and are not zero, so using the width as the stride, or one image's
    // stride for the other, would show up as wrong pixels. With the larger shift the region ends
    // at (42, 52), still inside the 64 x 64 source.
    Frame src(64, 64, 3, 1), dst(32, 32, 5, 2);
    fcr_landmarks lm{};
    for (int k = 0; k < 5; ++k) {
      lm.src_pts[2 * k] = static_cast<uint16_t>(ref[2 * k] + dx);
      lm.src_pts[2 * k + 1] = static_cast<uint16_t>(ref[2 * k + 1] + dy);
      lm.dst_pts[2 * k] = ref[2 * k];
      lm.dst_pts[2 * k + 1] = ref[2 * k + 1];
    }
    img_buf s = src.buf(), d = dst.buf();
    ASSERT_EQ(fcr_face_correction(&s, &d, lm), 0);
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(dst.luma(x, y), src.luma(x + dx, y + dy)) << x << "," << y;
    // Chroma has half the resolution both ways, but each sample is two bytes wide. A shift of (10,
    // 20) is therefore 5 samples, or 10 bytes, across and 10 rows down. The shifts must be even
    // for whole chroma samples to line up.
    for (uint32_t row = 0; row < 16; ++row)
      for (uint32_t b = 0; b < 32; ++b)
        ASSERT_EQ(dst.chroma(b, row), src.chroma(b + dx, row + dy / 2)) << b << "," << row;
  }
}

TEST(FaceCorrection, AreasOutsideTheFrameAreBlack) {
  Frame src(64, 48, 0, 3), dst(16, 16, 0, 4);
  std::vector<double> far(10);
  // Moving the landmarks by 30000 still fits in 16 bits and makes the transform a pure shift, so
  // output pixel (0, 0) reads from (30000, 30000), far outside the 64 x 48 source.
  for (int i = 0; i < 10; ++i) far[i] = kReference[i] + 30000.0;
  const fcr_landmarks lm = make_landmarks(far, kReference);
  img_buf s = src.buf(), d = dst.buf();
  ASSERT_EQ(fcr_face_correction(&s, &d, lm), 0);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(dst.luma(x, y), 0);
  // Black means luma 0 with neutral chroma 128; zero in the chroma plane would be a strong colour.
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t b = 0; b < 16; ++b) ASSERT_EQ(dst.chroma(b, row), 128);
}

TEST(FaceCorrection, RefusesMissingAndDegenerateInput) {
  Frame src(64, 48, 0, 5), dst(16, 16, 0, 6);
  const std::vector<uint8_t> before = dst.bytes;
  img_buf s = src.buf(), d = dst.buf();
  fcr_landmarks good = turned(10, 1.0, 30, 30);
  fcr_landmarks same_landmarks = good, same_reference = good;
  // Five coinciding points have no spread, so neither a scale nor a direction can be derived from
  // them. Each side is tested on its own while the other stays usable.
  for (int k = 0; k < 5; ++k) {
    same_landmarks.src_pts[2 * k] = 20, same_landmarks.src_pts[2 * k + 1] = 21;
    same_reference.dst_pts[2 * k] = 5, same_reference.dst_pts[2 * k + 1] = 6;
  }
  img_buf no_data = s;
  no_data.data = nullptr;
  test::DebugLogOn log(1);
  test::StdoutCapture out;
  EXPECT_EQ(fcr_face_correction(nullptr, &d, good), -1);
  EXPECT_EQ(fcr_face_correction(&s, nullptr, good), -1);
  EXPECT_EQ(fcr_face_correction(&no_data, &d, good), -1);
  EXPECT_EQ(fcr_face_correction(&s, &no_data, good), -1);
  EXPECT_EQ(fcr_face_correction(&s, &d, same_landmarks), -1);
  EXPECT_EQ(fcr_face_correction(&s, &d, same_reference), -1);
  // Logging is switched on, so this shows that these refusals are silent, unlike those of cal_svd.
  // The output must also be byte for byte what it was.
  EXPECT_TRUE(test::zva_messages(out.text()).empty());
  EXPECT_EQ(dst.bytes, before);
}

TEST(FaceCorrection, EachAllocationFailureIsReportedAndLeavesTheOutput) {
  Frame src(64, 48, 0, 7), dst(24, 24, 0, 8);
  img_buf s = src.buf(), d = dst.buf();
  const fcr_landmarks lm = turned(15, 1.5, 30, 25);
  int allocations = 0;
  {
    // A first run without failures learns how many allocations the call makes. It also proves that
    // the input is good, so the failures below come from the allocations alone.
    test::FailAlloc count;
    ASSERT_EQ(fcr_face_correction(&s, &d, lm), 0);
    allocations = count.calls();
  }
  // U (row table, block), singular values, V (row table, block), the
  // decomposition's work vector, the warp's scratch table.
  const std::vector<std::string> expected = {
      "zva_dmatrix p_lm_mul failed", "zva_dmatrix p_lm_mul failed", "zva_dvector sigma failed",
      "zva_dmatrix p_vt failed",     "zva_dmatrix p_vt failed",     "zva_dvector rv1 failed",
      "",
  };
  // The loop below indexes expected by allocation number, so the counts must agree before it
  // starts. A new or removed allocation in the library stops the test here.
  ASSERT_EQ(allocations, static_cast<int>(expected.size()));
  test::DebugLogOn log(1);
  for (int nth = 1; nth <= allocations; ++nth) {
    // Refilled on every round, since the counting run has already written an image. Any byte that
    // is no longer 0x5A would reveal a write before the failure.
    std::fill(dst.bytes.begin(), dst.bytes.end(), 0x5A);
    test::StdoutCapture out;
    {
      // Only the call itself runs with the failure armed; the captured text is collected after
      // this scope ends.
      test::FailAlloc fail(nth);
      EXPECT_EQ(fcr_face_correction(&s, &d, lm), -1) << nth;
    }
    const auto messages = test::zva_messages(out.text());
    // The empty entry stands for the last allocation, whose failure is reported by the return
    // value alone.
    if (expected[nth - 1].empty())
      EXPECT_TRUE(messages.empty()) << nth;
    else
      EXPECT_EQ(messages, std::vector<std::string>{expected[nth - 1]}) << nth;
    EXPECT_EQ(std::count(dst.bytes.begin(), dst.bytes.end(), 0x5A), static_cast<long>(dst.bytes.size())) << nth;
  }
}

}  // namespace

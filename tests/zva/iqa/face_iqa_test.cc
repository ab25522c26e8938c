// Face quality assessment: each score's scale at its edge values, the crop
// around the landmarks, the three-byte input, and every failure path.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/iqa/iqa_internal.h"
#include "zva/iqa/iqa_test_util.h"
#include "zva/zva.h"

namespace {

using iqa_test::request;

// Most tests fill in a request, run the whole assessment and compare single scores, moved
// landmarks or the logged error with values worked out by hand. The sharpness, statistics and sum
// tests call their stages directly instead, so that they can supply exact edge maps and sums. The
// pipeline crops around the landmarks, scales to a 40 x 40 face image and scores that, which is
// why many images are already 40 pixels wide. On success the landmarks are rewritten in face image
// coordinates, so tests that need the original points keep their own copy.
struct UniformCase {
  uint8_t fill;
  uint8_t brightness, sharpness;
};

TEST(FaceQuality, UniformImages) {
  // No edges anywhere, so N = 0 and sharpness = 1000 / (mean / 5 + 40).
  const UniformCase cases[] = {{120, 100, 15}, {255, 0, 10}, {0, 0, 25}, {200, 40, 12}, {121, 99, 15}};
  for (const UniformCase &c : cases) {
    SCOPED_TRACE(int(c.fill));
    request r(40, c.fill);
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.req.result.brightness, c.brightness);
    EXPECT_EQ(r.req.result.sharpness, c.sharpness);
    EXPECT_EQ(r.req.result.symmetry, 100);
  }
}

// The expected scores fit 100 * (128 - d) / 128 for a difference d between the halves: 64 gives
// 50, 32 gives 75, and 127 already rounds down to 0. Swapping the sides must not change the
// result.
TEST(FaceQuality, SymmetryOfTheTwoHalves) {
  const struct {
    uint8_t left, right, symmetry;
  } cases[] = {{164, 100, 50}, {100, 164, 50}, {132, 100, 75}, {227, 100, 0}, {228, 100, 0}, {90, 90, 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.left) << " | " << int(c.right));
    request r(40);
    for (uint32_t y = 0; y < 40; ++y) memset(&r.image[y * 40], c.left, 20), memset(&r.image[y * 40 + 20], c.right, 20);
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.req.result.symmetry, c.symmetry);
  }
}

// The member pointer names the one score that a row checks, so a single table can serve four
// different scores.
struct FigureCase {
  const char *name;
  uint32_t face_w, face_h;
  float angle0, angle1;
  uint8_t face_iqa_result::*score;
  uint8_t expected;
};

const FigureCase kFigureCases[] = {
    {"size at 920", 920, 1000, 0, 0, &face_iqa_result::size, 100},
    {"size at 921", 921, 1000, 0, 0, &face_iqa_result::size, 74},
    {"size at 40", 40, 46, 0, 0, &face_iqa_result::size, 4},
    {"size at 200", 200, 230, 0, 0, &face_iqa_result::size, 40},
    {"size at 600", 600, 690, 0, 0, &face_iqa_result::size, 80},
    {"size at 1080", 1080, 1200, 0, 0, &face_iqa_result::size, 10},
    {"size at 1833", 1833, 2000, 0, 0, &face_iqa_result::size, 1},
    {"size at 1834", 1834, 2000, 0, 0, &face_iqa_result::size, 0},
    {"size at 2000", 2000, 2300, 0, 0, &face_iqa_result::size, 0},
    {"aspect 100/100", 100, 100, 0, 0, &face_iqa_result::aspect, 66},
    {"aspect 115/100", 100, 115, 0, 0, &face_iqa_result::aspect, 99},
    {"aspect 160/100", 100, 160, 0, 0, &face_iqa_result::aspect, 0},
    {"aspect 70/100", 100, 70, 0, 0, &face_iqa_result::aspect, 0},
    {"aspect 159/100", 100, 159, 0, 0, &face_iqa_result::aspect, 2},
    {"aspect 300/100", 100, 300, 0, 0, &face_iqa_result::aspect, 0},
    {"pose (0, 0)", 300, 345, 0, 0, &face_iqa_result::pose, 100},
    {"pose (20, 0)", 300, 345, 20, 0, &face_iqa_result::pose, 68},
    {"pose (-20.9, 0)", 300, 345, -20.9f, 0, &face_iqa_result::pose, 68},
    {"pose (0, 20)", 300, 345, 0, 20, &face_iqa_result::pose, 27},
    {"pose (90, 90)", 300, 345, 90, 90, &face_iqa_result::pose, 0},
    // s0 = 0, s1 = 100: 0.1 * 100 (just below 10) + 0.9 * 0.
    {"pose (NaN, 0)", 300, 345, NAN, 0, &face_iqa_result::pose, 9},
    {"pose (1e30, 0)", 300, 345, 1e30f, 0, &face_iqa_result::pose, 9},
    {"pose (0, -inf)", 300, 345, 0, -INFINITY, &face_iqa_result::pose, 9},
    // Uniform 120: sharpness 15, pose 100, brightness 100, symmetry 100.
    // 920 x 1058: aspect 99, size 100; q = 48 -> (15 + 48) / 2 = 31; 0.6 q + 40.
    {"overall, square on", 920, 1058, 0, 0, &face_iqa_result::overall, 58},
    // 100 x 160: aspect 0, size 17; q = 44 -> 29 -> (29 + 0) / 3 = 9; 5.4 + 6.8.
    {"overall, bad aspect", 100, 160, 0, 0, &face_iqa_result::overall, 12},
};

TEST(FaceQuality, PoseAspectSizeAndOverall) {
  for (const FigureCase &c : kFigureCases) {
    SCOPED_TRACE(c.name);
    request r(40);
    r.req.face_w = c.face_w;
    r.req.face_h = c.face_h;
    r.req.angles[0] = c.angle0;
    r.req.angles[1] = c.angle1;
    r.req.angles[2] = 45;  // never scored
    ASSERT_EQ(r.run(), 0);
    // The member access binds tighter than the pointer-to-member operator, so this reads the field
    // of the result that c.score selects.
    EXPECT_EQ(r.req.result.*c.score, c.expected);
  }
}

// Moved landmarks P1 (10, 10), P2 (29, 10), P3 (20, 20), P4 (13, 30),
// P5 (26, 30). Their windows: rows 5-15 at columns 1-16 and 23-38 (eyes),
// rows 5-25 at columns 13-28 (nose), rows 25-35 at columns 13-26 (mouth).
// Rows 5-15, columns 1-38 lie wholly inside: 418 of the 718 inside pixels.
const uint16_t kPoints[5][2] = {{10, 10}, {29, 10}, {20, 20}, {13, 30}, {26, 30}};

// Fills 11 rows of 38 columns, 418 pixels, and leaves the rest at 0. All of them lie inside the
// feature windows, so the edges outside add nothing and the expected score depends only on the
// inside mean and the brightness statistics.
std::vector<int32_t> edges_in_eye_band(int32_t value) {
  std::vector<int32_t> edges(kIqaFacePixels, 0);
  for (uint32_t y = 5; y <= 15; ++y)
    for (uint32_t x = 1; x <= 38; ++x) edges[y * 40 + x] = value;
  return edges;
}

// N below 10 is scored as if it were 10, which is where the 1000 in the lower cases comes from.
// Band values 18 and 19 straddle that limit: 418 * 18 / 718 rounds down to 10 and gives 1000 / 40
// = 25, while 19 gives 11 and 1100 / 40 = 27. Imbalances 23 and 24 do the same for the rule that
// quarters N.
TEST(FaceQuality, SharpnessFromEdgesInsideAndOutsideTheFeatures) {
  const struct {
    int32_t band;
    iqa_statistic stat;
    uint8_t sharpness;
  } cases[] = {
      // mean_in = 418 * 255 / 718 = 148: 100 * 148 / 40 = 370, capped.
      {255, {0, 0}, 100},
      // Values above 255 count as 255.
      {100000, {0, 0}, 100},
      // mean_in = 418 * 40 / 718 = 23: 100 * 23 / (100 / 5 + 40) = 38.
      {40, {100, 23}, 38},
      // Imbalance above 23: N = 23 / 4 = 5 <= 10, so 1000 / 60.
      {40, {100, 24}, 16},
      // mean_in = 418 * 18 / 718 = 10: N = 10 is not above 10.
      {18, {0, 0}, 25},
      // mean_in = 11: 100 * 11 / 40 = 27.
      {19, {0, 0}, 27},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.band << " imbalance " << c.stat.vertical_imbalance);
    EXPECT_EQ(iqa_sharpness_score(edges_in_eye_band(c.band).data(), kPoints, c.stat), c.sharpness);
  }
}

TEST(FaceQuality, BrightnessStatistics) {
  std::vector<uint8_t> face(kIqaFacePixels, 10);
  // 800 pixels are 20 full rows of 40, so the change falls exactly on the line between top and
  // bottom. The mean is then (200000 + 8000) / 1600 = 130 and the imbalance 250 - 10 = 240.
  memset(face.data(), 250, 800);  // upper half
  const iqa_face_sums sums = face_sums(face.data());
  EXPECT_EQ(sums.top, 250u * 800);
  EXPECT_EQ(sums.bottom, 10u * 800);
  const iqa_statistic stat = zva_iqa_get_statistic(sums);
  EXPECT_EQ(stat.mean, 130u);
  EXPECT_EQ(stat.vertical_imbalance, 240u);
}

TEST(FaceQuality, VectorSumsEqualScalar) {
  iqa_test::for_each_target([] {
    for (uint32_t seed = 0; seed < 8; ++seed) {
      const std::vector<uint8_t> face = iqa_test::random_bytes(kIqaFacePixels, seed);
      const iqa_face_sums v = face_sums(face.data()), r = face_sums_ref(face.data());
      EXPECT_EQ(v.top, r.top);
      EXPECT_EQ(v.bottom, r.bottom);
      EXPECT_EQ(v.left, r.left);
      EXPECT_EQ(v.right, r.right);
    }
    // White pixels give the largest possible half sum, 255 * 800 = 204000, which does not fit in
    // 16 bits; a vector version that kept its totals in narrow lanes would fail here.
    const std::vector<uint8_t> white(kIqaFacePixels, 255);
    EXPECT_EQ(face_sums(white.data()).left, 255u * 800);
  });
}

struct CropCase {
  const char *name;
  uint32_t size;
  uint16_t points[5][2];
  uint32_t left, width, top, height;  // the window the crop must take
};

// The window reaches 13 pixels beyond the outermost landmarks and is cut at the image edges. In
// the middle case x runs from 80 - 13 = 67 to 120 + 13 = 133 inclusive, hence 67 columns. Near the
// corner it runs from 0 to 20 + 13 = 33, hence 34. When all points lie beyond a 60-pixel image,
// the start is held at 60 - 13 = 47, so 13 columns remain and the window is never empty.
const CropCase kCropCases[] = {
    {"near the top-left corner", 200, {{5, 5}, {20, 5}, {12, 12}, {6, 20}, {18, 20}}, 0, 34, 0, 34},
    {"at and beyond the bottom-right edge", 100, {{90, 90}, {99, 92}, {95, 95}, {92, 99}, {100, 120}}, 77, 23, 77, 23},
    {"in the middle", 200, {{80, 90}, {120, 90}, {100, 110}, {85, 130}, {115, 130}}, 67, 67, 77, 67},
    {"all beyond the edge", 60, {{70, 61}, {80, 61}, {75, 70}, {72, 64}, {78, 64}}, 47, 13, 47, 13},
    {"image smaller than the margin", 10, {{9, 9}, {9, 9}, {9, 9}, {9, 9}, {9, 9}}, 0, 10, 0, 10},
};

TEST(FaceQuality, CropsAroundTheLandmarksAndMovesThem) {
  for (const CropCase &c : kCropCases) {
    SCOPED_TRACE(c.name);
    // 120 inside the expected window, 0 around it: any pixel of the
    // surroundings in the face image would darken it.
    request r(c.size, 0);
    for (uint32_t y = c.top; y < c.top + c.height; ++y) memset(&r.image[y * c.size + c.left], 120, c.width);
    memcpy(r.req.landmarks, c.points, sizeof c.points);
    ASSERT_EQ(r.run(), 0);
    // A brightness of 100 needs a mean of 120, which the face image has only if no dark pixel from
    // outside the window was taken in.
    EXPECT_EQ(r.req.result.brightness, 100);
    EXPECT_EQ(r.req.result.symmetry, 100);
    for (int k = 0; k < 5; ++k) {
      // A point moves by its offset in the window times 40 / width, then drops its fraction: x =
      // 80 in the middle case becomes 13 * 40 / 67 = 7. A point at or past the far edge would land
      // on 40 or more, such as x = 100 in the second case with 23 * 40 / 23 = 40, so it is held at
      // 39.
      const float x = (c.points[k][0] - float(c.left)) * (40.0f / float(c.width));
      const float y = (c.points[k][1] - float(c.top)) * (40.0f / float(c.height));
      EXPECT_EQ(r.req.landmarks[k][0], std::min(39u, uint32_t(x))) << "x of point " << k;
      EXPECT_EQ(r.req.landmarks[k][1], std::min(39u, uint32_t(y))) << "y of point " << k;
    }
  }
}

TEST(FaceQuality, MovedLandmarksLieInTheFaceImage) {
  const std::vector<uint8_t> random = iqa_test::random_bytes(600, 21);
  for (uint32_t i = 0; i < 50; ++i) {
    // Sizes run from 20 to 219, and the coordinates reach up to 60 past the image, so points
    // beyond the edge are common. The highest random byte used is 51 + 490 + 8 = 549, within the
    // 600 generated.
    const uint32_t size = 20 + random[i] % 200;
    request r(size);
    for (int k = 0; k < 5; ++k) {
      r.req.landmarks[k][0] = static_cast<uint16_t>(random[50 + i * 10 + 2 * k] * (size + 60) / 255);
      r.req.landmarks[k][1] = static_cast<uint16_t>(random[51 + i * 10 + 2 * k] * (size + 60) / 255);
    }
    ASSERT_EQ(r.run(), 0);
    for (int k = 0; k < 5; ++k) {
      EXPECT_LT(r.req.landmarks[k][0], 40) << "call " << i << " point " << k;
      EXPECT_LT(r.req.landmarks[k][1], 40) << "call " << i << " point " << k;
    }
  }
}

TEST(FaceQuality, ThreeBytePixelsAreReducedToGrey) {
  constexpr uint32_t kSize = 57;
  // Every pixel's own three bytes with the weights 38, 75, 15 (of 128):
  // the same scores as the grey image made here.
  request colour(kSize, 0, 3), grey(kSize);
  colour.image = iqa_test::random_bytes(size_t{kSize} * kSize * 3, 9);
  // Assigning a new vector replaces the pixel storage, so the request's pointer has to be set
  // again. The grey image is changed in place and keeps its pointer.
  colour.req.image = colour.image.data();
  for (size_t i = 0; i < size_t{kSize} * kSize; ++i) {
    const uint8_t *p = &colour.image[3 * i];
    // The weights add up to 128, so the shift by 7 brings the sum back to at most 255 and the cast
    // loses nothing.
    grey.image[i] = static_cast<uint8_t>((38 * p[0] + 75 * p[1] + 15 * p[2]) >> 7);
  }
  const uint16_t points[5][2] = {{18, 20}, {40, 19}, {29, 30}, {20, 42}, {38, 41}};
  memcpy(colour.req.landmarks, points, sizeof points);
  memcpy(grey.req.landmarks, points, sizeof points);
  ASSERT_EQ(colour.run(), 0);
  ASSERT_EQ(grey.run(), 0);
  EXPECT_EQ(memcmp(&colour.req.result, &grey.req.result, sizeof(face_iqa_result)), 0);
  EXPECT_EQ(memcmp(colour.req.landmarks, grey.req.landmarks, sizeof points), 0);

  request uniform(40, 0, 3);
  // The channels differ so that their order matters: (7600 + 7500 + 750) >> 7 = 123, whereas
  // swapping the first and third would give 96.
  for (size_t i = 0; i < 40 * 40; ++i) uniform.image[3 * i] = 200, uniform.image[3 * i + 1] = 100, uniform.image[3 * i + 2] = 50;
  ASSERT_EQ(uniform.run(), 0);
  EXPECT_EQ(uniform.req.result.brightness, 97);  // grey 123
}

TEST(FaceQuality, LeavesTheFiveUnscoredBytesAlone) {
  request r(40);
  // The marker has to be set before the run, since it is what shows that a successful call writes
  // the scores but skips the reserved bytes.
  memset(&r.req.result, 0xAB, sizeof r.req.result);
  ASSERT_EQ(r.run(), 0);
  for (uint8_t b : r.req.result.reserved) EXPECT_EQ(b, 0xAB);
}

// Runs the request and expects 255 with the one message "Input is NULL!!\n"
// from `function`, the landmarks unchanged and the scores as `expected`.
void expect_input_null(request &r, const char *function, const face_iqa_result &expected) {
  uint16_t points[5][2];
  // The copy is taken before the run because a successful assessment overwrites the landmarks in
  // place.
  memcpy(points, r.req.landmarks, sizeof points);
  test::StdoutCapture out;
  EXPECT_EQ(r.run(), 255);
  const std::string text = out.text();
  EXPECT_EQ(test::zva_messages(text), std::vector<std::string>{"Input is NULL!!\n"});
  // The leading space and the trailing brackets force a match on the complete function name;
  // without them, zva_iqa would also match inside a longer name.
  EXPECT_NE(text.find(std::string(" ") + function + "():"), std::string::npos) << text;
  EXPECT_EQ(memcmp(&r.req.result, &expected, sizeof expected), 0);
  EXPECT_EQ(memcmp(r.req.landmarks, points, sizeof points), 0);
}

TEST(FaceQuality, ArgumentChecksFailWithScoresUntouched) {
  test::DebugLogOn log(3);
  // Each case zeroes one argument of an otherwise valid request, so that argument alone explains
  // the failure. The lambdas capture nothing, which lets them convert to plain function pointers.
  const struct {
    const char *name;
    void (*spoil)(request &);
  } cases[] = {
      {"image size 0", [](request &r) { r.req.image_size = 0; }},
      {"face width 0", [](request &r) { r.req.face_w = 0; }},
      {"face height 0", [](request &r) { r.req.face_h = 0; }},
      {"check 0", [](request &r) { r.req.check = 0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    request r(40);
    c.spoil(r);
    memset(&r.req.result, 0xAB, sizeof r.req.result);
    expect_input_null(r, "zva_iqa", r.req.result);
  }
  request r(40);
  test::StdoutCapture out;
  // The pointer arguments are passed directly, one null at a time, with the other arguments valid;
  // one capture collects the three messages.
  EXPECT_EQ(zva_iqa(r.req.image, 1, 300, 345, 40, 1, nullptr, r.req.angles, &r.req.result), 255);
  EXPECT_EQ(zva_iqa(r.req.image, 1, 300, 345, 40, 1, r.req.landmarks, nullptr, &r.req.result), 255);
  EXPECT_EQ(zva_iqa(r.req.image, 1, 300, 345, 40, 1, r.req.landmarks, r.req.angles, nullptr), 255);
  EXPECT_EQ(test::count_zva_message(out.text(), "Input is NULL!!\n"), 3);
}

// A missing image is noticed only in the preprocessing step, after the scores have been set to 0,
// so this failure differs from the argument checks in both the function logged and the state of
// the result.
TEST(FaceQuality, MissingImageFailsAfterClearingTheScores) {
  test::DebugLogOn log(3);
  request r(40);
  r.req.image = nullptr;
  memset(&r.req.result, 0xAB, sizeof r.req.result);
  face_iqa_result cleared;
  // The expected record starts from the same fill as the request, so after zeroing the seven
  // scores its reserved bytes still hold 0xAB and the whole records can be compared.
  memset(&cleared, 0xAB, sizeof cleared);
  cleared.sharpness = cleared.pose = cleared.brightness = cleared.symmetry = 0;
  cleared.aspect = cleared.size = cleared.overall = 0;
  expect_input_null(r, "zva_iqa_img_preprocess", cleared);
}

TEST(FaceQuality, WindowBeyondTheCropOriginRangeFails) {
  // The crop's origin is a signed 16-bit value: a face at column 33000 of a
  // huge image is refused by the crop (which reads nothing then).
  test::DebugLogOn log(3);
  request r(40);
  // Only the stated size grows; the buffer still holds 40 x 40 pixels. The window would start at
  // 33000 - 13 = 32987, above the signed 16-bit maximum of 32767, and those bits read as -32549.
  r.req.image_size = 40000;
  const uint16_t far[5][2] = {{33000, 100}, {33010, 100}, {33005, 105}, {33000, 110}, {33010, 110}};
  memcpy(r.req.landmarks, far, sizeof far);
  test::StdoutCapture out;
  EXPECT_EQ(r.run(), 255);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"Invalid args"});
  // The landmarks are moved only once the crop has succeeded, so they must still hold their
  // original values here.
  EXPECT_EQ(memcmp(r.req.landmarks, far, sizeof far), 0);
  EXPECT_EQ(r.req.result.overall, 0);
}

}  // namespace

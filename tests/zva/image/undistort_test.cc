// Lens undistortion: mapping tables of the 100 x 80 camera in both models,
// the projection focal length, unstorable coordinates and the remap.
#include <gtest/gtest.h>

#include <vector>

#include "zva/zva.h"

namespace {

// Computes whole mapping tables for one small camera and compares chosen entries with literal
// coordinates. The table tests go through table(), which runs calc_mapping_table, and at(), which
// picks one entry as a printable Point. The remap tests use neither: they hand literal tables to
// undistort_img, so their results do not depend on the table calculation.
constexpr uint32_t kW = 100, kH = 80;

camera_matrix camera(double fx = 100, double fy = 100) { return {{fx, 0, 50, 0, fy, 40, 0, 0, 1}}; }

std::vector<undistort_map> table(bool fisheye, const camera_matrix &cam, const dist_coeffs &dist) {
  // The prefill of 7, 7 keeps an entry the call left alone from passing for a computed 0.
  std::vector<undistort_map> map(kW * kH, undistort_map{7, 7});
  EXPECT_EQ(calc_mapping_table(fisheye, &cam, &dist, map.data(), kW, kH), 0);
  return map;
}

struct Point {
  int16_t u, v;
  bool operator==(const Point &o) const { return u == o.u && v == o.v; }
};

std::ostream &operator<<(std::ostream &os, const Point &p) { return os << "(" << p.u << ", " << p.v << ")"; }

Point at(const std::vector<undistort_map> &map, uint32_t j, uint32_t i) {
  const undistort_map &e = map[i * kW + j];
  return {e.u, e.v};
}

TEST(MappingTable, DocumentedPixels) {
  struct Case {
    const char *what;
    bool fisheye;
    dist_coeffs dist;
    uint32_t j, i;
    Point want;
  };
  // Barrel corner: x = -0.5, y = -0.4, r2 = 0.41, factor 1 - 0.123 + 0.0168 = 0.8938; u = 50 -
  // 44.69 = 5.31 and v = 40 - 35.75 = 4.25, truncated to (5, 4).
  const Case cases[] = {
      {"identity, centre", false, {{0, 0, 0, 0}}, 50, 40, {50, 40}},
      {"identity, truncated left", false, {{0, 0, 0, 0}}, 20, 0, {19, 0}},
      {"barrel corner", false, {{-0.3, 0.1, 0, 0}}, 0, 0, {5, 4}},
      {"barrel centre", false, {{-0.3, 0.1, 0, 0}}, 50, 40, {50, 40}},
      {"barrel top right", false, {{-0.3, 0.1, 0, 0}}, 99, 0, {93, 4}},
      {"barrel bottom left", false, {{-0.3, 0.1, 0, 0}}, 0, 79, {5, 74}},
      {"fisheye corner", true, {{0.1, 0.01, 0, 0}}, 0, 0, {4, 3}},
      {"fisheye right edge", true, {{0.1, 0.01, 0, 0}}, 99, 40, {96, 40}},
      {"fisheye principal point maps to itself", true, {{0.1, 0.01, 0, 0}}, 50, 40, {50, 40}},
  };
  for (const Case &c : cases) EXPECT_EQ(at(table(c.fisheye, camera(), c.dist), c.j, c.i), c.want) << c.what;
}

TEST(MappingTable, ZeroCoefficientsMapMostPixelsToThemselves) {
  const auto map = table(false, camera(), {{0, 0, 0, 0}});
  size_t same = 0, one_left = 0;
  for (uint32_t i = 0; i < kH; ++i)
    for (uint32_t j = 0; j < kW; ++j) {
      const Point p = at(map, j, i);
      same += p == Point{int16_t(j), int16_t(i)};
      // A pixel off in both directions counts once, and none counts in both sums, since same needs
      // both coordinates equal.
      one_left += p.u == int16_t(j) - 1 || p.v == int16_t(i) - 1;
    }
  EXPECT_GT(same, kW * kH / 2);
  EXPECT_EQ(same + one_left >= kW * kH, true) << "every pixel is itself or one to the left or above";
}

TEST(MappingTable, FocalLengthIsUsedWholeWhenProjecting) {
  // x = 49 / 100.7 projects with 100: 48.66 + 50 -> column 98 (99 with 100.7).
  const auto map = table(false, camera(100.7, 100), {{0, 0, 0, 0}});
  EXPECT_EQ(at(map, 99, 40).u, 98);
  // -50 / 100.7 * 100 + 50 = 0.35, truncated to 0.
  EXPECT_EQ(at(map, 0, 40).u, 0);
}

TEST(MappingTable, CoordinatesPast16BitsAreStoredOutsideTheImage) {
  const auto map = table(false, camera(), {{1e6, 0, 0, 0}});
  // Here r2 = 0.41 gives a factor near 410001, so u is about -20.5 million.
  EXPECT_EQ(at(map, 0, 0), (Point{INT16_MIN, INT16_MIN}));
  EXPECT_EQ(at(map, 50, 40), (Point{50, 40}));  // r = 0: unchanged
  const auto fish = table(true, camera(), {{1e6, 0, 0, 0}});
  // This overflow is positive, yet it gets the same negative marker, which the remap skips.
  EXPECT_EQ(at(fish, 99, 79), (Point{INT16_MIN, INT16_MIN}));
  EXPECT_EQ(at(fish, 50, 40), (Point{50, 40}));
}

TEST(Remap, CopiesInsideEntriesAndSkipsTheOthers) {
  const uint32_t w = 4, h = 3;
  std::vector<uint8_t> src(w * h), dst(w * h, 0xEE);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
  const std::vector<undistort_map> map = {
      {0, 0}, {3, 2}, {-1, 0}, {0, -1}, {4, 0}, {0, 3}, {INT16_MIN, 1}, {1, INT16_MAX}, {2, 1}, {3, 0}, {1, 2}, {3, 1},
  };
  ASSERT_EQ(undistort_img(src.data(), dst.data(), map.data(), w, h), 0);
  // Entry {3, 2} reads byte 2 * 4 + 3 = 11, which holds 12; skipped entries keep the 0xEE prefill,
  // a value the source does not contain.
  const std::vector<uint8_t> want = {1, 12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 7, 4, 10, 8};
  EXPECT_EQ(dst, want);
}

TEST(Remap, MissingPlanesAndEmptyImages) {
  std::vector<uint8_t> buf(4, 1);
  const undistort_map map[4] = {};
  EXPECT_EQ(undistort_img(nullptr, buf.data(), map, 2, 2), -1);
  EXPECT_EQ(undistort_img(buf.data(), nullptr, map, 2, 2), -1);
  // With a zero width or height there is nothing to copy, so the call succeeds, even without a
  // table.
  EXPECT_EQ(undistort_img(buf.data(), buf.data() + 2, map, 0, 2), 0);
  EXPECT_EQ(undistort_img(buf.data(), buf.data() + 2, nullptr, 2, 0), 0);
}

}  // namespace

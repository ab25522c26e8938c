// Every kernel with a vector path gives the scalar reference's bytes, bit for
// bit, on every vector target this machine runs, for geometries around the
// vector sizes; and neither path touches a byte outside the destination rows'
// first width x channels bytes nor reads past the source (guard pages).
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "hwy/targets.h"
#include "support/simd_targets.h"
#include "zva/image/image_buffer.h"
#include "zva/image/byte_gather_internal.h"
#include "zva/image/image_internal.h"
#include "zva/image/nearest_internal.h"
#include "zva/zva.h"

namespace {

struct Geometry {
  int sw, sh, dw, dh, sstride_pad, dstride_pad;
};

// Down- and up-scaling by non-integer factors; widths below, at and just above
// one vector of 16-bit lanes (8, 16, 32) and of 32-bit lanes (4, 8, 16);
// strides wider than the rows.
constexpr Geometry kGeometries[] = {
    {1920, 1080, 512, 288, 0, 0}, {641, 479, 320, 241, 3, 5}, {4, 4, 512, 512, 0, 0}, {17, 9, 16, 8, 0, 1},
    {2, 2, 1, 1, 0, 0},           {256, 144, 512, 288, 0, 0}, {3, 5, 7, 3, 1, 0},     {7, 7, 15, 17, 2, 3},
    {33, 9, 31, 33, 0, 2},        {64, 16, 65, 15, 1, 1},     {100, 3, 63, 2, 5, 0},  {5, 33, 129, 7, 0, 7},
    {2, 3, 9, 4, 0, 0},           {48, 48, 48, 47, 0, 0},     {1000, 2, 33, 1, 0, 0},
};

// Runs `body` once per vector target of this machine (and the compiled
// fallbacks), after checking that the dispatcher really switched to it.
template <class Body>
void for_each_target(Body body) {
  const auto targets = test::simd_targets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    image_set_vector_enabled(true);
    if (!image_vector_enabled()) {  // scalar-only build: nothing to compare
      hwy::SetSupportedTargetsForTest(0);
      GTEST_SKIP() << "scalar-only build";
    }
    ASSERT_STREQ(image_vector_target(), hwy::TargetName(target));
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
  image_set_vector_enabled(true);
}

// Rows a kernel may write: `rows` rows of `bytes` bytes, `stride` apart,
// from `offset`.
struct Rows {
  size_t offset, stride, bytes, rows;
};

// The number of bytes outside every payload row that differ from the
// sentinel the buffer was filled with.
size_t changed_outside(const test::GuardedBuffer &buf, std::initializer_list<Rows> payload, uint8_t sentinel) {
  std::vector<bool> allowed(buf.size());
  for (const Rows &r : payload)
    for (size_t y = 0; y < r.rows; ++y)
      for (size_t x = 0; x < r.bytes; ++x) allowed.at(r.offset + y * r.stride + x) = true;
  size_t changed = 0;
  for (size_t i = 0; i < buf.size(); ++i) changed += !allowed[i] && buf.data()[i] != sentinel;
  return changed;
}

template <class Prim>
void compare_bilinear(Prim prim, int ch, const Geometry &g, test::Guard src_guard) {
  const size_t sstride = size_t(g.sw) * ch + g.sstride_pad, dstride = size_t(g.dw) * ch + g.dstride_pad;
  test::GuardedBuffer src(sstride * (g.sh - 1) + size_t(g.sw) * ch, src_guard);
  src.fill_random(uint32_t(g.sw * 31 + g.dh + ch));
  const size_t dst_bytes = dstride * (g.dh - 1) + size_t(g.dw) * ch;
  test::GuardedBuffer vec(dst_bytes), ref(dst_bytes);
  vec.fill(0xA5);
  ref.fill(0xA5);
  image_set_vector_enabled(false);
  ASSERT_EQ(prim(src.data(), g.sw, g.sh, int(sstride), ref.data(), g.dw, g.dh, int(dstride)), 0);
  image_set_vector_enabled(true);
  ASSERT_EQ(prim(src.data(), g.sw, g.sh, int(sstride), vec.data(), g.dw, g.dh, int(dstride)), 0);
  ASSERT_EQ(vec.bytes(), ref.bytes()) << ch << " channels, " << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh;
  EXPECT_EQ(changed_outside(vec, {{0, dstride, size_t(g.dw) * ch, size_t(g.dh)}}, 0xA5), 0u);
}

TEST(VectorEqualsScalar, BilinearPlanes) {
  for_each_target([] {
    // Sources alternately end at and start after an unmapped page.
    bool before = false;
    for (const Geometry &g : kGeometries) {
      const test::Guard guard = (before = !before) ? test::Guard::kBefore : test::Guard::kAfter;
      compare_bilinear(resize_bilinear_c1, 1, g, guard);
      compare_bilinear(resize_bilinear_c2, 2, g, guard);
      compare_bilinear(resize_bilinear_c4, 4, g, guard);
    }
  });
}

// The whole-image functions in both modes, on tight YUV420 buffers.
TEST(VectorEqualsScalar, Yuv420BilinearAndNearest) {
  for_each_target([] {
    for (const Geometry &g : kGeometries) {
      if (g.sw < 4 || g.sh < 4 || g.dw > 512 || g.dh > 512) continue;
      const uint32_t ss = g.sw + g.sstride_pad, ds = g.dw + g.dstride_pad;
      for (bool nearest : {false, true}) {
        // Bilinear places chroma after even rows, nearest right after the luma.
        const uint32_t src_rows = nearest ? g.sh : g.sh + (g.sh & 1);
        const uint32_t dst_rows = nearest ? g.dh : g.dh + (g.dh & 1);
        test::GuardedImage src(ss, g.sw, g.sh, test::yuv420sp_bytes(ss, g.sw, g.sh, src_rows));
        src.buf.fill_random(uint32_t(g.sw + g.sh));
        const size_t dst_bytes = test::yuv420sp_bytes(ds, g.dw, g.dh, dst_rows);
        test::GuardedImage vec(ds, g.dw, g.dh, dst_bytes), ref(ds, g.dw, g.dh, dst_bytes);
        vec.buf.fill(0x5A);
        ref.buf.fill(0x5A);
        auto run = nearest ? img_resize_nn : img_resize_bl;
        image_set_vector_enabled(false);
        ASSERT_EQ(run(&src.img, &ref.img), 0);
        image_set_vector_enabled(true);
        ASSERT_EQ(run(&src.img, &vec.img), 0);
        ASSERT_EQ(vec.buf.bytes(), ref.buf.bytes())
            << (nearest ? "nearest " : "bilinear ") << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh;
        // Bilinear chroma rows hold whole pairs; nearest ones every byte.
        const size_t uv_bytes = nearest ? g.dw : g.dw / 2 * 2;
        EXPECT_EQ(changed_outside(vec.buf,
                                  {{0, ds, size_t(g.dw), size_t(g.dh)},
                                   {size_t(ds) * dst_rows, ds, uv_bytes, size_t(g.dh / 2)}},
                                  0x5A),
                  0u);
      }
    }
  });
}

// The vector remap of a random plane through `map` leaves the same bytes as
// the scalar one, over a destination whose old content shows through.
void expect_remap_equal(const std::vector<undistort_map> &map, uint32_t w, uint32_t h, uint32_t seed) {
  const size_t n = size_t(w) * h;
  test::GuardedBuffer src(n), vec(n), ref(n);
  src.fill_random(seed);
  vec.fill_random(99);
  ref.fill_random(99);
  image_set_vector_enabled(false);
  ASSERT_EQ(undistort_img(src.data(), ref.data(), map.data(), w, h), 0);
  image_set_vector_enabled(true);
  ASSERT_EQ(undistort_img(src.data(), vec.data(), map.data(), w, h), 0);
  ASSERT_EQ(vec.bytes(), ref.bytes());
}

// Random tables with entries inside, on the border and outside the image
// (negative, at the width or height, far away).
TEST(VectorEqualsScalar, Remap) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{512, 288}, {100, 80}, {17, 3}, {2, 2}, {1, 5}, {33, 1}, {65, 9}};
  for_each_target([&] {
    for (const Size &s : sizes) {
      const size_t n = size_t(s.w) * s.h;
      std::mt19937 rng(s.w * 7 + s.h);
      std::vector<undistort_map> map(n);
      for (auto &e : map) {
        const int kind = int(rng() % 8);
        e.u = kind == 0 ? int16_t(-1 - int(rng() % 3)) : kind == 1 ? int16_t(s.w) : int16_t(rng() % s.w);
        e.v = kind == 2 ? INT16_MIN : kind == 3 ? int16_t(s.h + rng() % 3) : int16_t(rng() % s.h);
        if (kind == 4) e = {int16_t(s.w - 1), int16_t(s.h - 1)};  // the last byte of the plane
      }
      expect_remap_equal(map, s.w, s.h, s.w);
      ASSERT_FALSE(HasFatalFailure()) << s.w << "x" << s.h;
    }
  });
}

// Lens tables, whose neighbouring entries lie close together in the source
// (the vector remap's window path): barrel and pincushion distortion (the
// latter leaves the image at the borders), a fisheye, a shifted lens whose
// entries crowd the right and bottom edges, and widths at and around one
// window of 16 bytes.
TEST(VectorEqualsScalar, RemapThroughLensTables) {
  struct Lens {
    uint32_t w, h;
    uint8_t fisheye;
    double f, cx, cy, k1, k2;
  };
  const Lens lenses[] = {
      {512, 288, 0, 300, 256, 144, -0.3, 0.1}, {512, 288, 0, 300, 256, 144, 0.4, 0.2},
      {100, 80, 1, 100, 50, 40, 0.1, 0.01},    {64, 48, 0, 40, 60, 45, -0.2, 0.0},
      {16, 16, 0, 12, 8, 8, -0.3, 0.1},        {17, 5, 0, 20, 8, 2, 0.3, 0.0},
      {31, 33, 1, 25, 15, 16, -0.1, 0.0},      {200, 3, 0, 150, 100, 1, -0.3, 0.1},
  };
  for_each_target([&] {
    for (const Lens &l : lenses) {
      const camera_matrix cam{{l.f, 0, l.cx, 0, l.f, l.cy, 0, 0, 1}};
      const dist_coeffs dist{{l.k1, l.k2, 0, 0}};
      const size_t n = size_t(l.w) * l.h;
      std::vector<undistort_map> map(n);
      ASSERT_EQ(calc_mapping_table(l.fisheye, &cam, &dist, map.data(), l.w, l.h), 0);
      expect_remap_equal(map, l.w, l.h, l.w + l.h);
      ASSERT_FALSE(HasFatalFailure()) << l.w << "x" << l.h << " k1 " << l.k1;
    }
  });
}

// Lens-like tables whose blocks of 16 entries sit at the limits of the
// vector remap's window paths: a spread of 31 and of 32 columns, of 7 and of
// 8 rows, windows at the right and bottom edges, and one entry just outside
// (left, above, at the width, at the height). Each block tests one limit at
// a place that moves from block to block.
TEST(VectorEqualsScalar, RemapAtTheWindowLimits) {
  struct Limit {
    int32_t columns, rows;  // spread of the block's entries
    bool right, bottom;     // at the image's right / bottom edge
    int outside;            // 0: none; 1..4: one entry left, above, at the width, at the height
  };
  const Limit limits[] = {
      {31, 1, false, false, 0}, {32, 1, false, false, 0}, {16, 7, false, false, 0}, {16, 8, false, false, 0},
      {31, 7, true, true, 0},   {0, 0, false, false, 0},  {20, 3, true, false, 0},  {5, 2, false, true, 0},
      {12, 2, false, false, 1}, {12, 2, false, false, 2}, {12, 2, true, false, 3},  {12, 2, false, true, 4},
  };
  const uint32_t w = 96, h = 40;
  std::vector<undistort_map> map(size_t(w) * h);
  std::mt19937 rng(5);
  for (size_t b = 0; b < map.size() / 16; ++b) {
    const Limit &l = limits[b % std::size(limits)];
    const int32_t u0 = l.right ? int32_t(w) - 1 - l.columns : int32_t(rng() % (w - l.columns));
    const int32_t v0 = l.bottom ? int32_t(h) - 1 - l.rows : int32_t(rng() % (h - l.rows));
    for (int32_t i = 0; i < 16; ++i) {
      // Lanes 0 and 15 hold the extremes, the others lie between.
      undistort_map &e = map[b * 16 + size_t(i)];
      const int32_t at = i == 0 ? 0 : i == 15 ? 15 : int32_t(rng() % 16);
      e.u = int16_t(u0 + l.columns * (15 - at) / 15);
      e.v = int16_t(v0 + l.rows * at / 15);
    }
    undistort_map &odd = map[b * 16 + 7];
    if (l.outside == 1) odd.u = -1;
    if (l.outside == 2) odd.v = -1;
    if (l.outside == 3) odd.u = int16_t(w);
    if (l.outside == 4) odd.v = int16_t(h);
  }
  for_each_target([&] { expect_remap_equal(map, w, h, 17); });
}

}  // namespace

namespace {

// The shuffle plan picks the fewest 16-byte windows per 16 outputs that hold
// them: one when upscaling, more the further the outputs are apart, and it
// moves windows left at the end of the row. Its rows equal the table lookup.
TEST(VectorEqualsScalar, ByteGatherPlans) {
  struct Case {
    int32_t row_bytes, n, step_x16;  // ofs[i] = i * step / 16
    int32_t groups;
  };
  const Case cases[] = {
      {64, 128, 8, 1}, {100, 64, 16, 1}, {200, 96, 24, 2}, {512, 128, 60, 4}, {2000, 64, 200, 8}, {9000, 48, 2000, 16},
  };
  for_each_target([&] {
    for (const Case &c : cases) {
      std::vector<int32_t> ofs(c.n);
      for (int32_t i = 0; i < c.n; ++i) ofs[i] = std::min(i * c.step_x16 / 16, c.row_bytes - 1);
      std::vector<uint8_t> storage(byte_gather_plan_bytes(c.n));
      const ByteGatherPlan plan = byte_gather_plan(ofs.data(), c.n, 0, c.row_bytes, storage.data());
      EXPECT_EQ(plan.groups, c.groups) << c.step_x16;
      EXPECT_EQ(plan.blocks, c.n / 16);
      test::GuardedBuffer row(size_t(c.row_bytes)), vec(size_t(c.n)), ref(size_t(c.n));
      row.fill_random(uint32_t(c.n));
      resize_nn_row(row.data(), plan, ofs.data(), vec.data(), c.n);
      resize_nn_row_ref(row.data(), ofs.data(), ref.data(), c.n);
      EXPECT_EQ(vec.bytes(), ref.bytes()) << c.step_x16;
    }
  });
}

// The wide plan takes one 32-byte window per 8 outputs when they fit in it
// (a downscale by up to about 4.5), moved left at the end of the row, and
// nothing when one group does not fit or the row is shorter than a window.
// Its positions follow the table order; where the running target has wide
// lookups, its rows equal the table lookup.
TEST(VectorEqualsScalar, WideGatherPlans) {
  struct Case {
    int32_t row_bytes, n, step_x16;  // ofs[i] = min(i * step / 16, row_bytes - 1)
    bool fits;
  };
  const Case cases[] = {
      {64, 128, 8, true},    {100, 64, 16, true}, {200, 96, 60, true}, {2000, 96, 72, true},
      {2000, 96, 74, false}, {31, 40, 8, false},  {32, 37, 13, true},  {9000, 8, 2000, false},
  };
  auto offsets = [](const Case &c) {
    std::vector<int32_t> ofs(c.n);
    for (int32_t i = 0; i < c.n; ++i) ofs[i] = std::min(i * c.step_x16 / 16, c.row_bytes - 1);
    return ofs;
  };
  for (WideGatherOrder order : {WideGatherOrder::kInOrder, WideGatherOrder::kDeinterleaved4}) {
    for (const Case &c : cases) {
      const std::vector<int32_t> ofs = offsets(c);
      std::vector<uint8_t> storage(wide_gather_plan_bytes(c.n));
      const WideGatherPlan plan = wide_gather_plan(ofs.data(), c.n, c.row_bytes, order, storage.data());
      ASSERT_EQ(plan.windows, c.fits ? c.n / 8 : 0) << c.row_bytes << " " << c.step_x16;
      for (int32_t i = 0; i < plan.windows * 8; ++i) {
        const int32_t base = plan.base[i / 8], byte = ofs[i] - base;
        ASSERT_TRUE(base >= 0 && base + 32 <= c.row_bytes && byte >= 0 && byte < 32) << i;
        const int32_t position = order == WideGatherOrder::kInOrder ? byte : 8 * (byte % 4) + byte / 4;
        EXPECT_EQ(plan.index[i], position) << i;
      }
    }
  }
  EXPECT_EQ(wide_gather_plan(nullptr, 64, 64, WideGatherOrder::kNone, nullptr).windows, 0);
  for_each_target([&] {
    const WideGatherOrder order = resize_nn_wide_order();
    if (order == WideGatherOrder::kNone) return;
    for (const Case &c : cases) {
      const std::vector<int32_t> ofs = offsets(c);
      std::vector<uint8_t> storage(wide_gather_plan_bytes(c.n));
      const WideGatherPlan plan = wide_gather_plan(ofs.data(), c.n, c.row_bytes, order, storage.data());
      test::GuardedBuffer row(size_t(c.row_bytes)), vec(size_t(c.n)), ref(size_t(c.n));
      row.fill_random(uint32_t(c.n));
      resize_nn_row_wide(row.data(), plan, ofs.data(), vec.data(), c.n);
      resize_nn_row_ref(row.data(), ofs.data(), ref.data(), c.n);
      EXPECT_EQ(vec.bytes(), ref.bytes()) << c.step_x16;
    }
  });
}

}  // namespace

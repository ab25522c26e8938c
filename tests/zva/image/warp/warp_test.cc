// Affine warp: the edge cases of the fixed-point rules, the vector kernels
// against the per-pixel scalar reference on every vector unit of the
// machine, the YUV420 wrapper and the scratch-table allocation.
#include <math.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "support/fail_alloc.h"
#include "support/simd_targets.h"
#include "zva/image/warp_internal.h"
#include "zva/zva.h"

namespace {

using Matrix = std::array<float, 6>;
using WarpFn = int32_t (*)(const uint8_t *, int32_t, int32_t, int32_t, uint8_t *, int32_t, int32_t, int32_t,
                           const float *, int32_t, uint32_t, int32_t *);

// A matrix maps a destination pixel (x, y) to the source position (m0 x + m1 y + m2, m3 x + m4 y +
// m5). A positive m2 therefore reads further right in the source, and the picture moves left.
constexpr Matrix kIdentity = {1, 0, 0, 0, 1, 0};
// Fill blends the border value in for neighbours outside the source. Keep writes a pixel only when
// its whole 2 x 2 neighbourhood lies inside and leaves the old destination byte otherwise.
constexpr int32_t kFill = 0, kKeep = 1;

// Any channel count other than 1 selects the two-channel kernel. Both helpers return the same
// function type, so a test can pass identical arguments to the kernel and its reference.
WarpFn public_fn(int ch) { return ch == 1 ? warpaffine_bilinear_c1 : warpaffine_bilinear_c2; }
WarpFn reference_fn(int ch) {
  return ch == 1 ? zva::warp::warpaffine_bilinear_c1_ref : zva::warp::warpaffine_bilinear_c2_ref;
}

// The size of expected also sets the size of the destination buffer, so it must be exactly dw * ch
// * dh. A prefill that differs from the expected output makes unwritten pixels visible.
struct EdgeCase {
  const char *name;
  int ch, sw, sh;
  std::vector<uint8_t> src;  // rows of sw * ch bytes, no padding
  Matrix m;
  int32_t mode;
  uint32_t border;
  int dw, dh;
  uint8_t prefill;
  std::vector<uint8_t> expected;  // rows of dw * ch bytes
};

// Half a pixel: the means of 10, 11 and of 11, 10 are 10.5 and become 10, then 10 and 12 give 11,
// and 12 with the border 0 gives 6. Under identity the outside neighbours have weight 0, so the
// border 77 does not show. For two channels the border 0x991234 supplies 0x34, then 0x12; the
// higher byte has no effect.
const EdgeCase kEdgeCases[] = {
    {"identity fill reproduces the source with its last row and column", 1, 3, 2, {1, 2, 3, 4, 5, 6}, kIdentity,
     kFill, 77, 3, 2, 9, {1, 2, 3, 4, 5, 6}},
    {"identity keep leaves the last row and column", 1, 3, 2, {1, 2, 3, 4, 5, 6}, kIdentity, kKeep, 77, 3, 2, 9,
     {1, 2, 9, 9, 9, 9}},
    {"half a pixel truncates the mean", 1, 4, 1, {10, 11, 10, 12}, {1, 0, 0.5f, 0, 1, 0}, kFill, 0, 4, 1, 9,
     {10, 10, 11, 6}},
    {"row wholly left of the source, fill", 1, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 0, -100, 0, 1, 0}, kFill, 7, 17, 1,
     9, std::vector<uint8_t>(17, 7)},
    {"row wholly left of the source, keep", 1, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 0, -100, 0, 1, 0}, kKeep, 7, 17,
     1, 9, std::vector<uint8_t>(17, 9)},
    {"column -1 blends the border over one pixel", 1, 2, 1, {200, 50}, {1, 0, -0.5f, 0, 1, 0}, kFill, 0, 1, 1, 9,
     {100}},
    {"rows below the source take the border", 1, 2, 2, {10, 20, 30, 40}, {1, 0, 0, 0, 1, 5}, kFill, 3, 2, 2, 9,
     {3, 3, 3, 3}},
    {"two channels: identity fill", 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, kIdentity, kFill, 0, 2, 2, 9,
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"two channels: border bytes 0 and 1", 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 0, 50, 0, 1, 0}, kFill, 0x991234,
     9, 1, 0, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34,
               0x12}},
    {"two channels: edge blend per channel", 2, 1, 1, {200, 100}, {1, 0, -0.5f, 0, 1, 0}, kFill, 0, 1, 1, 9,
     {100, 50}},
};

TEST(AffineWarp, EdgeCases) {
  for (const EdgeCase &c : kEdgeCases) {
    // Both implementations are held to literal bytes here, because a mistake they share would go
    // unnoticed when they are only compared with each other.
    for (const bool reference : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (reference ? " (reference)" : " (vector)"));
      std::vector<uint8_t> dst(c.expected.size(), c.prefill);
      const WarpFn fn = reference ? reference_fn(c.ch) : public_fn(c.ch);
      ASSERT_EQ(fn(c.src.data(), c.sw, c.sh, c.sw * c.ch, dst.data(), c.dw, c.dh, c.dw * c.ch, c.m.data(), c.mode,
                   c.border, nullptr),
                0);
      EXPECT_EQ(dst, c.expected);
    }
  }
}

// The pads are extra bytes after each row, not pixels.
struct Geometry {
  int sw, sh, dw, dh, spad, dpad;
};
// Besides ordinary sizes the list holds an empty source, destinations of zero width or zero
// height, and planes of a single pixel, row or column, where few or no 2 x 2 neighbourhoods fit.
constexpr Geometry kGeometries[] = {
    {64, 48, 64, 48, 0, 0}, {37, 23, 41, 19, 3, 5}, {300, 200, 111, 77, 1, 0}, {1, 1, 9, 9, 0, 2},
    {0, 0, 8, 8, 0, 0},     {5, 3, 0, 7, 0, 0},     {9, 9, 1, 1, 0, 0},       {2, 2, 17, 3, 0, 1},
    {16, 1, 16, 4, 0, 0},   {1, 16, 24, 2, 2, 0},   {8, 8, 8, 0, 0, 0},       {640, 8, 33, 16, 7, 3},
};

// Matrices of several families: rotations and scalings about random
// centres (blocks inside, outside and across the edges), shears, pure
// fractional translations, flips, and degenerate or extreme ones.
Matrix random_matrix(std::mt19937 &rng, const Geometry &g, int family) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto span = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
  // At least 1, so an empty source still gets a range of centres instead of always 0.
  const float sw = static_cast<float>(std::max(g.sw, 1)), sh = static_cast<float>(std::max(g.sh, 1));
  // The centre may lie up to half a source size beyond either edge: for a width of 64, from -32 to
  // 96.
  const float cx = span(-0.5f * sw, 1.5f * sw), cy = span(-0.5f * sh, 1.5f * sh);
  const float hx = 0.5f * static_cast<float>(g.dw), hy = 0.5f * static_cast<float>(g.dh);
  Matrix m{};
  switch (family) {
    case 0: {
      // The exponent makes the scale run from about 0.25 to 4.06, with shrinking and enlarging
      // equally likely.
      const float t = span(-3.1416f, 3.1416f), s = expf(span(-1.4f, 1.4f));
      m = {s * cosf(t), -s * sinf(t), 0, s * sinf(t), s * cosf(t), 0};
      break;
    }
    case 1:
      m = {span(0.3f, 2.0f), span(-1.0f, 1.0f), 0, span(-1.0f, 1.0f), span(0.3f, 2.0f), 0};
      break;
    case 2:
      // Returns at once, because the centring below would replace the random translation this
      // family is about.
      return {1, 0, span(-sw, sw), 0, 1, span(-sh, sh)};
    case 3:
      m = {-span(0.5f, 2.0f), 0, 0, 0, -span(0.5f, 2.0f), 0};
      break;
    default: {
      const float extreme[] = {0.0f, 1e-4f, 100.0f, -3e4f, 1e7f};
      // The two diagonal factors are drawn independently, so a collapsed axis can meet an
      // exploding one.
      m = {extreme[rng() % 5], span(-1, 1), 0, span(-1, 1), extreme[rng() % 5], 0};
      break;
    }
  }
  // Map the destination centre onto (cx, cy).
  m[2] = cx - (m[0] * hx + m[1] * hy);
  // With an identity linear part, dh = 48 and cy = 10 this gives 10 - 24 = -14, so destination row
  // 24 reads source row 10.
  m[5] = cy - (m[3] * hx + m[4] * hy);
  return m;
}

// Index of the first differing byte, or -1: readable failures on big planes.
long first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
  if (got.size() != want.size()) return static_cast<long>(std::min(got.size(), want.size()));
  // This form of std::mismatch takes no end for the second range, so it relies on the equal sizes
  // established above.
  const auto it = std::mismatch(got.begin(), got.end(), want.begin());
  return it.first == got.end() ? -1 : static_cast<long>(it.first - got.begin());
}

// A source plane between two inaccessible pages, placed against the one
// before it or the one after it: any read outside the plane faults, also
// reads by vector gathers, which the address sanitizer does not see.
class GuardedPlane {
 public:
  // Reserves the whole range without access first and then opens only the middle, which leaves one
  // closed page on each side. A failed mapping leaves data() null, which the caller has to check.
  GuardedPlane(size_t size, bool at_end) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Protection works on whole pages: with pages of 4096 bytes a plane of 100 bytes gets a body
    // of 4096, and a size of 0 gets none.
    const size_t body = (size + page - 1) / page * page;
    map_len_ = body + 2 * page;
    void *map = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<uint8_t *>(map);
    if (body > 0) mprotect(map_ + page, body, PROT_READ | PROT_WRITE);
    // The plane touches just one guard page unless it fills its pages exactly. At the end, a read
    // past the last byte faults at once; at the start, a read before the first byte does. Catching
    // both takes two placements.
    data_ = at_end ? map_ + page + body - size : map_ + page;
  }
  ~GuardedPlane() {
    if (map_ != nullptr) munmap(map_, map_len_);
  }
  // A copy would unmap the same range a second time.
  GuardedPlane(const GuardedPlane &) = delete;
  GuardedPlane &operator=(const GuardedPlane &) = delete;
  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_, map_len_ = 0;
  uint8_t *map_ = nullptr;
  uint8_t *data_ = nullptr;
};

// The bytes of a plane of the geometry with random content; the last row
// ends at the plane's last byte. Full contrast (only 0 and 255) gives the
// largest neighbour differences, the extremes of the blend's products.
void fill_source(std::mt19937 &rng, uint8_t *plane, size_t size, bool contrast = false) {
  for (size_t i = 0; i < size; ++i) plane[i] = contrast ? (rng() & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
}

size_t source_size(const Geometry &g, int ch) {
  const size_t stride = static_cast<size_t>(g.sw) * ch + g.spad;
  // The last row has no padding, so the guard page follows its final pixel directly: 37 x 23 with
  // 2 channels and a pad of 3 gives 77 * 22 + 74 = 1768 bytes. Empty planes need the separate
  // case, since sh - 1 would turn into a huge unsigned number.
  return g.sw > 0 && g.sh > 0 ? stride * (g.sh - 1) + static_cast<size_t>(g.sw) * ch : 0;
}

std::vector<uint8_t> random_source(std::mt19937 &rng, const Geometry &g, int ch) {
  std::vector<uint8_t> v(source_size(g, ch));
  fill_source(rng, v.data(), v.size());
  return v;
}

// How a source plane lies in memory and what it holds.
struct Layout {
  bool at_end;     // against the guard page after it, else the one before
  bool bottom_up;  // rows from the last byte backwards: a negative stride
  bool contrast;   // only 0 and 255
};
constexpr Layout kLayouts[] = {
    {true, false, false}, {false, false, false}, {true, true, false}, {false, false, true}};

// Warps one guarded source plane with random matrices through the vector
// kernels and the reference; the whole destination buffer must agree.
void expect_vector_equals_reference(std::mt19937 &rng, const char *target, const Geometry &g, int ch,
                                    const Layout &layout) {
  const bool at_end = layout.at_end;
  const GuardedPlane plane(source_size(g, ch), at_end);
  // A null pointer is acceptable only for an empty plane; otherwise the mapping failed and the
  // test must stop before writing to it.
  ASSERT_TRUE(plane.size() == 0 || plane.data() != nullptr);
  fill_source(rng, plane.data(), plane.size(), layout.contrast);
  const int32_t row_bytes = g.sw * ch + g.spad, dstride = g.dw * ch + g.dpad;
  const int32_t sstride = layout.bottom_up ? -row_bytes : row_bytes;
  // Bottom-up, the pointer starts at the last row in memory and the negative stride walks back to
  // the first, so image row 0 is memory row sh - 1. An empty source is passed as null.
  const uint8_t *src = plane.size() == 0 ? nullptr
                       : layout.bottom_up ? plane.data() + static_cast<size_t>(row_bytes) * (g.sh - 1)
                                          : plane.data();
  // Includes the padding of the last row too, so writes into padding show up in the comparison.
  const size_t dsize = static_cast<size_t>(dstride) * g.dh;
  // Five families and two modes alternate with coprime periods, so 20 trials give each family each
  // mode twice.
  for (int trial = 0; trial < 20; ++trial) {
    const Matrix m = random_matrix(rng, g, trial % 5);
    const int32_t mode = trial % 2 ? kKeep : kFill;
    const uint32_t border = rng();
    std::vector<uint8_t> want(dsize);
    for (auto &b : want) b = static_cast<uint8_t>(rng());
    // Both buffers start with the same random bytes, so pixels that are kept and padding must
    // agree as well.
    std::vector<uint8_t> got = want;
    SCOPED_TRACE(testing::Message() << target << (at_end ? ", plane at the end" : ", plane at the start")
                                    << (layout.bottom_up ? ", bottom-up" : "")
                                    << (layout.contrast ? ", full contrast" : "") << ", ch "
                                    << ch << " " << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh << " m = "
                                    << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " " << m[4] << " " << m[5]
                                    << " mode " << mode);
    ASSERT_EQ(reference_fn(ch)(src, g.sw, g.sh, sstride, want.data(), g.dw, g.dh, dstride, m.data(), mode, border,
                               nullptr),
              0);
    ASSERT_EQ(
        public_fn(ch)(src, g.sw, g.sh, sstride, got.data(), g.dw, g.dh, dstride, m.data(), mode, border, nullptr), 0);
    const long at = first_difference(got, want);
    // The message is evaluated only on failure, so got[-1] is not read when the buffers match. The
    // max avoids dividing by a zero stride.
    ASSERT_EQ(at, -1) << "byte " << at << " (row " << at / std::max(dstride, 1) << ") got " << int{got[at]}
                      << " want " << int{want[at]};
  }
}

TEST(AffineWarp, VectorKernelsEqualTheScalarReferenceOnEveryTarget) {
  const std::vector<int64_t> targets = test::simd_targets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    // Reseeded per target, so the matrices one target sees do not depend on which targets ran
    // before it.
    std::mt19937 rng(static_cast<uint32_t>(target));
    for (const Geometry &g : kGeometries)
      for (int ch = 1; ch <= 2; ++ch)
        for (const Layout &layout : kLayouts)
          expect_vector_equals_reference(rng, hwy::TargetName(target), g, ch, layout);
  }
  // Lifts the restriction for later tests. A fatal failure inside the helper returns from the
  // helper only, so this line is still reached.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(AffineWarp, CallersTableGivesTheSameResultWithoutAllocating) {
  std::mt19937 rng(11);
  const Geometry g{50, 40, 29, 21, 0, 0};
  const std::vector<uint8_t> src = random_source(rng, g, 2);
  const Matrix m = random_matrix(rng, g, 0);
  std::vector<uint8_t> own(static_cast<size_t>(g.dw) * 2 * g.dh), given(own.size());
  // A caller's scratch table needs two entries per destination column.
  std::vector<int32_t> table(2 * g.dw);
  ASSERT_EQ(warpaffine_bilinear_c2(src.data(), g.sw, g.sh, g.sw * 2, own.data(), g.dw, g.dh, g.dw * 2, m.data(),
                                   kFill, 0, nullptr),
            0);
  // Created after the test's own buffers, so the count covers just the warp call.
  test::FailAlloc count;
  ASSERT_EQ(warpaffine_bilinear_c2(src.data(), g.sw, g.sh, g.sw * 2, given.data(), g.dw, g.dh, g.dw * 2, m.data(),
                                   kFill, 0, table.data()),
            0);
  EXPECT_EQ(count.calls(), 0);
  EXPECT_EQ(given, own);
}

TEST(AffineWarp, FailedTableAllocationWritesNothing) {
  const std::vector<uint8_t> src(16 * 16, 50);
  for (int ch = 1; ch <= 2; ++ch) {
    // The source stride of 16 serves both channel counts: 8 pixels take 8 or 16 bytes of each row.
    std::vector<uint8_t> dst(8 * 8 * ch, 9);
    {
      test::FailAlloc fail(1);
      EXPECT_EQ(public_fn(ch)(src.data(), 8, 8, 16, dst.data(), 8, 8, 8 * ch, kIdentity.data(), kFill, 0, nullptr),
                -1);
      // One call means the kernel gave up after the failure and did not try again.
      EXPECT_EQ(fail.calls(), 1);
    }
    // Compared outside the block, since building the expected vector allocates memory itself.
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 9));
  }
}

// A YUV420 semi-planar image: luma rows, then the chroma plane after the
// luma height rounded up to even.
struct Yuv {
  // The buffer holds h + (h & 1) + h / 2 rows: a height of 47 gives 47 luma rows, one spare and 23
  // chroma rows, 71 in total. Chroma rows share the luma stride.
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;
  Yuv(uint32_t w, uint32_t h, uint32_t pad, uint8_t fill)
      : width(w), height(h), stride(w + pad),
        bytes(static_cast<size_t>(w + pad) * (h + (h & 1) + h / 2), fill) {}
  // The view borrows the vector's memory, so it is valid only while this object lives and bytes is
  // not resized.
  img_buf buf() { return {bytes.data(), stride, width, height}; }
  uint8_t *chroma() { return bytes.data() + static_cast<size_t>(stride) * (height + (height & 1)); }
};

TEST(AffineWarpYuv420, OutsideIsBlackWithTheSplitBorderValue) {
  Yuv src(32, 24, 0, 200), dst(16, 10, 4, 1);
  img_buf s = src.buf(), d = dst.buf();
  const Matrix far = {1, 0, -500, 0, 1, -500};
  // The low byte 0x00 of the border goes to luma and the upper 0x8080 to the chroma pair, hence 0
  // and 128 below. The translation puts both planes wholly outside the source.
  ASSERT_EQ(warpaffine_bilinear_yuv420sp(&s, &d, far.data(), kFill, 0x808000), 0);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(dst.bytes[y * dst.stride + x], 0) << x << "," << y;
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(dst.chroma()[y * dst.stride + x], 128) << x << "," << y;
  // The stride padding is never written.
  for (uint32_t y = 0; y < 15; ++y)
    for (uint32_t x = 16; x < 20; ++x) ASSERT_EQ(dst.bytes[y * dst.stride + x], 1);
}

TEST(AffineWarpYuv420, IsTheLumaAndChromaPrimitivesWithTheHalvedTranslation) {
  std::mt19937 rng(5);
  // Odd sizes check the rounding: a width of 31 has 15 chroma pairs, and a height of 1 has no
  // chroma row.
  for (const auto &[sw, sh, dw, dh] : {std::array<uint32_t, 4>{64, 47, 31, 21}, {33, 20, 16, 16}, {4, 3, 5, 1}}) {
    Yuv src(sw, sh, 3, 0), dst(dw, dh, 1, 7), want(dw, dh, 1, 7);
    for (auto &b : src.bytes) b = static_cast<uint8_t>(rng());
    const Matrix m = random_matrix(rng, {static_cast<int>(sw), static_cast<int>(sh), static_cast<int>(dw),
                                         static_cast<int>(dh), 0, 0},
                                   0);
    img_buf s = src.buf(), d = dst.buf();
    ASSERT_EQ(warpaffine_bilinear_yuv420sp(&s, &d, m.data(), kFill, 0x5A3C10), 0);
    // Chroma coordinates are half the luma ones. Halving both sides of X = m0 x + m1 y + m2 leaves
    // the factors alone and halves only the translation.
    const Matrix cm = {m[0], m[1], 0.5f * m[2], m[3], m[4], 0.5f * m[5]};
    ASSERT_EQ(zva::warp::warpaffine_bilinear_c1_ref(src.bytes.data(), sw, sh, src.stride, want.bytes.data(), dw, dh,
                                                    want.stride, m.data(), kFill, 0x10, nullptr),
              0);
    // The border 0x5A3C10 splits into 0x10 for luma and 0x5A3C here, which means 0x3C for the
    // first chroma byte and 0x5A for the second.
    ASSERT_EQ(zva::warp::warpaffine_bilinear_c2_ref(src.chroma(), sw / 2, sh / 2, src.stride, want.chroma(), dw / 2,
                                                    dh / 2, want.stride, cm.data(), kFill, 0x5A3C, nullptr),
              0);
    // Both images started at 7, so the comparison also covers padding, the spare row and the odd
    // last chroma byte.
    EXPECT_EQ(dst.bytes, want.bytes) << sw << "x" << sh << " -> " << dw << "x" << dh;
  }
}

TEST(AffineWarpYuv420, OneTableServesBothPlanesAndItsFailureWritesNothing) {
  Yuv src(32, 24, 0, 200), dst(16, 16, 0, 1);
  img_buf s = src.buf(), d = dst.buf();
  {
    test::FailAlloc count;
    ASSERT_EQ(warpaffine_bilinear_yuv420sp(&s, &d, kIdentity.data(), kFill, 0), 0);
    // A single allocation shows that the chroma pass reuses the table made for luma.
    EXPECT_EQ(count.calls(), 1);
  }
  // The successful run above overwrote the image, so it is reset before checking that a failed run
  // leaves it alone.
  std::fill(dst.bytes.begin(), dst.bytes.end(), 1);
  {
    test::FailAlloc fail(1);
    EXPECT_EQ(warpaffine_bilinear_yuv420sp(&s, &d, kIdentity.data(), kFill, 0), -1);
  }
  EXPECT_EQ(dst.bytes, std::vector<uint8_t>(dst.bytes.size(), 1));
  // A copy of the view with its data removed: a valid descriptor without pixels is rejected just
  // like a missing one.
  img_buf none = s;
  none.data = nullptr;
  EXPECT_EQ(warpaffine_bilinear_yuv420sp(nullptr, &d, kIdentity.data(), kFill, 0), -1);
  EXPECT_EQ(warpaffine_bilinear_yuv420sp(&s, nullptr, kIdentity.data(), kFill, 0), -1);
  EXPECT_EQ(warpaffine_bilinear_yuv420sp(&none, &d, kIdentity.data(), kFill, 0), -1);
  EXPECT_EQ(warpaffine_bilinear_yuv420sp(&s, &d, nullptr, kFill, 0), -1);
}

TEST(AffineWarp, FarPositionsSaturateInsteadOfWrapping) {
  // A position 65536 columns right of the source is outside, not column 0.
  const std::vector<uint8_t> src = {10, 20, 30, 40};
  std::vector<uint8_t> dst(4, 9);
  const Matrix m = {1, 0, 65536, 0, 1, 0};
  // All four positions are outside, so fill writes the border 5; a position wrapped to 16 bits
  // would bring back source pixels.
  ASSERT_EQ(warpaffine_bilinear_c1(src.data(), 2, 2, 2, dst.data(), 2, 2, 2, m.data(), kFill, 5, nullptr), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(4, 5));
  // Column 1 lands at 1e30 and row 1 at -1e30, far beyond any 32-bit integer, while 0 times either
  // factor stays 0.
  const Matrix huge = {1e30f, 0, 0, 0, -1e30f, 0};
  std::fill(dst.begin(), dst.end(), 9);
  ASSERT_EQ(warpaffine_bilinear_c1(src.data(), 2, 2, 2, dst.data(), 2, 2, 2, huge.data(), kKeep, 5, nullptr), 0);
  // Pixel (0, 0) stays on the source; the others are far outside, untouched.
  EXPECT_EQ(dst, (std::vector<uint8_t>{10, 9, 9, 9}));
}

}  // namespace

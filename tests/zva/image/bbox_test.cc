// Box expansion and overlap on the documented cases.
#include <gtest/gtest.h>

#include "zva/zva.h"

namespace {

// The comparison allows 4 ULPs, since sums such as 0.4f - 0.1f need not give exactly the float
// nearest 0.3.
void expect_box(const bbox &got, const bbox &want, const char *what) {
  EXPECT_FLOAT_EQ(got.x1, want.x1) << what;
  EXPECT_FLOAT_EQ(got.y1, want.y1) << what;
  EXPECT_FLOAT_EQ(got.x2, want.x2) << what;
  EXPECT_FLOAT_EQ(got.y2, want.y2) << what;
}

enum class Op { kExpand, kAutoPad, kFas };

struct Case {
  const char *what;
  Op op;
  bbox in;
  float r;  // rx = ry, or the scale
  bbox want;
};

// With r = 0.5 a width of 0.2 grows by 0.1 on each side. Plain expansion cuts off what passes the
// border, so 0.0..0.2 becomes 0.0..0.3, while auto pad moves the box and keeps its width:
// -0.1..0.3 becomes 0.0..0.4. The fas scale multiplies the whole side: 2 turns 0.2 into 0.4 about
// the same centre, and 10 is cut to 1 / 0.2 = 5, which fills the image.
const Case kCases[] = {
    {"expand", Op::kExpand, {0.4f, 0.4f, 0.6f, 0.6f}, 0.5f, {0.3f, 0.3f, 0.7f, 0.7f}},
    {"expand clamps at the border", Op::kExpand, {0.0f, 0.4f, 0.2f, 0.6f}, 0.5f, {0.0f, 0.3f, 0.3f, 0.7f}},
    {"auto pad slides right", Op::kAutoPad, {0.0f, 0.4f, 0.2f, 0.6f}, 0.5f, {0.0f, 0.3f, 0.4f, 0.7f}},
    {"auto pad slides left", Op::kAutoPad, {0.8f, 0.4f, 1.0f, 0.6f}, 0.5f, {0.6f, 0.3f, 1.0f, 0.7f}},
    {"auto pad wider than the image", Op::kAutoPad, {0.1f, 0.1f, 0.9f, 0.9f}, 0.5f, {0.0f, 0.0f, 1.0f, 1.0f}},
    {"fas scale 2", Op::kFas, {0.4f, 0.4f, 0.6f, 0.6f}, 2.0f, {0.3f, 0.3f, 0.7f, 0.7f}},
    {"fas scale limited to 1/w", Op::kFas, {0.4f, 0.4f, 0.6f, 0.6f}, 10.0f, {0.0f, 0.0f, 1.0f, 1.0f}},
    {"fas slides left", Op::kFas, {0.75f, 0.4f, 0.95f, 0.6f}, 2.0f, {0.6f, 0.3f, 1.0f, 0.7f}},
    {"fas slides right", Op::kFas, {0.05f, 0.4f, 0.25f, 0.6f}, 2.0f, {0.0f, 0.3f, 0.4f, 0.7f}},
    {"fas zero width unchanged", Op::kFas, {0.5f, 0.2f, 0.5f, 0.6f}, 2.0f, {0.5f, 0.2f, 0.5f, 0.6f}},
    {"fas zero height unchanged", Op::kFas, {0.1f, 0.3f, 0.4f, 0.3f}, 3.0f, {0.1f, 0.3f, 0.4f, 0.3f}},
};

void run(const Case &c, const bbox *in, bbox *out) {
  switch (c.op) {
    case Op::kExpand:
      return bbox_expand(in, out, c.r, c.r);
    case Op::kAutoPad:
      return bbox_expand_auto_pad(in, out, c.r, c.r);
    case Op::kFas:
      return fas_bbox_expand(in, out, c.r);
  }
}

TEST(BoxExpansion, DocumentedCases) {
  for (const Case &c : kCases) {
    // -9 lies outside every expected box, so a coordinate left unwritten shows up as a mismatch.
    bbox out{-9, -9, -9, -9};
    run(c, &c.in, &out);
    expect_box(out, c.want, c.what);
  }
}

TEST(BoxExpansion, OutputMayBeTheInput) {
  for (const Case &c : kCases) {
    bbox b = c.in;
    // Input and output are the same box, so storing x1 before the old width has been read would
    // give a wrong x2.
    run(c, &b, &b);
    expect_box(b, c.want, c.what);
  }
}

TEST(BoxExpansion, DirectionsAreIndependent) {
  const bbox in{0.0f, 0.8f, 0.2f, 1.0f};
  bbox out;
  // In y the height 0.2 grows by 0.05 per side to 0.75..1.05, then moves back by 0.05 to 0.7..1.0.
  bbox_expand_auto_pad(&in, &out, 0.5f, 0.25f);
  expect_box(out, {0.0f, 0.7f, 0.4f, 1.0f}, "x slides right, y slides left");
  bbox_expand(&in, &out, 0.0f, 1.0f);
  expect_box(out, {0.0f, 0.6f, 0.2f, 1.0f}, "only y grows");
}

TEST(BoxOverlap, IntersectionOverUnion) {
  struct IouCase {
    bbox a, b;
    float want;
  };
  // First case: the overlap is 0.25 x 0.25 = 0.0625 and the union 0.25 + 0.25 - 0.0625 = 0.4375.
  // Boxes that only share an edge have no overlap area and give 0.
  const IouCase cases[] = {
      {{0, 0, 0.5f, 0.5f}, {0.25f, 0.25f, 0.75f, 0.75f}, 0.0625f / 0.4375f},
      {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 1, 0.5f}, 0.0f},  // touching
      {{0, 0, 0.5f, 0.5f}, {0, 0.5f, 0.5f, 1}, 0.0f},
      {{0.1f, 0.2f, 0.6f, 0.9f}, {0.1f, 0.2f, 0.6f, 0.9f}, 1.0f},
      {{0, 0, 1, 1}, {0.25f, 0.25f, 0.75f, 0.75f}, 0.25f},  // containment
      {{0, 0, 0.2f, 0.2f}, {0.5f, 0.5f, 0.7f, 0.7f}, 0.0f},
  };
  for (const IouCase &c : cases) {
    // Both argument orders must give the same ratio.
    EXPECT_FLOAT_EQ(get_iou(&c.a, &c.b), c.want);
    EXPECT_FLOAT_EQ(get_iou(&c.b, &c.a), c.want);
  }
}

}  // namespace

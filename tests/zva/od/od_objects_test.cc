// From decoded detections to the caller's objects: the request check, the
// class lookup (descriptor map, built-in table), the threshold and capacity
// rules, clamping, and the region-of-interest window.
#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/engine/task_kinds_internal.h"
#include "zva/engine/task_od_internal.h"
#include "zva/zva.h"

namespace {

// Takes score and class first because most cases vary only these; det_result itself starts with
// the box. The class is a float, as the decoder delivers it.
det_result det(float score, float clstype, float x1 = 0.1f, float y1 = 0.2f, float x2 = 0.3f, float y2 = 0.4f) {
  return det_result{x1, y1, x2, y2, score, clstype};
}

// With a null map and count 0 the answer comes from the built-in table alone. Rows differ by
// network: class 2 becomes 0 for network 0 but 1 for network 7, so the id is part of the key.
TEST(OdClassLookup, BuiltInTableRowsInTheirOrder) {
  struct Case {
    uint32_t net_id;
    float net_class;
    int expected;  // -1: dropped
  } cases[] = {
      {0, 2, 0}, {0, 1, 2}, {0, 0, -1}, {1, 1, 2}, {1, 2, -1}, {2, 1, 0}, {2, 0, -1}, {3, 1, 1}, {4, 2, 0},
      {4, 1, 2}, {5, 1, 1}, {5, 2, 3}, {5, 3, -1}, {6, 2, 1}, {6, 1, 0}, {6, 3, 4}, {6, 0, -1}, {7, 0, 5},
      {7, 2, 1}, {7, 3, 1}, {7, 7, 1}, {7, 8, 1}, {7, 6, 0}, {7, 4, 9}, {7, 9, 2}, {7, 10, 11}, {7, 5, -1},
      {7, 1, -1}, {8, 0, -1}, {8, 1, -1}, {8, 2, -1}, {9, 6, 1}, {9, 7, 1}, {9, 15, 0}, {9, 21, 2}, {9, 22, 3},
      {9, 1, -1},
      // Ids without a row keep no detection.
      {10, 1, -1}, {21, 0, -1}, {33, 2, -1},
      // Truncation toward zero; what is no integer matches nothing.
      {7, 2.9f, 1}, {7, -0.5f, 5}, {7, NAN, -1}, {7, 1e10f, -1}, {7, -1e10f, -1}, {7, INFINITY, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(od_app_class(c.net_id, nullptr, 0, c.net_class), c.expected) << c.net_id << " " << c.net_class;
  }
}

TEST(OdClassLookup, DescriptorMapTakesPrecedenceFirstMatchWins) {
  // Flat (network class, application class) pairs: 0 to 0, 2 to 1, 5 to 9, 2 to 7, 255 to 12. The
  // count passed below is 5, the number of pairs and not of bytes. Classes 256 and -1 must not
  // match: cut to a byte they would become 0 and 255, which the map does hold.
  const uint8_t map[] = {0, 0, 2, 1, 5, 9, 2, 7, 255, 12};
  struct Case {
    uint32_t net_id;
    float net_class;
    int expected;
  } cases[] = {
      {7, 0, 0}, {7, 2, 1},  // first of the two pairs for class 2
      {7, 5, 9}, {7, 3, -1}, // in net 7's table but not in the map
      {21, 255, 12}, {21, 256, -1}, {21, -1, -1}, {33, 5, 9},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(od_app_class(c.net_id, map, 5, c.net_class), c.expected) << c.net_id << " " << c.net_class;
  }
  // cls_num 0: the map is not looked at.
  EXPECT_EQ(od_app_class(7, map, 0, 5), -1);
  // Here the built-in row of network 7 gives 5, where the map would have given 0.
  EXPECT_EQ(od_app_class(7, map, 0, 0), 5);
}

// The capacity limits how many entries are examined, not only how many objects are written. An
// entry dropped for its class still uses up one of them, and no later entry takes its place.
TEST(OdFillObjects, CapacityLooksAtTheFirstEntriesOnly) {
  // Eight detections above the threshold, the second of an unmapped class.
  const float all[8] = {0.9f, 0.85f, 0.8f, 0.75f, 0.7f, 0.65f, 0.6f, 0.55f};
  std::vector<det_result> e;
  for (int i = 0; i < 8; ++i) e.push_back(det(all[i], i == 1 ? 5 : 2));
  od_obj objs[8] = {};
  // Entries 0 to 4 are examined and entry 1 is dropped, since class 5 has no row for network 7.
  // That leaves four objects, although entry 5 would also have passed.
  EXPECT_EQ(od_fill_objs(e.data(), 8, 7, nullptr, 0, 0.3f, objs, 5), 4);
  const float scores[] = {0.9f, 0.8f, 0.75f, 0.7f};
  for (int i = 0; i < 4; ++i) {
    // Exact equality holds because the score is handed over unchanged.
    EXPECT_EQ(objs[i].score, scores[i]) << i;
    EXPECT_EQ(objs[i].class_id, 1);
    EXPECT_EQ(objs[i].valid, 1);
  }
  EXPECT_EQ(objs[4].valid, 0);  // nothing written past the count
  EXPECT_EQ(od_fill_objs(e.data(), 8, 7, nullptr, 0, 0.3f, objs, 8), 7);
  // The number of entries can be the smaller limit: three examined, one dropped, two kept.
  EXPECT_EQ(od_fill_objs(e.data(), 3, 7, nullptr, 0, 0.3f, objs, 8), 2);
  EXPECT_EQ(od_fill_objs(e.data(), 0, 7, nullptr, 0, 0.3f, objs, 8), 0);
}

TEST(OdFillObjects, ThresholdOnTheFirstEntryAndWhereTheListStops) {
  const std::vector<det_result> e = {det(0.9f, 2), det(0.6f, 0), det(0.5f, 2), det(0.4f, 2), det(0.7f, 2)};
  struct Case {
    float thresh;
    uint16_t expected;
  } cases[] = {{0.95f, 0}, {0.9f, 1}, {0.6f, 2}, {0.55f, 2}, {0.5f, 3}, {0.0f, 5}};
  for (const Case &c : cases) {
    od_obj objs[5] = {};
    EXPECT_EQ(od_fill_objs(e.data(), 5, 7, nullptr, 0, c.thresh, objs, 5), c.expected) << c.thresh;
  }
  // Dropped entries still end the list by their score.
  const std::vector<det_result> dropped = {det(0.9f, 5), det(0.2f, 2), det(0.8f, 2)};
  od_obj objs[3] = {};
  // The 0.9 entry is dropped for its class, 0.2 ends the list, and 0.8 is not reached.
  EXPECT_EQ(od_fill_objs(dropped.data(), 3, 7, nullptr, 0, 0.5f, objs, 3), 0);
}

TEST(OdFillObjects, BoxesAreClampedToTheFrame) {
  const std::vector<det_result> e = {det(0.9f, 2, -0.2f, -0.1f, 1.2f, 0.5f), det(0.8f, 2, 0.5f, 0.0f, 1.0f, 7.0f)};
  od_obj objs[2] = {};
  ASSERT_EQ(od_fill_objs(e.data(), 2, 7, nullptr, 0, 0.1f, objs, 2), 2);
  EXPECT_EQ(objs[0].box.x1, 0.0f);
  EXPECT_EQ(objs[0].box.y1, 0.0f);
  EXPECT_EQ(objs[0].box.x2, 1.0f);
  EXPECT_EQ(objs[0].box.y2, 0.5f);
  EXPECT_EQ(objs[1].box.x1, 0.5f);
  EXPECT_EQ(objs[1].box.y2, 1.0f);
}

// The window is the region scaled to input pixels: x0 = 0.25 * 512 = 128, y0 = 0.25 * 288 = 72,
// width 0.5 * 512 = 256, height 0.5 * 288 = 144. Unlike object boxes, a region outside 0..1 is
// refused and not clamped.
TEST(OdRegion, WindowOfTheRegionOrRefused) {
  od_roi_window w = {};
  ASSERT_TRUE(od_roi_fits(bbox{0.25f, 0.25f, 0.75f, 0.75f}, 512, 288, &w));
  EXPECT_EQ(w.x0, 128u);
  EXPECT_EQ(w.y0, 72u);
  EXPECT_EQ(w.w, 256u);
  EXPECT_EQ(w.h, 144u);
  ASSERT_TRUE(od_roi_fits(bbox{0.0f, 0.0f, 1.0f, 1.0f}, 512, 288, &w));
  EXPECT_EQ(w.w, 512u);
  EXPECT_EQ(w.h, 288u);
  // The narrow case spans 0.001 * 512, about half a pixel. The NaN cases matter because every
  // ordered comparison with NaN is false, so a test written only to detect bad values would let
  // them through.
  const bbox refused[] = {
      {0.5f, 0.25f, 1.01f, 0.75f},  // leaves the input
      {0.25f, 0.5f, 0.75f, 1.5f},   {-0.1f, 0.25f, 0.5f, 0.75f}, {0.25f, -0.5f, 0.75f, 0.75f},
      {0.75f, 0.25f, 0.25f, 0.75f},  // x2 < x1: empty
      {0.5f, 0.5f, 0.501f, 0.75f},   // under one pixel wide
      {NAN, 0.25f, 0.75f, 0.75f},    {0.25f, 0.25f, NAN, 0.75f}, {0.25f, 0.25f, INFINITY, 0.75f},
  };
  for (const bbox &r : refused) {
    // Distinct start values show that a refusal does not store a width.
    od_roi_window untouched = {1, 2, 3, 4};
    EXPECT_FALSE(od_roi_fits(r, 512, 288, &untouched)) << r.x1 << " " << r.y1 << " " << r.x2 << " " << r.y2;
    EXPECT_EQ(untouched.w, 3u);
  }
}

// The request check, on the caller's thread, before the task takes a node.
class OdCheck : public testing::Test {
 protected:
  // A record that passes, for each case to spoil in one respect. The stated size is that of a full
  // frame while frame_ has 16 bytes, so this record suits only the check, which must not read
  // pixels; do not run it as a task.
  od_task valid_task() {
    od_task t = {};
    t.objs = objs_;
    t.obj_num = 4;
    t.frame.va = frame_;
    t.stride = 1920;
    t.width = 1920;
    t.height = 1080;
    t.frame.size = 1920 * 1080 * 3 / 2;
    return t;
  }
  test::DebugLogOn log_{1};
  od_obj objs_[4] = {};
  uint8_t frame_[16] = {};
};

// Width and height may be 24 to 1920. Cases beyond the upper limit also raise the size, and for
// width the stride, so that only the limit itself can refuse them. The huge strides guard the
// arithmetic: 0x80000000 * 1080 is 0 in 32 bits, and 0xFFFFFFFF rounded up to even is 0 as well,
// so a 32-bit size would accept the small buffer.
TEST_F(OdCheck, RefusesBadRecordsWithTheirMessage) {
  struct Case {
    const char *what;
    void (*edit)(od_task &);
    const char *message;  // null: accepted
  } cases[] = {
      {"valid", [](od_task &) {}, nullptr},
      {"no objs", [](od_task &t) { t.objs = nullptr; }, "invalid io buffer."},
      {"zero capacity", [](od_task &t) { t.obj_num = 0; }, "invalid io buffer."},
      {"no frame", [](od_task &t) { t.frame.va = nullptr; }, "invalid io buffer."},
      {"width 23", [](od_task &t) { t.width = 23; }, "invalid od input image size."},
      {"width 24", [](od_task &t) { t.width = 24; }, nullptr},
      {"width 1921", [](od_task &t) { t.width = t.stride = 1921; t.frame.size = 1922 * 1080 * 3 / 2; },
       "invalid od input image size."},
      {"height 23", [](od_task &t) { t.height = 23; }, "invalid od input image size."},
      {"height 1920", [](od_task &t) { t.height = 1920; t.frame.size = 1920 * 1920 * 3 / 2; }, nullptr},
      {"height 1921", [](od_task &t) { t.height = 1921; t.frame.size = 1920 * 1922 * 3 / 2; },
       "invalid od input image size."},
      {"stride below width", [](od_task &t) { t.stride = 1919; }, "invalid od input image size."},
      {"size one byte short", [](od_task &t) { t.frame.size -= 1; }, "invalid od input image size."},
      // Odd stride and height count rounded up to even: 26 x 26 x 3 / 2.
      {"odd exact", [](od_task &t) { t.width = t.stride = t.height = 25; t.frame.size = 1014; }, nullptr},
      {"odd short", [](od_task &t) { t.width = t.stride = t.height = 25; t.frame.size = 1013; },
       "invalid od input image size."},
      // A stride whose needed size wraps 32 bits is not a small buffer.
      {"huge stride", [](od_task &t) { t.stride = 0x80000000u; t.frame.size = 1 << 20; },
       "invalid od input image size."},
      {"stride 2^32-1", [](od_task &t) { t.stride = 0xFFFFFFFFu; t.frame.size = 1 << 20; },
       "invalid od input image size."},
  };
  for (const Case &c : cases) {
    // A new record for each case keeps one edit from reaching the next.
    od_task t = valid_task();
    c.edit(t);
    test::StdoutCapture out;
    const int rc = task_od_check(&t);
    const auto messages = test::zva_messages(out.text());
    if (c.message == nullptr) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_TRUE(messages.empty()) << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      // Comparing the whole list also proves that a refusal logs one message and stops there.
      EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.what;
    }
  }
  // Null is tested apart because the edits above need a record to work on.
  test::StdoutCapture out;
  EXPECT_EQ(task_od_check(nullptr), -1);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"invalid param."});
}

}  // namespace

// The detection task's allocations made to fail for real, one at a time: the
// detection area (made by the first task when the queue did not start it),
// the crop buffer of a region and the image operations' scratch memory. Each
// failure fails the task with -1 and its message, leaves the caller's objects
// alone, frees what the task took, and the next task works.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "support/fail_alloc.h"
#include "support/log_capture.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

namespace {

using Messages = std::vector<std::string>;

class OdAlloc : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    ASSERT_EQ(zva_ctx_init(0), 0);  // mask 0: the first task makes the area
    test::write_od_network(root_, test::OdNetwork{});
    ASSERT_EQ(test::load_network(2), 0);
  }
  void TearDown() override { zva_ctx_deinit(); }

  struct Outcome {
    int rc;
    Messages messages;
    int live;  // blocks the task allocated and did not free
  };

  // One task with the nth malloc of the library failing (0: none fails).
  Outcome run(int nth, const bbox &roi, int *calls = nullptr) {
    od_obj objs[4] = {};
    od_task t = test::od_task_on(frame_, objs, 4);
    t.roi = roi;
    t.roi_scale = 0.5f;
    test::StdoutCapture out;
    Outcome o;
    {
      test::FailAlloc fail(nth);
      o.rc = zva_proc_task(TASK_TYPE_OD, &t);
      o.live = fail.live_blocks();
      if (calls != nullptr) *calls = fail.calls();
    }
    o.messages = test::zva_messages(out.text());
    if (o.rc != 0) {
      EXPECT_EQ(t.obj_num, 4) << nth;
      EXPECT_EQ(objs[0].valid, 0) << nth;
    } else {
      EXPECT_EQ(t.obj_num, 1) << nth;
    }
    return o;
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
  test::Frame frame_{1920, 1080, {{768, 432, 1152, 648}}};
};

TEST_F(OdAlloc, DetectionAreaThatCannotBeMadeFailsTheTask) {
  // The area is the task's first allocation.
  const Outcome o = run(1, bbox{});
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.messages, (Messages{"malloc od output buffer failed.", "task od init failed."}));
  EXPECT_EQ(o.live, 0);
  EXPECT_EQ(run(0, bbox{}).rc, 0);
}

TEST_F(OdAlloc, EveryAllocationOfARegionTaskFailingIsReportedAndReleased) {
  const bbox roi = {0.25f, 0.25f, 0.75f, 0.75f};
  ASSERT_EQ(run(0, bbox{}).rc, 0);  // the detection area exists from now on
  int calls = 0;
  const Outcome clean = run(0, roi, &calls);
  ASSERT_EQ(clean.rc, 0);
  ASSERT_EQ(clean.live, 0);
  ASSERT_GE(calls, 1);
  bool crop_reported = false;
  for (int n = 1; n <= calls; ++n) {
    accel_sim_stats before = {}, after = {};
    accel_sim_get_stats(&before);
    const Outcome o = run(n, roi);
    accel_sim_get_stats(&after);
    EXPECT_EQ(o.rc, -1) << n;
    EXPECT_EQ(o.live, 0) << n;
    EXPECT_EQ(after.procs, before.procs) << n << ": the network must not run";
    ASSERT_FALSE(o.messages.empty()) << n;
    const std::string &last = o.messages.back();
    EXPECT_TRUE(last == "malloc failed." || last == "resize frame failed.") << n << " " << last;
    crop_reported |= last == "malloc failed.";
    EXPECT_EQ(run(0, roi).rc, 0) << n;
  }
  EXPECT_TRUE(crop_reported);
}

}  // namespace

// The detection task's allocations made to fail for real, one at a time: the
// detection area (made by the first task when the queue did not start it),
// the crop buffer of a region and the image operations' scratch memory, all
// kept from the first task that needs them. Each failure fails the task with
// -1 and its message, leaves the caller's objects alone, and the next task
// works; and a steady pipeline allocates nothing at all.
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

  // A fresh engine with the network loaded: nothing kept from earlier tasks.
  void restart() {
    zva_ctx_deinit();
    SetUp();
  }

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

// The first region task of an engine makes everything a task keeps: the
// detection area, the resize scratch and the crop buffer. Each of those
// allocations failing fails the task with its message before the network
// runs, and the next task works. Teardown frees all that was kept.
TEST_F(OdAlloc, EveryAllocationOfARegionTaskFailingIsReportedAndReleased) {
  const bbox roi = {0.25f, 0.25f, 0.75f, 0.75f};
  int calls = 0;
  ASSERT_EQ(run(0, roi, &calls).rc, 0);
  ASSERT_GE(calls, 3);
  Messages last_messages;
  for (int n = 1; n <= calls; ++n) {
    restart();
    accel_sim_stats before = {}, after = {};
    accel_sim_get_stats(&before);
    const Outcome o = run(n, roi);
    accel_sim_get_stats(&after);
    EXPECT_EQ(o.rc, -1) << n;
    EXPECT_EQ(after.procs, before.procs) << n << ": the network must not run";
    ASSERT_FALSE(o.messages.empty()) << n;
    last_messages.push_back(o.messages.back());
    EXPECT_EQ(run(0, roi).rc, 0) << n;
  }
  EXPECT_EQ(last_messages[0], "task od init failed.");
  EXPECT_NE(std::find(last_messages.begin(), last_messages.end(), "resize frame failed."), last_messages.end());
  EXPECT_NE(std::find(last_messages.begin(), last_messages.end(), "malloc failed."), last_messages.end());
  for (const std::string &m : last_messages)
    EXPECT_TRUE(m == "task od init failed." || m == "resize frame failed." || m == "malloc failed.") << m;

  test::FailAlloc count;
  restart();
  ASSERT_EQ(run(0, roi).rc, 0);
  ASSERT_EQ(run(0, bbox{}).rc, 0);
  zva_ctx_deinit();
  EXPECT_EQ(count.live_blocks(), 0) << "kept after teardown";
  ASSERT_EQ(zva_ctx_init(0), 0);  // for TearDown
}

// A steady camera pipeline allocates nothing per frame: once each kind of
// task has run on its network and geometry, the resizes, the region's crop
// and the decode reuse what they kept.
TEST(OdSteadyPipeline, AllocatesNothingPerFrame) {
  accel_sim_reset();
  ASSERT_EQ(zva_ctx_init(0), 0);
  test::ModelRoot root;
  struct Kind {
    const char *name;
    test::OdNetwork net;
    bbox roi;
  };
  // YOLOv3 makes buffers per output layer: three of them. One layer keeps the
  // others quick (their decode makes nothing per layer).
  test::OdNetwork v5, v3, v6;
  v3.net_id = 3;
  v3.type = NET_TYPE_YOLOV3;
  v3.three_layers = true;
  v3.class_map = {{test::detector_class(NET_TYPE_YOLOV3), 3}};
  v6.net_id = 7;
  v6.type = NET_TYPE_YOLOV6;
  const Kind kinds[] = {{"YOLOv5", v5, bbox{}},
                        {"YOLOv5 with a region", v5, bbox{0.25f, 0.25f, 0.75f, 0.75f}},
                        {"YOLOv3", v3, bbox{}},
                        {"YOLOv6", v6, bbox{}}};
  for (const test::OdNetwork &net : {v5, v3, v6}) {
    test::write_od_network(root, net);
    ASSERT_EQ(test::load_network(net.net_id), 0);
  }
  const test::Frame frame(1920, 1080, {{768, 432, 1152, 648}});
  const auto task = [&](const Kind &k, od_obj *objs) {
    od_task t = test::od_task_on(frame, objs, 4, k.net.net_id);
    t.roi = k.roi;
    t.roi_scale = 0.5f;
    const int rc = zva_proc_task(TASK_TYPE_OD, &t);
    return rc == 0 ? int(t.obj_num) : -1;
  };
  od_obj objs[4] = {};
  for (const Kind &k : kinds) ASSERT_EQ(task(k, objs), 1) << k.name << ": warm-up";
  // Under an emulator of the device's processor a thousand 1080p tasks of
  // each kind take minutes; a hundred show the same steady state.
#ifdef ZVA_EMULATED_BUILD
  constexpr int kTasks = 100;
#else
  constexpr int kTasks = 1000;
#endif
  for (const Kind &k : kinds) {
    int found = 0;
    test::FailAlloc count;
    for (int i = 0; i < kTasks; ++i) found += task(k, objs) == 1;
    EXPECT_EQ(count.calls(), 0) << k.name << ": blocks allocated by " << kTasks << " tasks";
    EXPECT_EQ(found, kTasks) << k.name;
  }
  zva_ctx_deinit();
}

}  // namespace

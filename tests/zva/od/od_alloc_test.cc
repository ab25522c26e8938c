// The detection task's own allocations made to fail for real: the detection
// area (made on the first task when the queue did not start it) and the crop
// buffer of a region. Each failure is reported, fails the task with -1,
// leaves the caller's objects alone, and the next task works.
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "support/log_capture.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

namespace {

// While non-zero, malloc of exactly this many bytes fails.
std::atomic<size_t> fail_size{0};

}  // namespace

// The program is linked with --wrap=malloc: every malloc of the statically
// linked library comes here (any thread), the real one is __real_malloc.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
  const size_t fail = fail_size.load();
  if (fail != 0 && size == fail) return nullptr;
  return __real_malloc(size);
}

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
  void TearDown() override {
    fail_size.store(0);
    zva_ctx_deinit();
  }

  // Runs one task with malloc(size) failing; returns the status and the
  // messages, and checks the objects were left alone.
  int run_failing(size_t size, const bbox &roi, Messages *messages) {
    od_obj objs[4] = {};
    od_task t = task(objs, roi);
    test::StdoutCapture out;
    fail_size.store(size);
    const int rc = zva_proc_task(TASK_TYPE_OD, &t);
    fail_size.store(0);
    *messages = test::zva_messages(out.text());
    EXPECT_EQ(t.obj_num, 4);
    EXPECT_EQ(objs[0].valid, 0);
    return rc;
  }

  od_task task(od_obj *objs, const bbox &roi) {
    od_task t = test::od_task_on(frame_, objs, 4);
    t.roi = roi;
    t.roi_scale = 0.5f;
    return t;
  }

  int run_ok(const bbox &roi) {
    od_obj objs[4] = {};
    od_task t = task(objs, roi);
    const int rc = zva_proc_task(TASK_TYPE_OD, &t);
    return rc == 0 ? t.obj_num : -1;
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
  test::Frame frame_{1920, 1080, {{768, 432, 1152, 648}}};
};

TEST_F(OdAlloc, DetectionAreaThatCannotBeMadeFailsTheTask) {
  Messages m;
  EXPECT_EQ(run_failing(OD_OUTPUT_SIZE, bbox{}, &m), -1);
  EXPECT_EQ(m, (Messages{"malloc od output buffer failed.", "task od init failed."}));
  EXPECT_EQ(run_ok(bbox{}), 1);
}

TEST_F(OdAlloc, CropBufferThatCannotBeMadeFailsTheTask) {
  // 256 x 144 pixels of the 512 x 288 input: 256 * 144 * 3 / 2 bytes.
  const bbox roi = {0.25f, 0.25f, 0.75f, 0.75f};
  ASSERT_EQ(run_ok(bbox{}), 1);  // the detection area exists
  accel_sim_stats before = {}, after = {};
  accel_sim_get_stats(&before);
  Messages m;
  EXPECT_EQ(run_failing(256 * 144 * 3 / 2, roi, &m), -1);
  EXPECT_EQ(m, Messages{"malloc failed."});
  accel_sim_get_stats(&after);
  EXPECT_EQ(after.procs, before.procs) << "the network did not run";
  EXPECT_EQ(run_ok(roi), 1);
}

}  // namespace

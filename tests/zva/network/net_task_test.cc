// Load and unload tasks through the engine's queue and worker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace {

// Runs load and unload tasks through zva_proc_task against the simulated accelerator and checks
// return codes, logged messages and what stays open. The fixture resets the simulator, writes the
// descriptor and model of network 2 into a private root and only then starts the engine, so a test
// can queue tasks at once. The last test does without the fixture: it makes the accelerator's
// start fail, then starts again. The tests share the global engine context, so each must leave it
// shut down for the next.
class NetTask : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    root_.write_desc(2, test::desc_json(640, 384, "YOLOV5", test::yolo_member("yolov5", 1, 1)));
    test::SimModel model;  // one layer of the stride-8 grid: 80 x 48 cells, 3 anchors of 6 values
    model.layers[0].width = 80;
    model.layers[0].height = 48;
    // The descriptor above gives one class, and 5 + 1 = 6 values per anchor; a change to one needs
    // the other changed too.
    model.layers[0].channel = 3 * 6;
    root_.write_model(2, model);
    ASSERT_EQ(zva_ctx_init(0x3), 0);
    // The result of zva_ctx_init is not enough: it is 0 even when the accelerator fails to start,
    // and only the state tells.
    ASSERT_EQ(g_zva_ctx.state, THREAD_RUNNING);
  }
  void TearDown() override { zva_ctx_deinit(); }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
};

TEST_F(NetTask, LoadTellsTheInputSize) {
  net_task task{2, 0, 0};
  EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), 0);
  EXPECT_EQ(task.input_width, 640);
  EXPECT_EQ(task.input_height, 384);

  // A second load repeats no accelerator work and fills the size again.
  accel_sim_record_calls(1);
  const size_t calls = accel_sim_call_count();
  // The size starts at 1 x 1, so 640 x 384 can only come from this second call.
  net_task again{2, 1, 1};
  EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &again), 0);
  EXPECT_EQ(again.input_width, 640);
  EXPECT_EQ(again.input_height, 384);
  EXPECT_EQ(accel_sim_call_count(), calls);
}

TEST_F(NetTask, IdAbove33IsRefusedBeforeQueueing) {
  // 34 is the first id past the limit, and the 7s are markers that show a refused task is not
  // written to.
  net_task task{34, 7, 7};
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), -1);
  EXPECT_EQ(zva_proc_task(TASK_TYPE_UNLOAD, &task), -1);
  EXPECT_EQ(test::zva_messages(out.text()),
            (std::vector<std::string>{"invalid network id.", "invalid task param.", "add zva task 0 faild.",
                                      "invalid network id.", "invalid task param.", "add zva task 1 faild."}));
  EXPECT_EQ(task.input_width, 7);
  EXPECT_EQ(accel_sim_calls_of("vendor_ai_net_open"), 0u);
}

TEST_F(NetTask, IdWithoutModelFails) {
  net_task task{0, 0, 0};
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), -1);
  const auto messages = test::zva_messages_at(out.text(), 3);
  ASSERT_FALSE(messages.empty());
  // Only the last message is compared, as earlier steps may log their own reasons first.
  EXPECT_EQ(messages.back(), "Load model 0 failed.");
}

TEST_F(NetTask, UnloadOfANetworkNotLoadedSucceeds) {
  net_task task{3, 0, 0};
  EXPECT_EQ(zva_proc_task(TASK_TYPE_UNLOAD, &task), 0);
}

TEST_F(NetTask, UnloadThenTeardownLeaveNothingOnTheAccelerator) {
  net_task task{2, 0, 0};
  ASSERT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), 0);
  EXPECT_EQ(test::sim_stats().started_slots, 1u);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_UNLOAD, &task), 0);
  EXPECT_EQ(test::sim_stats().started_slots, 0u);
  // Loaded again so that the engine's shutdown, not an unload task, has to release the network.
  ASSERT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), 0);
  ASSERT_EQ(zva_ctx_deinit(), 0);
  const accel_sim_stats s = test::sim_stats();
  EXPECT_EQ(s.open_slots, 0u);
  EXPECT_EQ(s.live_blocks + s.live_allocs, 0u);
  EXPECT_EQ(s.inited, 0);
}

TEST(NetWorker, FailedAcceleratorStartLeavesTasksRefused) {
  test::DebugLogOn log(1);
  accel_sim_reset();
  accel_sim_fail_call("vendor_ai_init", 1, -5);
  {
    test::StdoutCapture out;
    EXPECT_EQ(zva_ctx_init(0x3), 0);
    EXPECT_EQ(g_zva_ctx.state, THREAD_STOPPED);
    net_task task{2, 0, 0};
    EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), -1);
    // The order shows the cleanup: the failed init is followed by an uninit that fails too, and
    // the refused load logs last.
    EXPECT_EQ(test::zva_messages(out.text()),
              (std::vector<std::string>{"libzva version: 2.0.0.1213-a4e8bc5", "vendor_ai_init fail=-5",
                                        "vendor_ai_uninit fail=-38", "network ctx init failed.",
                                        "zva thread not running."}));
  }
  EXPECT_EQ(zva_ctx_deinit(), 0);
  // The next start prepares the accelerator afresh.
  ASSERT_EQ(zva_ctx_init(0x3), 0);
  EXPECT_EQ(g_zva_ctx.state, THREAD_RUNNING);
  EXPECT_EQ(test::sim_stats().inited, 1);
  EXPECT_EQ(zva_ctx_deinit(), 0);
  EXPECT_EQ(test::sim_stats().inited, 0);
}

}  // namespace

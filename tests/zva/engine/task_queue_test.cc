// The ring of four nodes, driven directly: the test thread plays both the
// producers and the worker.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/engine/scripted_kind.h"
#include "zva/engine/task_queue_internal.h"

namespace {

// The scripted kind and the log switch are members, so they are in place before SetUp runs and are
// removed only after TearDown. The queue's whole life, including its shutdown, therefore runs
// against the scripted kind.
class TaskQueue : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(task_ctx_init(0), 0); }
  // The result is ignored because a test may already have shut the queue down itself, as
  // TeardownFailsQueuedTasksInRingOrder does.
  void TearDown() override { task_ctx_deinit(); }

  test::DebugLogOn log_{1};
  test::ScriptedKind kind_;
};

TEST_F(TaskQueue, NodesAreUsedInRingOrderAndComeRoundAgain) {
  test::ScriptedTask task;
  // Six rounds over four nodes: the fifth and sixth wrap to nodes 0 and 1. The expected status
  // changes with the node (10 to 13), and the word is reset to -1 each round, so a leftover value
  // cannot pass.
  for (int expected : {0, 1, 2, 3, 0, 1}) {
    int32_t status = -1;
    task.status = expected + 10;
    ASSERT_EQ(task_add(0, &status, &task), expected);
    ASSERT_EQ(task_process_one(), 0);
    // Collecting the result is what frees the node. Without this wait the second lap would be
    // refused at node 0.
    ASSERT_EQ(task_wait(static_cast<unsigned>(expected)), 0);
    EXPECT_EQ(status, expected + 10);
  }
  EXPECT_EQ(task.runs.load(), 6);
}

TEST_F(TaskQueue, FourthOutstandingTaskIsRefusedAtOnceAndChangesNothing) {
  test::ScriptedTask task;
  int32_t status[4] = {-1, -1, -1, -1};
  // Three outstanding tasks fill the ring of four, so nodes 0, 1 and 2 are handed out and the next
  // call is refused rather than blocked.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(task_add(0, &status[i], &task), i);
  {
    test::StdoutCapture out;
    EXPECT_EQ(task_add(0, &status[3], &task), -1);
    EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"task is full, add new task fail."});
  }
  // The refusal must not have moved the ring: the three accepted tasks still run and are collected
  // as 0, 1, 2. They share one record, so its run count ends at 3.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(task_process_one(), 0);
    ASSERT_EQ(task_wait(static_cast<unsigned>(i)), 0);
  }
  EXPECT_EQ(task.runs.load(), 3);
  EXPECT_EQ(task_is_empty(), 1);
  EXPECT_EQ(status[3], -1);
}

TEST_F(TaskQueue, ARefusedCallWritesItsMessage) {
  test::ScriptedTask task;
  int32_t status = 0;
  struct Case {
    const char *name;
    unsigned type;
    int32_t *status;
    void *param;
    const char *message;
  } cases[] = {
      {"kind without entry", 3, &status, &task, "invalid task param."},
      {"kind 18", 18, &status, &task, "invalid task param."},
      {"kind 19", 19, &status, &task, "invalid args."},
      {"null status word", 0, nullptr, &task, "invalid args."},
      {"null record", 0, &status, nullptr, "invalid args."},
  };
  // Each row spoils one argument. Kind 18 is reported like a kind without an entry, while 19 is
  // reported like a null pointer, which pins the upper limit of the kind number.
  for (const Case &c : cases) {
    test::StdoutCapture out;
    EXPECT_EQ(task_add(c.type, c.status, c.param), -1) << c.name;
    EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{c.message}) << c.name;
  }
  EXPECT_EQ(task_is_empty(), 1);
  test::StdoutCapture out;
  // Node ids run from 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(task_wait(4), -1);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"invalid task id."});
}

TEST_F(TaskQueue, ProcessingAnEmptyQueueSaysSoAndSucceeds) {
  test::StdoutCapture out;
  // An empty queue counts as success, in contrast to a queue that is not initialised, where the
  // same call returns -1.
  EXPECT_EQ(task_process_one(), 0);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"task is empty."});
}

TEST_F(TaskQueue, SecondInitSaysAlreadyInited) {
  test::StdoutCapture out;
  EXPECT_EQ(task_ctx_init(0), 0);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"task ctx already inited."});
}

// A producer slow to collect its post must not lend it to the next producer
// of the same node: that one would return before its own task ran.
TEST_F(TaskQueue, ANodeAwaitingItsProducerIsNotHandedOutAgain) {
  test::ScriptedTask slow_task, other, late;
  int32_t slow_status = -1, status = -1, late_status = -1;
  ASSERT_EQ(task_add(0, &slow_status, &slow_task), 0);
  ASSERT_EQ(task_process_one(), 0);  // posted, but its producer has not waited yet
  // Nodes 1 to 3 complete their full cycle, which brings the ring back to node 0 with no task left
  // to run. The refusal below can then only come from the uncollected result in node 0.
  for (unsigned node = 1; node <= 3; ++node) {
    ASSERT_EQ(task_add(0, &status, &other), static_cast<int>(node));
    ASSERT_EQ(task_process_one(), 0);
    ASSERT_EQ(task_wait(node), 0);
  }
  {
    test::StdoutCapture out;
    EXPECT_EQ(task_add(0, &late_status, &late), -1);
    EXPECT_EQ(test::count_zva_message(out.text(), "task is full, add new task fail."), 1);
  }
  // Collecting the late result releases node 0, and the next add gets exactly that node.
  ASSERT_EQ(task_wait(0), 0);
  EXPECT_EQ(slow_status, 0);

  // A status of 7 and a single run show that the new producer waited for its own task and did not
  // consume the earlier post.
  late.status = 7;
  ASSERT_EQ(task_add(0, &late_status, &late), 0);
  ASSERT_EQ(task_process_one(), 0);
  ASSERT_EQ(task_wait(0), 0);
  EXPECT_EQ(late_status, 7);
  EXPECT_EQ(late.runs.load(), 1);
}

TEST_F(TaskQueue, TeardownFailsQueuedTasksInRingOrder) {
  test::ScriptedTask task;
  // The start value 5 is neither success nor failure, so finding -1 proves that the shutdown wrote
  // both words.
  int32_t status[2] = {5, 5};
  ASSERT_EQ(task_add(0, &status[0], &task), 0);
  ASSERT_EQ(task_add(0, &status[1], &task), 1);
  ASSERT_EQ(task_ctx_deinit(), 0);
  EXPECT_EQ(status[0], -1);
  EXPECT_EQ(status[1], -1);
  EXPECT_EQ(task.runs.load(), 0);

  // After shutdown both calls are refused with the same message, yet the emptiness query still
  // answers 1.
  test::StdoutCapture out;
  EXPECT_EQ(task_add(0, &status[0], &task), -1);
  EXPECT_EQ(task_process_one(), -1);
  EXPECT_EQ(test::zva_messages(out.text()),
            (std::vector<std::string>{"task ctx not inited.", "task ctx not inited."}));
  EXPECT_EQ(task_is_empty(), 1);
}

}  // namespace

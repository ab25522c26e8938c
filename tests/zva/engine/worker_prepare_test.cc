// A worker whose preparation fails leaves the engine refusing tasks; a later
// init prepares afresh. The failure is made real by failing sem_init.
#include <dlfcn.h>
#include <semaphore.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/engine/scripted_kind.h"
#include "zva/zva.h"

namespace {
std::atomic<int> fail_sem_init_calls{0};
std::atomic<int> sem_inits_before_failure{0};
}

// Interposes the C library's sem_init for this test program (and the static
// library it links): after sem_inits_before_failure calls succeed, fails
// fail_sem_init_calls calls.
extern "C" int sem_init(sem_t *sem, int pshared, unsigned value) {
  using real_fn = int (*)(sem_t *, int, unsigned);
  static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "sem_init"));
  if (fail_sem_init_calls.load() > 0 && sem_inits_before_failure.fetch_sub(1) <= 0) {
    fail_sem_init_calls.fetch_sub(1);
    return -1;
  }
  return real(sem, pshared, value);
}

namespace {

TEST(WorkerPreparation, FailureLeavesTasksRefusedAndALaterInitRetries) {
  test::DebugLogOn log(1);
  test::ScriptedKind kind;
  test::ScriptedTask task;
  fail_sem_init_calls.store(1);
  {
    test::StdoutCapture out;
    EXPECT_EQ(zva_ctx_init(0), 0);
    EXPECT_EQ(g_zva_ctx.state, THREAD_STOPPED);
    EXPECT_EQ(zva_proc_task(0, &task), -1);
    const auto messages = test::zva_messages(out.text());
    const std::vector<std::string> expected = {
        "libzva version: 2.0.0.1213-a4e8bc5", "sem for result init failed.", "init task node 0 failed.",
        "task ctx init failed.", "zva thread not running."};
    EXPECT_EQ(messages, expected);
  }
  EXPECT_EQ(task.runs.load(), 0);
  EXPECT_EQ(zva_ctx_deinit(), 0);

  ASSERT_EQ(zva_ctx_init(0), 0);
  EXPECT_EQ(g_zva_ctx.state, THREAD_RUNNING);
  EXPECT_EQ(zva_proc_task(0, &task), 0);
  EXPECT_EQ(task.runs.load(), 1);
  EXPECT_EQ(zva_ctx_deinit(), 0);
}

TEST(WorkerPreparation, ALaterNodeFailingNamesItsNode) {
  test::DebugLogOn log(1);
  sem_inits_before_failure.store(2);
  fail_sem_init_calls.store(1);
  {
    test::StdoutCapture out;
    EXPECT_EQ(zva_ctx_init(0), 0);
    const auto messages = test::zva_messages(out.text());
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "sem for result init failed.");
    EXPECT_EQ(messages[2], "init task node 2 failed.");
  }
  EXPECT_EQ(g_zva_ctx.state, THREAD_STOPPED);
  EXPECT_EQ(zva_ctx_deinit(), 0);
}

}  // namespace

// The engine as a host sees it: init, tasks through zva_proc_task, deinit.
#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/engine/scripted_kind.h"
#include "zva/zva.h"

namespace {

// Counts the threads of this process by the name in their comm file, or gives -1 if the directory
// can't be opened. A thread that ends during the scan reads as an empty name and isn't counted.
int threads_named(const std::string &name) {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  closedir(dir);
  return n;
}

class Engine : public testing::Test {
 protected:
  // Each test gets a fresh engine. The members below are built before this runs and destroyed
  // after TearDown, so the engine is shut down before kind_ puts the original callbacks back.
  void SetUp() override { ASSERT_EQ(zva_ctx_init(0), 0); }
  void TearDown() override { zva_ctx_deinit(); }

  test::DebugLogOn log_{1};
  test::ScriptedKind kind_;
};

TEST_F(Engine, RunsATaskAndReturnsItsStatus) {
  // The negative value shows that a task's own status is passed through unchanged and not folded
  // into the -1 of a refusal.
  for (int32_t status : {0, -5, 42}) {
    test::ScriptedTask task;
    task.status = status;
    EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), status);
    EXPECT_EQ(task.runs.load(), 1);
  }
}

TEST_F(Engine, WorkerIsOneThreadNamedZvaThread) {
  EXPECT_EQ(threads_named("zva_thread"), 1);
  test::StdoutCapture out;
  // A second init succeeds and only writes a message; the thread count below proves that no second
  // worker was started.
  EXPECT_EQ(zva_ctx_init(0), 0);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"zva ctx already inited."});
  EXPECT_EQ(threads_named("zva_thread"), 1);
}

TEST_F(Engine, RefusedTasksWriteTheirMessages) {
  test::ScriptedTask task;
  struct Case {
    unsigned type;
    void *param;
    std::vector<std::string> messages;
  } cases[] = {
      {19, &task, {"invalid task type/param."}},
      {0, nullptr, {"invalid task type/param."}},
      {3, &task, {"invalid task param.", "add zva task 3 faild."}},
      {18, &task, {"invalid task param.", "add zva task 18 faild."}},
  };
  // Type 19 and the null parameter stop at the first message, while types 3 and 18 get further and
  // add a second one that names the type.
  for (const Case &c : cases) {
    test::StdoutCapture out;
    EXPECT_EQ(zva_proc_task(c.type, c.param), -1) << c.type;
    EXPECT_EQ(test::zva_messages(out.text()), c.messages) << c.type;
  }
  EXPECT_EQ(task.runs.load(), 0);
  EXPECT_EQ(zva_proc_task(TASK_TYPE_LOAD, &task), 0);  // the engine is unharmed
}

TEST_F(Engine, AtMostThreeTasksAreOutstanding) {
  test::ScriptedTask held[3];
  for (auto &t : held) t.hold = true;
  std::vector<std::future<int>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return zva_proc_task(0, &held[0]); }));
  // The first task must be on the worker before the others are sent, so that it is known to be
  // running and the other two are known to be waiting.
  kind_.wait_held(1);
  for (int i = 1; i < 3; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] { return zva_proc_task(0, &held[i]); }));
  while (kind_.checks() < 3) std::this_thread::yield();
  // The check is counted before the caller has its node, so the count alone doesn't prove that the
  // ring is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both queued callers take their nodes

  // Held too: were it wrongly accepted, it would stay outstanding (and fail
  // the wait below) instead of blocking the test.
  test::ScriptedTask fourth;
  fourth.hold = true;
  test::StdoutCapture out;
  auto refused = std::async(std::launch::async, [&] { return zva_proc_task(0, &fourth); });
  if (refused.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // A future from std::async waits for its call when destroyed, so leaving the test without this
    // release would hang on the held tasks.
    kind_.release();
    FAIL() << "the fourth task was queued";
  }
  EXPECT_EQ(refused.get(), -1);
  EXPECT_EQ(test::zva_messages(out.text()),
            (std::vector<std::string>{"task is full, add new task fail.", "add zva task 0 faild."}));
  kind_.release();
  for (auto &c : callers) EXPECT_EQ(c.get(), 0);
}

TEST_F(Engine, DeinitFailsQueuedTasksWhileTheRunningOneKeepsItsStatus) {
  test::ScriptedTask running, queued[2];
  // Keeps the worker inside this task while the other two queue up behind it; the status 9 can't
  // be confused with a refusal.
  running.hold = true;
  running.status = 9;
  auto first = std::async(std::launch::async, [&] { return zva_proc_task(0, &running); });
  kind_.wait_held(1);
  std::vector<std::future<int>> waiting;
  for (auto &q : queued) waiting.push_back(std::async(std::launch::async, [&q] { return zva_proc_task(0, &q); }));
  // A caller that has not reached the ring when the stop comes is refused:
  // -1 either way, and its task never runs.
  while (kind_.checks() < 3) std::this_thread::yield();
  // Runs on its own thread because the held task can only be released from here, while the
  // teardown is under way.
  auto stopper = std::async(std::launch::async, [] { return zva_ctx_deinit(); });
  // Release only once the worker will see the stop, or it would run the queue.
  while (std::atomic_ref<uint8_t>(g_zva_ctx.stop).load() == 0) std::this_thread::yield();
  kind_.release();
  // The task that had already started finishes normally, stop or no stop.
  EXPECT_EQ(first.get(), 9);
  for (auto &w : waiting) EXPECT_EQ(w.get(), -1);
  EXPECT_EQ(stopper.get(), 0);
  for (auto &q : queued) EXPECT_EQ(q.runs.load(), 0);
}

TEST_F(Engine, StoppedEngineRefusesTasksAndCanStartAgain) {
  ASSERT_EQ(zva_ctx_deinit(), 0);
  test::ScriptedTask task;
  {
    test::StdoutCapture out;
    EXPECT_EQ(zva_proc_task(0, &task), -1);
    EXPECT_EQ(zva_ctx_deinit(), 0);
    EXPECT_EQ(test::zva_messages(out.text()),
              (std::vector<std::string>{"zva thread not running.", "zva ctx not inited."}));
  }
  // Deinit has returned and the worker is gone, so the init below starts a new thread instead of
  // finding the old one.
  EXPECT_EQ(threads_named("zva_thread"), 0);
  ASSERT_EQ(zva_ctx_init(0), 0);
  EXPECT_EQ(zva_proc_task(0, &task), 0);
  EXPECT_EQ(task.runs.load(), 1);
}

// Every caller gets its own task's status: the per-node semaphore never hands
// one producer another's completion.
TEST_F(Engine, ManyHostThreadsEachGetTheirOwnResult) {
  constexpr int kThreads = 8, kTasksEach = 300;
  std::atomic<int> wrong{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasksEach; ++i) {
        test::ScriptedTask task;
        // Unique over all callers, since i stays below 300: thread 7 at task 299 expects 70299. A
        // result handed to the wrong caller is therefore always noticed.
        task.status = t * 10000 + i;
        // Eight callers compete for three places, so refusals are normal here. A -1 with no run
        // means the task wasn't accepted and is tried again; no status is negative, so the two
        // can't be mixed up.
        int rc;
        while ((rc = zva_proc_task(0, &task)) == -1 && task.runs.load() == 0) std::this_thread::yield();
        accepted.fetch_add(1);
        if (rc != task.status || task.runs.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(accepted.load(), kThreads * kTasksEach);
  EXPECT_EQ(wrong.load(), 0);
}

// A teardown racing callers anywhere inside zva_proc_task gives each of them
// its task's status or -1, never a crash or a hang.
TEST_F(Engine, DeinitRacingCallersNeverCrashesOrHangs) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        test::ScriptedTask task;
        task.status = t * 1000000 + i;
        int rc = zva_proc_task(0, &task);
        // Refusal is allowed at any moment, but a returned status must be the caller's own, and
        // the next test asks that such a task ran exactly once.
        if (rc != -1 && rc != task.status) wrong.fetch_add(1);
        if (rc == task.status && task.runs.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (int cycle = 0; cycle < 30; ++cycle) {
    // Gives the callers time to get going again, so that each teardown meets them at a different
    // point.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(zva_ctx_deinit(), 0);
    ASSERT_EQ(zva_ctx_init(0), 0);
  }
  // The callers loop until this is set, so it has to come before the joins.
  done.store(true);
  for (auto &th : callers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Engine, IdleWorkerUsesNoCpu) {
  clockid_t clock;
  // This clock counts only the worker's own CPU time, so the sleeping test thread and the rest of
  // the process don't disturb the figure.
  ASSERT_EQ(pthread_getcpuclockid(g_zva_ctx.thread, &clock), 0);
  auto cpu_ns = [clock] {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  };
  const long long before = cpu_ns();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // 5 ms in one second is half a percent: room for a stray wakeup, but not for a worker that polls
  // in a loop.
  EXPECT_LT(cpu_ns() - before, 5 * 1000000LL) << "the worker spent CPU while idle";
}

}  // namespace

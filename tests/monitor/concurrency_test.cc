// Raises from the main thread and the timer's thread at once: actions never
// overlap, nothing deadlocks, and (under ThreadSanitizer) nothing races.
#include <string.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

int report(const char *name, int32_t pid) { return send_kova_state(name, pid); }

using Concurrency = MonitorTest;

TEST_F(Concurrency, MainLoopAndTimerRaiseTogether) {
  check_list_init();
  add_check_handle(50, ACTION_NOTIFY);
  add_check_handle(114, ACTION_DIRECT_RESTART_GUARDED);
  int32_t reg[5] = {50, 0, 1, 1, 0};
  test::StdoutCapture quiet;
  check_register_cb(reg, sizeof reg);
  std::atomic<bool> stop{false};
  std::atomic<int> timer_runs{0};

  // The timer's thread: the periodic checks, which raise 107/108 (direct
  // restart), 50 (notify) and 114 (guarded restart, init restart inside).
  std::thread timer([&] {
    while (!stop) {
      g_supervision.alive_elapsed_us = kSilenceLimitUs;
      g_supervision.stream_elapsed_us = kSilenceLimitUs;
      run_periodic_checks();
      ++timer_runs;
    }
  });
  // The main thread: reports, alive answers, registrations and raises.
  for (int i = 0; i < 300; ++i) {
    pid_t pid = 1000 + i;
    {
      std::lock_guard<std::mutex> lock(os.mutex);
      os.live[pid] = true;
    }
    report("KOVA_START", 0);
    report("KOVA_START_DONE", pid);
    report("KOVA_MAIN_ALIVE", pid);
    int32_t bits = i % 3;
    stream_report_cb(&bits, sizeof bits);
    int32_t alive[2] = {50, 0};
    module_alive_cb(alive, sizeof alive);
    int32_t raise110[2] = {110, 1};
    event_raise_cb(raise110, sizeof raise110);
    int32_t reg_other[5] = {60 + i % 5, ACTION_NOTIFY, 1, i % 4, i % 2};
    check_register_cb(reg_other, sizeof reg_other);
    start_timeout_check();
    raise_event(109);
  }
  stop = true;
  timer.join();
  EXPECT_GT(timer_runs.load(), 0);
  EXPECT_EQ(os.overlaps.load(), 0);
  EXPECT_GT(read_lines("/tmp/exception_file").size(), 300u);
}

}  // namespace
}  // namespace monitor_test

// Main-application supervision with the clock and uptime controlled.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

int report(const char *name, int32_t pid) { return send_kova_state(name, pid); }

// Passes exactly the four bytes that the callback accepts; other lengths are tested separately.
int stream(int32_t v) { return stream_report_cb(&v, sizeof v); }

using Supervision = MonitorTest;

// kova_start_uptime holds the uptime of a start in progress and -1 when none is pending.
// KOVA_START stores 500, and only a KOVA_START_DONE with a positive pid clears it and becomes
// main_pid. A later positive pid replaces the earlier one, 1234 by 4321, while 0 and -7 are
// printed but change nothing.
TEST_F(Supervision, StartDoneTakesThePid) {
  os.uptime = 500;
  test::StdoutCapture out;
  EXPECT_EQ(report("KOVA_START", 0), 0);
  EXPECT_EQ(g_supervision.kova_start_uptime.load(), 500);
  EXPECT_EQ(report("KOVA_START_DONE", 0), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 0) << "pid 0 is reported but changes nothing";
  EXPECT_EQ(g_supervision.kova_start_uptime.load(), 500);
  EXPECT_EQ(report("KOVA_START_DONE", 1234), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 1234);
  EXPECT_EQ(g_supervision.kova_start_uptime.load(), -1);
  EXPECT_EQ(report("KOVA_START_DONE", -7), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 1234) << "a negative pid is no process";
  EXPECT_EQ(report("KOVA_START_DONE", 4321), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 4321);
  // Unknown names return 0 and print nothing, which is why the expected text has no line for this
  // report or the next.
  EXPECT_EQ(report("KOVA_SOMETHING", 1), 0);
  EXPECT_EQ(report("KOVA_START_DONE_", 9), 0) << "names compare whole";
  EXPECT_EQ(g_supervision.main_pid.load(), 4321);
  EXPECT_EQ(out.text(),
            "Monitor: receive KOVA_START. (uptime:500)\n"
            "Monitor: receive KOVA_START_DONE. pid:0\n"
            "Monitor: receive KOVA_START_DONE. pid:1234\n"
            "Monitor: receive KOVA_START_DONE. pid:-7\n"
            "Monitor: receive KOVA_START_DONE. pid:4321\n");
}

// A report from any pid zeroes the elapsed time, but only one from main_pid sets alive_seen, the
// flag that main_alive_check waits for before it counts.
TEST_F(Supervision, AliveOfAnotherPidOnlyResetsTheCounter) {
  report("KOVA_START_DONE", 1234);
  g_supervision.alive_elapsed_us = 50000000;
  EXPECT_EQ(report("KOVA_MAIN_ALIVE", 99), 0);
  EXPECT_EQ(g_supervision.alive_elapsed_us.load(), 0u);
  EXPECT_EQ(g_supervision.alive_seen.load(), 0u);
  EXPECT_EQ(report("KOVA_MAIN_ALIVE", 1234), 0);
  EXPECT_EQ(g_supervision.alive_seen.load(), 1u);
}

// main_pid -1 is a lasting state: from then on even a KOVA_START_DONE with a valid pid is only
// logged as ignored, so nothing can bring supervision back by a report.
TEST_F(Supervision, NoRestartIgnoresEveryLaterReport) {
  os.uptime = 77;
  report("KOVA_START_DONE", 1234);
  test::StdoutCapture out;
  EXPECT_EQ(report("KOVA_NO_RESTART", 0), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), -1);
  EXPECT_EQ(report("KOVA_START_DONE", 555), 0);
  EXPECT_EQ(report("KOVA_NO_RESTART", 3), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), -1);
  EXPECT_EQ(out.text(),
            "Monitor: receive KOVA_NO_RESTART. (uptime:77)\n"
            "Monitor: ignore <KOVA_START_DONE, 555> because kova_no_restart.\n"
            "Monitor: ignore <KOVA_NO_RESTART, 3> because kova_no_restart.\n");
}

TEST_F(Supervision, StateNameIsReadWithinItsField) {
  kova_state_msg msg;
  memset(msg.name, 'K', sizeof msg.name);  // no terminating NUL
  msg.pid = 5;
  // In this state the callback prints the name it received. An unknown name would otherwise leave
  // no output in which to see where reading stopped: at 64 characters, before the pid.
  g_supervision.main_pid = -1;
  test::StdoutCapture out;
  EXPECT_EQ(kova_state_cb(&msg, sizeof msg), 0);
  EXPECT_EQ(out.text(), "Monitor: ignore <" + std::string(64, 'K') + ", 5> because kova_no_restart.\n");
}

TEST_F(Supervision, RejectsMalformedPayloads) {
  // One byte longer than a valid 68-byte state message, so the longest length tried below still
  // lies inside the array.
  uint8_t bytes[69] = {};
  struct Case {
    int (*cb)(const void *, int);
    int len;
  };
  // The lengths sit on either side of the valid ones, 68 for a state and 4 for a stream report. A
  // message that is too long is refused as well, not cut.
  for (Case c : {Case{kova_state_cb, 67}, {kova_state_cb, 69}, {kova_state_cb, 0}, {stream_report_cb, 3},
                 {stream_report_cb, 5}}) {
    test::StdoutCapture out;
    EXPECT_EQ(c.cb(bytes, c.len), -1) << c.len;
    EXPECT_EQ(out.text(), "Monitor: receive invalid msg.\n");
  }
  test::StdoutCapture out;
  // The length is right here, so the null pointer alone causes the refusal.
  EXPECT_EQ(kova_state_cb(nullptr, 68), -1);
  EXPECT_EQ(stream_report_cb(nullptr, 4), -1);
  EXPECT_EQ(stream(-2), -1) << "below -1 is invalid";
  EXPECT_EQ(out.text(), std::string("Monitor: receive invalid msg.\n") + "Monitor: receive invalid msg.\n" +
                            "Monitor: receive invalid msg.\n");
  // Only -1 switches the stream check off; the refused -2 must leave it on.
  EXPECT_EQ(g_supervision.stream_check_on.load(), 1u);
}

// The two low bits of each report are collected in stream_bits, and the counter is reset once both
// are set, which also clears the bits. After a reset, 2 then 5 gives 2, then 2 | 1 = 3, because
// bit 2 of the 5 is dropped. The bits begin at 3, so the very first report resets even when it is
// 0.
TEST_F(Supervision, StreamBitsResetTheCounterOnlyWhenBothCame) {
  struct Case {
    const char *name;
    std::vector<int32_t> reports;
    bool reset_at_last;
    uint32_t bits_after;
  };
  const Case cases[] = {
      {"initial 3, even 0", {0}, true, 0},
      {"1 then 2", {3, 1, 2}, true, 0},
      {"1 then 1", {3, 1, 1}, false, 1},
      {"3 at once", {3, 3}, true, 0},
      {"extra bits ignored", {3, 4, 1}, false, 1},
      {"2 then 5", {3, 2, 5}, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    supervision_reset();
    for (size_t i = 0; i < c.reports.size(); ++i) {
      // Set again before each report, so the final value shows what the last report did and not an
      // earlier reset.
      g_supervision.stream_elapsed_us = 42;
      ASSERT_EQ(stream(c.reports[i]), 0);
    }
    EXPECT_EQ(g_supervision.stream_elapsed_us.load(), c.reset_at_last ? 0u : 42u);
    EXPECT_EQ(g_supervision.stream_bits.load(), c.bits_after);
  }
}

TEST_F(Supervision, StreamCheckOffForGood) {
  // Without a pid the counter stands still anyway, and the zeros below would prove nothing about
  // the switch.
  report("KOVA_START_DONE", 1234);
  g_supervision.stream_elapsed_us = 170000000;
  test::StdoutCapture out;
  EXPECT_EQ(stream(-1), 0);
  EXPECT_EQ(out.text(), "Monitor: receive msg stop check stream.\n");
  EXPECT_EQ(g_supervision.stream_elapsed_us.load(), 0u);
  // An ordinary report afterwards does not turn the check on again. The 40 runs are more than the
  // 37 that would fire an enabled check starting from zero.
  stream(3);
  for (int run = 0; run < 40; ++run) EXPECT_EQ(stream_check(), 0);
  EXPECT_EQ(g_supervision.stream_elapsed_us.load(), 0u);
}

TEST_F(Supervision, StreamCheckFiresOnThe37thRunAndAfter) {
  EXPECT_EQ(stream_check(), 0);
  EXPECT_EQ(g_supervision.stream_elapsed_us.load(), 0u) << "no pid: the counter does not move";
  report("KOVA_START_DONE", 1234);
  for (int run = 1; run <= 36; ++run) ASSERT_EQ(stream_check(), 0) << run;
  // The counter is not cleared by firing, so the following run reports again. Bit 0 decides the
  // event: set gives 107, clear gives 108.
  EXPECT_EQ(stream_check(), 107) << "initial bits 3: bit 0 set";
  EXPECT_EQ(stream_check(), 107);
  // 3 | 0 is still 3, so this resets the counter and empties the bits; the next report then leaves
  // just 2, and the silence ends in 108.
  stream(0);  // both "came" from the initial 3: reset
  stream(2);  // bit 1 only, bit 0 silent
  for (int run = 1; run <= 36; ++run) ASSERT_EQ(stream_check(), 0) << run;
  EXPECT_EQ(stream_check(), 108);
  // 2 | 1 completes the pair and clears both bits. The second report of 1 is needed to leave bit 0
  // set, which makes the next silence a 107.
  stream(1);  // now both: reset
  stream(1);
  for (int run = 1; run <= 36; ++run) ASSERT_EQ(stream_check(), 0) << run;
  EXPECT_EQ(stream_check(), 107);
}

TEST_F(Supervision, MainAliveFiresOnThe37thRunAndEveryRunAfter) {
  report("KOVA_START_DONE", 1234);
  for (int run = 0; run < 50; ++run) ASSERT_EQ(main_alive_check(), 0) << "not before the first alive";
  EXPECT_EQ(g_supervision.alive_elapsed_us.load(), 0u);
  report("KOVA_MAIN_ALIVE", 1234);
  for (int run = 1; run <= 36; ++run) ASSERT_EQ(main_alive_check(), 0) << run;
  // Each run adds 5,000,000 us, so 36 runs reach exactly 180,000,000. Reaching the limit is not
  // enough; run 37 goes beyond it.
  EXPECT_EQ(g_supervision.alive_elapsed_us.load(), 180000000u);
  for (int run = 37; run <= 40; ++run) EXPECT_EQ(main_alive_check(), 114) << run;
  // The report zeroes the counter, so the next run stands at one step and is quiet again.
  report("KOVA_MAIN_ALIVE", 1234);
  EXPECT_EQ(main_alive_check(), 0);
  g_supervision.main_pid = -1;
  EXPECT_EQ(main_alive_check(), 0);
}

// A start is late when more than 120 s have passed: 1120 - 1000 = 120 is accepted, 1121 - 1000 =
// 121 is not. Reporting sets the start uptime back to -1, so the check at 1300 finds no pending
// start and prints nothing more.
TEST_F(Supervision, StartTimeoutAt121SecondsOnce) {
  os.uptime = 1000;
  report("KOVA_START", 0);
  test::StdoutCapture out;
  os.uptime = 1120;
  start_timeout_check();
  EXPECT_EQ(out.text(), "") << "120 s is not late";
  EXPECT_EQ(g_supervision.kova_start_uptime.load(), 1000);
  test::StdoutCapture late;
  os.uptime = 1121;
  start_timeout_check();
  os.uptime = 1300;
  start_timeout_check();
  EXPECT_EQ(late.text(), "main start timeout.\n");
  EXPECT_EQ(g_supervision.kova_start_uptime.load(), -1);
}

TEST_F(Supervision, PeriodicChecksRaiseTheirEventsInTableOrder) {
  // Stream (107) before modules before main alive (114): each event writes
  // its exception line through a notify handle.
  peer = new BusPeer(6000, {MODULE_POLL_MSG, EXCEPTION_NOTICE_MSG});
  pump_all();
  add_check_handle(107, ACTION_NOTIFY);
  add_check_handle(114, ACTION_NOTIFY);
  add_check_handle(50, ACTION_NOTIFY);
  int32_t reg[5] = {50, 0, 1, 1, 0};
  test::StdoutCapture quiet;
  check_register_cb(reg, sizeof reg);
  report("KOVA_START_DONE", 1234);
  // Both reports come before the counters are set, because an alive report zeroes its counter and
  // the alive check does nothing until it has seen one.
  report("KOVA_MAIN_ALIVE", 1234);
  // Each counter is placed exactly on the limit, so the single step added by the next run takes it
  // over.
  g_supervision.stream_elapsed_us = kSilenceLimitUs;
  g_supervision.alive_elapsed_us = kSilenceLimitUs;
  module_check();  // one missed poll; the next run reports the module
  run_periodic_checks();
  std::vector<std::string> lines = read_lines("/tmp/exception_file");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 4), "107,");
  EXPECT_EQ(lines[1].substr(0, 3), "50,");
  EXPECT_EQ(lines[2].substr(0, 4), "114,");
}

}  // namespace
}  // namespace monitor_test

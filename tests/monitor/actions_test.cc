// Recovery actions with the operating-system table replaced; their files go
// to the sandbox's own /tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

// These tests call the recovery actions directly and check them from outside: the lines in the
// exception file, the return values, and the signals, commands, sleeps and reboots logged by the
// fake operating-system table. Actions clears the exception files before each test, and Restart
// also clears the restart marker and the reboot history. The files live at fixed paths, so two of
// these tests can't share one /tmp at the same time.
constexpr char kExceptionFile[] = "/tmp/exception_file";
constexpr char kLockFile[] = "/tmp/exception_file_lock";

class Actions : public MonitorTest {
 protected:
  // The base setup runs first. TZ is pinned to UTC because the expected output contains formatted
  // times, and tzset makes the change take effect. Both files are removed because records are
  // appended, so a leftover line, link or lock would change the next test's result.
  void SetUp() override {
    MonitorTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    unlink(kExceptionFile);
    unlink(kLockFile);
  }
};

// A file that is missing or can't be opened reads as an empty string, so an empty result alone
// doesn't prove that the file exists.
std::string file_text(const char *path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A line holds the event type, the two flags passed in and the time in seconds. 1700000000 is
// 22:13:20 UTC, and 61 seconds later gives 22:14:21 in the second message.
TEST_F(Actions, RecordExceptionAppendsOneLinePerEvent) {
  os.now = 1700000000;
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(114, 1, 0), 0);
  os.now = 1700000061;
  EXPECT_EQ(record_exception(107, 0, 1), 0);
  EXPECT_EQ(out.text(),
            "[2023-11-14 22:13:20] exception event(type:114) happened.\n"
            "[2023-11-14 22:14:21] exception event(type:107) happened.\n");
  EXPECT_EQ(file_text(kExceptionFile), "114,1,0,1700000000\n107,0,1,1700000061\n");
  EXPECT_NE(access(kLockFile, F_OK), 0) << "the lock file exists only while appending";
  struct stat st {};
  ASSERT_EQ(stat(kExceptionFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The two links are tested one after the other because they end differently: a link at the
// exception file makes the record fail, while a link at the lock file costs only the lock. The
// first link is removed in between so that the second half can write its record.
TEST_F(Actions, PlantedLinksAreNotFollowed) {
  ASSERT_EQ(symlink("/tmp/victim", kExceptionFile), 0);
  {
    std::ofstream victim("/tmp/victim");
    victim << "precious\n";
  }
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(50, 0, 0), -1);
  EXPECT_NE(out.text().find("Fail to create file /tmp/exception_file"), std::string::npos);
  EXPECT_EQ(file_text("/tmp/victim"), "precious\n");
  unlink(kExceptionFile);

  ASSERT_EQ(symlink("/tmp/victim", kLockFile), 0);
  test::StdoutCapture out2;
  EXPECT_EQ(record_exception(51, 0, 0), 0) << "the record goes on without the lock file";
  EXPECT_NE(out2.text().find("Fail to create file /tmp/exception_file_lock"), std::string::npos);
  EXPECT_EQ(file_text("/tmp/victim"), "precious\n");
  // Only the start of the line is compared, since this test sets no time for the record.
  EXPECT_EQ(file_text(kExceptionFile).rfind("51,0,0,", 0), 0u);
  struct stat st {};
  EXPECT_EQ(lstat(kLockFile, &st), 0) << "someone else's link is left alone";
}

TEST_F(Actions, AFileOfAnotherUserOrKindIsRefused) {
  // Opening a FIFO for writing normally waits for a reader, so code that did so here would hang
  // the test rather than fail it.
  ASSERT_EQ(mkfifo(kExceptionFile, 0666), 0);
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(52, 0, 0), -1) << "a FIFO neither blocks nor is written";
  EXPECT_NE(out.text().find("Fail to create file /tmp/exception_file"), std::string::npos);
  unlink(kExceptionFile);
  int fd = open(kExceptionFile, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // Giving a file to another user needs privilege; without it the test stops here.
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  EXPECT_EQ(record_exception(53, 0, 0), -1);
  EXPECT_EQ(file_text(kExceptionFile), "");
}

TEST_F(Actions, NotifyRecordsAndSendsTheNotice) {
  peer = new BusPeer(6000, {EXCEPTION_NOTICE_MSG});
  // The peer's advertisement has to reach the bus handler before the notice is sent, since a
  // sender finds its receivers among the neighbours it knows.
  pump_all();
  os.now = 1700000000;
  EXPECT_EQ(action_notify(50), 0);
  EXPECT_EQ(file_text(kExceptionFile), "50,0,0,1700000000\n");
  std::vector<Received> got = peer->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mid, EXCEPTION_NOTICE_MSG);
  EXPECT_TRUE(got[0].payload.empty());
  qmb_handler *saved = bus_handler;
  // Without a handler the send fails, and that error must come back from action_notify. The
  // handler is put back afterwards for the teardown.
  bus_handler = nullptr;
  EXPECT_EQ(action_notify(50), QMB_ERR_INVALID) << "the send result is the action's";
  bus_handler = saved;
}

constexpr char kInitCommand[] = "/etc/init.d/main start &";
constexpr char kDirectCommand[] = "/bin/main &";
constexpr char kPgrep[] = "read:pgrep -x main";
using Signals = std::vector<std::pair<pid_t, int>>;
using Commands = std::vector<std::string>;

class Restart : public Actions {
 protected:
  void SetUp() override {
    Actions::SetUp();
    unlink("/tmp/main_restart");
    unlink("/tmp/exception_reboot");
    os.now = 1700000000;
  }
  // Marks a process as existing in the fake. With killable false it survives SIGKILL, which is how
  // the tests reach the paths for a process that won't die.
  void live(pid_t pid, bool killable = true) {
    std::lock_guard<std::mutex> lock(os.mutex);
    os.live[pid] = killable;
  }
  // Sets both sides: the process exists in the fake and the supervision state holds its pid. Tests
  // that want the two to disagree set main_pid themselves.
  void running_main(pid_t pid) {
    live(pid);
    g_supervision.main_pid = pid;
  }
  void history(const std::string &text) {
    std::ofstream out("/tmp/exception_reboot");
    out << text;
  }
};

// Signal 0 only asks whether the process exists. For event 110 a living process ends the action
// with -1 before anything is killed, recorded or started.
TEST_F(Restart, Event110WithALiveProcessDoesNothing) {
  running_main(1234);
  EXPECT_EQ(action_init_restart(110), -1);
  EXPECT_EQ(os.signals(), (Signals{{1234, 0}}));
  EXPECT_TRUE(os.commands().empty());
  EXPECT_NE(access(kExceptionFile, F_OK), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 1234);
}

// The elapsed times and the module's registration start out non-zero so that the reset is visible.
// The signals show the order: SIGKILL first, then one existence test that finds the process gone.
TEST_F(Restart, InitRestartKillsRecordsAndRestarts) {
  running_main(1234);
  g_supervision.alive_seen = 1;
  g_supervision.alive_elapsed_us = 185000000;
  g_supervision.stream_elapsed_us = 60000000;
  int32_t reg[5] = {50, 0, 1, 3, 0};
  {
    test::StdoutCapture quiet;
    check_register_cb(reg, sizeof reg);
  }
  module(50)->missed = 5;
  module(50)->reported = 1;
  EXPECT_EQ(action_init_restart(114), 0);
  EXPECT_EQ(file_text(kExceptionFile), "114,1,0,1700000000\n");
  EXPECT_EQ(os.signals(), (Signals{{1234, 9}, {1234, 0}}));
  EXPECT_EQ(os.commands(), Commands{kInitCommand});
  EXPECT_EQ(access("/tmp/main_restart", F_OK), 0);
  EXPECT_EQ(g_supervision.main_pid.load(), 0);
  EXPECT_EQ(g_supervision.alive_seen.load(), 0u);
  EXPECT_EQ(g_supervision.alive_elapsed_us.load(), 0u);
  EXPECT_EQ(g_supervision.stream_elapsed_us.load(), 0u);
  EXPECT_EQ(module(50)->reported, 0);
  EXPECT_EQ(module(50)->limit, 0);
  EXPECT_EQ(module(50)->missed, 5u) << "the missed count stays";
}

TEST_F(Restart, Event110ReplacesAProcessThatIsGone) {
  g_supervision.main_pid = 1234;  // not live
  EXPECT_EQ(action_init_restart(110), 0);
  EXPECT_EQ(file_text(kExceptionFile), "110,1,0,1700000000\n");
  EXPECT_EQ(os.commands(), Commands{kInitCommand});
}

// To kill(), pid 0 means the caller's process group and -1 every process it may signal, so the
// action must refuse both before sending anything.
TEST_F(Restart, InitRestartNeedsAProcessId) {
  for (int32_t pid : {0, -1}) {
    g_supervision.main_pid = pid;
    EXPECT_EQ(action_init_restart(114), -1);
  }
  EXPECT_TRUE(os.signals().empty());
  EXPECT_TRUE(os.commands().empty());
  EXPECT_NE(access(kExceptionFile, F_OK), 0);
}

// The action still returns 0 when the process outlives the wait, but it starts nothing and makes
// no marker, and main_pid stays. Unlike the direct restart, it doesn't reboot.
TEST_F(Restart, InitRestartGivesUpOnASurvivor) {
  live(1234, false);
  g_supervision.main_pid = 1234;
  EXPECT_EQ(action_init_restart(114), 0);
  EXPECT_EQ(os.slept_us(), kKillWaitUs);
  EXPECT_TRUE(os.commands().empty());
  EXPECT_EQ(g_supervision.main_pid.load(), 1234);
  EXPECT_NE(access("/tmp/main_restart", F_OK), 0);
  EXPECT_TRUE(os.reboots().empty());
}

// 6000 sleeps of 10 ms make 60,000,000 us. The sleep total adds up over the test, so an unchanged
// value after pid 78 means no sleep at all.
TEST_F(Restart, KillAndWaitPollsEvery10msForAMinute) {
  live(77, false);
  EXPECT_FALSE(kill_and_wait(77));
  Signals sig = os.signals();
  ASSERT_EQ(sig.size(), 1u + 6001u) << "SIGKILL, then a test before each of 6000 sleeps and one after";
  EXPECT_EQ(sig[0], (std::pair<pid_t, int>{77, 9}));
  EXPECT_EQ(sig[1], (std::pair<pid_t, int>{77, 0}));
  EXPECT_EQ(os.slept_us(), 60000000u);
  live(78);
  EXPECT_TRUE(kill_and_wait(78));
  EXPECT_EQ(os.slept_us(), 60000000u) << "a killed process is gone at the first test";
}

// A positive main_pid is used as it is; otherwise pgrep is asked and the first pid it prints is
// killed. For "4321\n77\n" that is 4321, and 77 gets no signal. With no usable pid nothing is
// killed, yet the application is still started.
TEST_F(Restart, DirectRestartFindsTheProcessByItsExactName) {
  struct Case {
    const char *name;
    int32_t main_pid;
    bool runs;
    std::string output;
    Signals signals;
  };
  const Case cases[] = {
      {"nothing found", 0, true, "", {}},
      {"pgrep cannot run", 0, false, "", {}},
      {"first pid of several", 0, true, "4321\n77\n", {{4321, 9}, {4321, 0}}},
      {"no restart state", -1, true, "4321\n", {{4321, 9}, {4321, 0}}},
      {"not a number", 0, true, "main\n", {}},
      {"known pid, no pgrep", 1234, true, "4321\n", {{1234, 9}, {1234, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fresh;
    fresh.command_runs = c.runs;
    fresh.command_output = c.output;
    fresh.now = 1700000000;
    {
      std::lock_guard<std::mutex> lock(fresh.mutex);
      fresh.live = {{4321, true}, {1234, true}};
    }
    // Records are appended, so without this each case would also see the lines of the cases before
    // it.
    unlink(kExceptionFile);
    g_supervision.main_pid = c.main_pid;
    test::StdoutCapture quiet;
    EXPECT_EQ(action_direct_restart(107), 0);
    EXPECT_EQ(file_text(kExceptionFile), "107,0,1,1700000000\n");
    Commands want;
    if (c.main_pid <= 0) want.push_back(kPgrep);
    want.push_back(kDirectCommand);
    EXPECT_EQ(fresh.commands(), want);
    EXPECT_EQ(fresh.signals(), c.signals);
    EXPECT_EQ(g_supervision.main_pid.load(), 0);
  }
  EXPECT_NE(access("/tmp/main_restart", F_OK), 0) << "a direct restart makes no marker";
}

// Both times start one check period past the silence limit, so a counter left unreset would be
// overdue at the first check of the new process.
TEST_F(Restart, DirectRestartGivesTheNewApplicationFreshCounters) {
  running_main(1234);
  g_supervision.alive_seen = 1;
  g_supervision.alive_elapsed_us = kSilenceLimitUs + kCheckPeriodUs;
  g_supervision.stream_elapsed_us = kSilenceLimitUs + kCheckPeriodUs;
  test::StdoutCapture quiet;
  EXPECT_EQ(action_direct_restart(107), 0);
  EXPECT_EQ(g_supervision.alive_seen.load(), 0u);
  EXPECT_EQ(g_supervision.alive_elapsed_us.load(), 0u);
  EXPECT_EQ(g_supervision.stream_elapsed_us.load(), 0u);
  // The new application reports its pid: its first checks find nothing
  // overdue, so it is not killed again 5 s later.
  EXPECT_EQ(send_kova_state("KOVA_START_DONE", 5678), 0);
  EXPECT_EQ(stream_check(), 0);
  EXPECT_EQ(main_alive_check(), 0);
}

// The second call finds the same survivor and waits again; this time the failed reboot call
// becomes the action's result.
TEST_F(Restart, RebootAfterAMinuteOfASurvivor) {
  live(1234, false);
  g_supervision.main_pid = 1234;
  {
    test::StdoutCapture out;
    EXPECT_EQ(action_direct_restart(108), 0);
    EXPECT_NE(out.text().find("Monitor: event(108) happened, restart system.\n"), std::string::npos);
  }
  EXPECT_EQ(os.reboots(), (std::vector<int>{0x01234567}));
  EXPECT_EQ(os.slept_us(), kKillWaitUs + 1000000u) << "the minute of polls and the 1 s pause";
  EXPECT_TRUE(os.commands().empty());
  os.reboot_result = -1;
  test::StdoutCapture out;
  EXPECT_EQ(action_direct_restart(108), -1);
  EXPECT_NE(out.text().find("Monitor: reboot fail!"), std::string::npos);
  EXPECT_EQ(os.reboots().size(), 2u);
}

struct HistoryCase {
  const char *name;
  const char *text;  // %T: now - 86400, %O: now - 86401
  bool notify;
};

// The first line for the same event decides. With now at 1700000000, %T becomes 1699913600,
// exactly 86400 s old and still recent, while %O is one second older and no longer counts. A
// recent entry turns the restart into a notice.
const HistoryCase kHistoryCases[] = {
    {"a day old", "114,%T\n", true},
    {"older than a day", "114,%O\n", false},
    {"only the first line counts", "114,%O\n114,%T\n", false},
    {"other events are skipped", "107,%T\n114,%T\n", true},
    {"other events old", "114,%O\n107,%T\n", false},
    {"a malformed line ends the reading", "oops\n114,%T\n", false},
    {"half a record ends it too", "107\n114,%T\n", false},
    {"empty history", "", false},
};

std::string expand(std::string text, long now) {
  for (auto [key, value] : {std::pair{"%T", now - 86400}, {"%O", now - 86401}}) {
    // The digits put in contain no percent sign, so each replacement removes one key and the loop
    // ends.
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, 2, std::to_string(value));
  }
  return text;
}

TEST_F(Restart, GuardedRestartsConsultTheRebootHistory) {
  peer = new BusPeer(6000, {EXCEPTION_NOTICE_MSG});
  pump_all();
  for (const HistoryCase &c : kHistoryCases) {
    for (int type : {ACTION_INIT_RESTART_GUARDED, ACTION_DIRECT_RESTART_GUARDED}) {
      SCOPED_TRACE(std::string(c.name) + (type == 2 ? ", init" : ", direct"));
      FakeOs fresh;
      fresh.now = 1700000000;
      {
        std::lock_guard<std::mutex> lock(fresh.mutex);
        fresh.live[1234] = true;
      }
      g_supervision.main_pid = 1234;
      unlink(kExceptionFile);
      history(expand(c.text, fresh.now.load()));
      test::StdoutCapture quiet;
      EXPECT_EQ(kRecoveryActions[type](114), 0);
      // The flags tell which path ran: 0,0 for the notice, 1,0 for the init restart and 0,1 for
      // the direct one. The comparison relies on ACTION_INIT_RESTART_GUARDED being 2.
      const char *flags = c.notify ? "0,0" : type == 2 ? "1,0" : "0,1";
      EXPECT_EQ(file_text(kExceptionFile), "114," + std::string(flags) + ",1700000000\n");
      EXPECT_EQ(fresh.commands().empty(), c.notify);
      EXPECT_EQ(peer->take().size(), c.notify ? 1u : 0u);
    }
  }
}

TEST_F(Restart, MissingOrStrangeHistoryMeansNoReboot) {
  running_main(1234);
  {
    test::StdoutCapture out;
    EXPECT_EQ(action_init_restart_guarded(114), 0);
    EXPECT_NE(out.text().find("Fail to open file /tmp/exception_reboot"), std::string::npos);
  }
  EXPECT_EQ(os.commands(), Commands{kInitCommand});
  // A FIFO planted there neither blocks the monitor nor counts as history.
  ASSERT_EQ(mkfifo("/tmp/exception_reboot", 0666), 0);
  // The first restart cleared main_pid and killed 1234, so the second needs a new live process.
  running_main(1235);
  test::StdoutCapture out;
  EXPECT_EQ(action_direct_restart_guarded(114), 0);
  EXPECT_NE(out.text().find("Fail to open file /tmp/exception_reboot"), std::string::npos);
  EXPECT_EQ(os.commands().back(), kDirectCommand);
}

// The link's target doesn't exist, so following the link would create /tmp/victim. Its absence
// afterwards is the proof.
TEST_F(Restart, MarkerLinkIsNotFollowed) {
  running_main(1234);
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/main_restart"), 0);
  test::StdoutCapture out;
  EXPECT_EQ(action_init_restart(114), 0);
  EXPECT_NE(out.text().find("Fail to create file /tmp/main_restart"), std::string::npos);
  EXPECT_NE(access("/tmp/victim", F_OK), 0);
  EXPECT_EQ(os.commands(), Commands{kInitCommand}) << "the restart goes on";
}

}  // namespace
}  // namespace monitor_test

// The real daemon supervising a stand-in main application, started through
// stand-in /etc/init.d/main and /bin/main inside the test's sandbox.
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/daemon_harness.h"
#include "monitor/monitor_test_support.h"
#include "qmb/qmb_internal.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;

// Each start leaves a line in this log, so its order tells how the application came up: "init"
// then "bin" through the init script, "bin" alone when the program was run directly.
std::string starts() { return file_text("/tmp/starts.log"); }

bool monitor_said(const std::string &text) { return file_text(kDaemonOutput).find(text) != std::string::npos; }

class Supervised : public ::testing::Test {
 protected:
  void start(bool no_restart = false) {
    // The flag exists before the daemon and the application start, so neither can come up without
    // it.
    if (no_restart) system("touch /tmp/main_no_restart");
    ASSERT_EQ(start_monitor(MONITOR_BIN), 0);
    ASSERT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 5000ms));
    ASSERT_EQ(system("/etc/init.d/main start"), 0);
    ASSERT_TRUE(wait_until([] { return app_pids().size() == 1; }, 5000ms));
    // The list keeps the pids of dead applications too. A restart therefore shows as size 2 with
    // the new pid at index 1, and size 1 after a kill means nothing was started.
    first_ = app_pids()[0];
    // A kill before this report would reach a daemon that does not yet know the pid. The newline
    // ends the match, so pid 12 is not found in "pid:123".
    ASSERT_TRUE(wait_until([&] { return monitor_said("KOVA_START_DONE. pid:" + std::to_string(first_) + "\n"); },
                           5000ms))
        << file_text(kDaemonOutput);
  }
  pid_t first_ = 0;
};

TEST_F(Supervised, AKilledApplicationIsRestartedThroughItsInitScript) {
  start();
  EXPECT_EQ(starts(), "init\nbin\n");
  ASSERT_EQ(kill(first_, SIGKILL), 0);
  ASSERT_TRUE(wait_until([] { return app_pids().size() == 2; }, 10000ms)) << file_text(kDaemonOutput);
  std::string lines = file_text("/tmp/exception_file");
  // Searching backwards from position 0 can match only at the start, so this compares the leading
  // fields and leaves the rest of the line open.
  EXPECT_EQ(lines.rfind("110,1,0,", 0), 0u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(access("/tmp/main_restart", F_OK), 0);
  EXPECT_EQ(starts(), "init\nbin\ninit\nbin\n");
  pid_t second = app_pids()[1];
  EXPECT_TRUE(wait_until([&] { return monitor_said("KOVA_START_DONE. pid:" + std::to_string(second) + "\n"); },
                         5000ms))
      << "the new application reports again";
}

TEST_F(Supervised, ADeadApplicationIsRestartedWithinTwoSecondsWhileAnotherUserKeepsTheBusBusy) {
  start();
  // Another user's process probes the daemon every 50 ms, so no second
  // passes without a message.
  fflush(nullptr);
  pid_t prober = fork();
  if (prober == 0) {
    // The user changes before the socket is opened, so the bus sees a peer of another user. The
    // child leaves through _exit on failure, which keeps it from running the rest of the tests as
    // a second copy.
    int sock = become_nobody() ? network_init() : -1;
    if (sock < 0 || network_set_nonblocking(sock) != 0) _exit(1);
    qmb_msg_buffer out{}, in{};
    auto *probe = reinterpret_cast<qmb_msg *>(out.data);
    if (qmb_pack_msg(probe, 0, QMB_MID_PROBE, nullptr, 0, MSG_MONITOR_ID) != 0) _exit(2);
    for (;;) {
      network_send(sock, probe, QMB_MSG_LEN(0), MSG_MONITOR_ID, 0, 0);
      int len = 0;
      uint32_t sender = 0;
      // Replies are drained until the queue is empty. The non-blocking socket makes that last
      // receive fail instead of waiting, which keeps the 50 ms pace.
      while (network_receive(sock, in.data, QMB_MAX_MSG_LEN, &len, &sender) == 0) {
      }
      usleep(50 * 1000);
    }
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(first_, SIGKILL), 0);
  // The 2 s limit is the point of this test; the plain restart above allows 10 s.
  EXPECT_TRUE(wait_until([] { return app_pids().size() == 2; }, 2000ms)) << file_text(kDaemonOutput);
  kill(prober, SIGKILL);
  waitpid(prober, nullptr, 0);
  EXPECT_EQ(file_text("/tmp/exception_file").rfind("110,1,0,", 0), 0u);
}

TEST_F(Supervised, NoRestartStopsAllRestarts) {
  start(true);
  // The kill must wait for this message, since before it the daemon would still restart the
  // application.
  ASSERT_TRUE(wait_until([] { return monitor_said("Monitor: receive KOVA_NO_RESTART."); }, 5000ms));
  ASSERT_EQ(kill(first_, SIGKILL), 0);
  // Something that must not happen cannot be polled for, so the test waits twice the 2 s a restart
  // may take.
  std::this_thread::sleep_for(4s);
  EXPECT_NE(access("/tmp/exception_file", F_OK), 0);
  EXPECT_EQ(app_pids().size(), 1u);
  EXPECT_EQ(starts(), "init\nbin\n");
}

TEST_F(Supervised, Event109RestartsTheProgramDirectly) {
  start();
  BusPeer peer(6000, {});
  // The event is sent only once the peer has a neighbour on the bus to receive it.
  ASSERT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms));
  int32_t raise[2] = {109, 1};
  ASSERT_EQ(qmb_send(peer.handler(), EVENT_RAISE_MSG, raise, sizeof raise), 0);
  ASSERT_TRUE(wait_until([] { return app_pids().size() == 2; }, 10000ms)) << file_text(kDaemonOutput);
  EXPECT_EQ(file_text("/tmp/exception_file").rfind("109,0,1,", 0), 0u);
  EXPECT_EQ(starts(), "init\nbin\nbin\n") << "through /bin/main, not the init script";
  EXPECT_NE(access("/tmp/main_restart", F_OK), 0);
  EXPECT_NE(kill(first_, 0), 0) << "the first application was killed";
}

}  // namespace
}  // namespace monitor_test

// The real monitor daemon, started as on the device, in the test's sandbox:
// its own /tmp, System V keys, bus namespace and process tree.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/daemon_harness.h"
#include "monitor/monitor_test_support.h"
#include "qmb/msg.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;
constexpr const char *kOutput = kDaemonOutput;

// Runs the reader once and collects its output to the end. The result is empty both for an empty
// ring and when popen fails, so callers that look for text ask again through wait_until.
std::string run_monitor_log() {
  FILE *p = popen(MONITOR_LOG_BIN, "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  // fread returns 0 at the end of the output or on an error, which ends the loop. The buffer holds
  // no terminator, so exactly n bytes are appended.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Pushes one log line from a process of its own with message box `box`, as
// any process of the device would; the child's exit status (0: sent).
int push_log_from_child(uint32_t box, int level, int line, const char *text) {
  // The message box is set up in the forked child, so the test process keeps its own bus state.
  // The status tells the step that failed: 1 for the box, 2 for the push.
  return in_child([=] {
    if (msg_box_init(box) != 0) return 1;
    // A message sent before any neighbour is known would reach nobody. The result is not checked:
    // after 2 seconds the push is tried anyway, and the caller then misses the line.
    wait_until([] {
      msg_recv_handler(msg_get_fd());
      return !list_empty(&g_msg_box_handler->neighbors);
    }, 2000ms);
    return msg_push_log(level, "e2e_pusher", line, "%s", text) == 0 ? 0 : 2;
  });
}

// Gives each test a running daemon. The started process returns before the daemon is necessarily
// ready, so the ready file is awaited first; only then is the pid looked up by process name,
// because the pid that start_monitor forked has already ended and been reaped.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_monitor(MONITOR_BIN), 0) << "the started process returns at once";
    ASSERT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 5000ms)) << file_text(kOutput);
    pid_ = monitor_pid();
    ASSERT_GT(pid_, 0);
  }
  pid_t pid_ = 0;
};

// Follows one registered module that sends no alive message, from registration through the polls
// to the notice, the line in the exception file and the daemon's own output.
TEST_F(Daemon, PollsARegisteredModuleAndNotifiesWhenItFallsSilent) {
  EXPECT_NE(getsid(pid_), getsid(0)) << "the daemon runs in a session of its own";
  EXPECT_NE(file_text(kOutput).find("Monitor: create event handler ok.\n"), std::string::npos);
  BusPeer peer(6000, {MODULE_POLL_MSG, EXCEPTION_NOTICE_MSG});
  ASSERT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms)) << "the monitor answers the probe as 5000";
  int32_t reg[5] = {50, ACTION_NOTIFY, 1, 1, 0};
  ASSERT_EQ(qmb_send(peer.handler(), CHECK_REGISTER_MSG, reg, sizeof reg), 0);
  auto registered = std::chrono::steady_clock::now();
  int polls = 0, notices = 0;
  ASSERT_TRUE(wait_until([&] {
    // Both counters live outside the lambda, so messages spread over many 20 ms rounds add up.
    for (const Received &r : peer.take()) {
      polls += r.mid == MODULE_POLL_MSG ? 1 : 0;
      notices += r.mid == EXCEPTION_NOTICE_MSG ? 1 : 0;
    }
    return notices > 0;
  }, 20000ms)) << file_text(kOutput);
  auto waited = std::chrono::steady_clock::now() - registered;
  // By the time the notice is seen the module must have been asked at least twice, so one
  // unanswered poll is not enough to report it.
  EXPECT_GE(polls, 2);
  // The wait above allows 20 seconds while the limit here is 12, so a late notice fails with its
  // measured time and not as a plain timeout.
  EXPECT_LE(waited, 12s);
  std::string lines = file_text("/tmp/exception_file");
  EXPECT_EQ(lines.rfind("50,0,0,", 0), 0u) << lines;
  // One silence gives one line; a second newline would mean the event was raised again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_NE(file_text(kOutput).find("exception event(type:50) happened.\n"), std::string::npos);
}

TEST_F(Daemon, KeepsPushedLogsAndRefusesStrangers) {
  ASSERT_EQ(push_log_from_child(7000, 3, 12, "hello ring 42"), 0);
  // The child's status 0 says that the message was sent, not that it was stored, so the ring is
  // read repeatedly until the line shows.
  ASSERT_TRUE(wait_until([] { return run_monitor_log().find("hello ring 42\n") != std::string::npos; }, 3000ms))
      << file_text(kOutput);
  std::string shown = run_monitor_log();
  EXPECT_EQ(shown.rfind("<3>", 0), 0u) << shown;
  EXPECT_NE(file_text(kOutput).find("e2e_pusher():12 - hello ring 42\n"), std::string::npos);

  // Following: the stored lines first, then each new one as it comes.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t follower = fork();
  if (follower == 0) {
    dup2(out[1], 1);
    execl(MONITOR_LOG_BIN, "monitor-log", "-f", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string followed;
  // Reads whatever the follower has written, waiting at most 1 ms per round so that the time limit
  // still holds. The text collects in followed across calls, so a line split over two reads is
  // found and one that came earlier matches at once.
  auto follow_until = [&](const std::string &text) {
    return wait_until([&] {
      struct pollfd p {out[0], POLLIN, 0};
      char buf[1024];
      if (poll(&p, 1, 0) > 0) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) followed.append(buf, static_cast<size_t>(n));
      }
      return followed.find(text) != std::string::npos;
    }, 3000ms);
  };
  EXPECT_TRUE(follow_until("hello ring 42\n")) << followed;
  ASSERT_EQ(push_log_from_child(7003, 2, 13, "second line"), 0);
  EXPECT_TRUE(follow_until("second line\n")) << followed;
  // Exactly two newlines show that the stored line was not printed again when the second one
  // arrived.
  EXPECT_EQ(std::count(followed.begin(), followed.end(), '\n'), 2) << "each line once: " << followed;
  kill(follower, SIGTERM);
  int status = -1;
  waitpid(follower, &status, 0);
  // The follower must take SIGTERM as a request to finish and exit with 0; being killed by the
  // signal would fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);

  // Another user may push logs but not empty the ring.
  int refused = in_child([] {
    // Joining the bus's groups needs privilege here, so the handler is made
    // first; the kernel takes the credentials at each send.
    qmb_handler *h = qmb_create_handler(7001);
    if (h == nullptr) return 2;
    wait_until([&] {
      pump({h});
      return !list_empty(&h->neighbors);
    }, 2000ms);
    if (!become_nobody()) return 1;
    int32_t clean = 0;
    int rc = qmb_send(h, LOG_CLEAN_MSG, &clean, sizeof clean);
    qmb_destroy_handler(h);
    return rc == 0 ? 0 : 3;
  });
  // Despite its name, 0 here means that the send succeeded. The refusal is decided by the daemon,
  // so it is looked for in the daemon's output.
  ASSERT_EQ(refused, 0);
  ASSERT_TRUE(wait_until([] { return file_text(kOutput).find("Monitor: refuse msg 33 from uid 65534.\n") != std::string::npos; },
                         3000ms))
      << file_text(kOutput);
  // Checked after the refusal has been printed, so the request has been handled by now and the
  // line was not merely read too early.
  EXPECT_NE(run_monitor_log().find("hello ring 42\n"), std::string::npos) << "the ring was not emptied";

  // Root may.
  qmb_handler *h = qmb_create_handler(7002);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] {
    pump({h});
    return !list_empty(&h->neighbors);
  }, 2000ms));
  int32_t clean = 0;
  EXPECT_EQ(qmb_send(h, LOG_CLEAN_MSG, &clean, sizeof clean), 0);
  // The send also returned 0 for the other user, so an emptied ring is the actual proof that this
  // request was carried out.
  EXPECT_TRUE(wait_until([] { return run_monitor_log().empty(); }, 3000ms));
  qmb_destroy_handler(h);
}

// The test process plays a reader that holds the ring's semaphore, and checks that the daemon
// keeps answering meanwhile and stores the line afterwards.
TEST_F(Daemon, ALineHeldUpByAReaderLandsOnceItLetsGo) {
  int sem = semget(kRingSemKey, 1, 0);
  ASSERT_GE(sem, 0);
  // Taking is -1 and giving back is +1. SEM_UNDO on both keeps the kernel's adjustment balanced at
  // zero after the pair; if an assertion ends the test in between, the semaphore is given back
  // when the process exits.
  struct sembuf take {0, -1, SEM_UNDO}, give{0, +1, SEM_UNDO};
  ASSERT_EQ(semop(sem, &take, 1), 0);
  ASSERT_EQ(push_log_from_child(7004, 3, 14, "held line"), 0);
  // The echo shows that the daemon has received the record, although it cannot store it yet.
  ASSERT_TRUE(wait_until([] { return file_text(kOutput).find("e2e_pusher():14 - held line\n") != std::string::npos; },
                         3000ms));
  BusPeer peer(6000, {});
  EXPECT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 1000ms)) << "the daemon answers while the reader holds the ring";
  ASSERT_EQ(semop(sem, &give, 1), 0);
  // Nothing else comes over the bus: the main loop's retry moves it in.
  EXPECT_TRUE(wait_until([] { return run_monitor_log().find("held line\n") != std::string::npos; }, 1000ms));
  // A semaphore that is merely busy must not be reported as a failed one.
  EXPECT_EQ(file_text(kOutput).find("wait for semaphore failed."), std::string::npos);
}

TEST_F(Daemon, TrafficHoldsOffTheIdleEventWhileTheChecksGoOn) {
  BusPeer peer(6000, {MODULE_POLL_MSG, EXCEPTION_NOTICE_MSG});
  ASSERT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms));
  int32_t alive[2] = {50, 0};
  // Sends an alive message about every 200 ms, well within the idle second, and returns how many
  // polls came in meanwhile. A span of 5500 ms is longer than the 5-second check period, so one
  // check falls inside it.
  auto busy_for = [&](std::chrono::milliseconds span) {
    int polls = 0;
    for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      EXPECT_EQ(qmb_send(peer.handler(), MODULE_ALIVE_MSG, alive, sizeof alive), 0);
      std::this_thread::sleep_for(200ms);
      for (const Received &r : peer.take()) polls += r.mid == MODULE_POLL_MSG ? 1 : 0;
    }
    return polls;
  };
  // Gets traffic going before the two handles are registered; its poll count is of no use yet.
  busy_for(300ms);
  // A notify handle on event 110 makes every idle second visible.
  int32_t module50[5] = {50, 0, 1, 0, 0};
  int32_t notify110[5] = {110, ACTION_NOTIFY, 0, 0, 0};
  ASSERT_EQ(qmb_send(peer.handler(), CHECK_REGISTER_MSG, module50, sizeof module50), 0);
  ASSERT_EQ(qmb_send(peer.handler(), CHECK_REGISTER_MSG, notify110, sizeof notify110), 0);
  EXPECT_GE(busy_for(5500ms), 1) << "the 5-second checks still poll";
  // file_text returns an empty string for a file that does not exist too, so this holds whether or
  // not the file was created.
  EXPECT_EQ(file_text("/tmp/exception_file"), "") << "no idle second while messages keep coming";
  EXPECT_TRUE(wait_until([] {
    std::string lines = file_text("/tmp/exception_file");
    return std::count(lines.begin(), lines.end(), '\n') >= 2;
  }, 4000ms)) << "idle seconds raise 110";
  // The first line has to be the idle event: had module 50 been reported silent during the
  // traffic, its line would stand here.
  EXPECT_EQ(file_text("/tmp/exception_file").rfind("110,0,0,", 0), 0u);
}

TEST(DaemonStart, RunsOnWhenTheReadyFileCannotBeWritten) {
  // The link points at a file that does not exist, so an open that followed it would create
  // /tmp/elsewhere.
  ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/monitor_ready"), 0);
  ASSERT_EQ(start_monitor(MONITOR_BIN), 0);
  ASSERT_TRUE(wait_until([] { return file_text(kOutput).find("Fail to create file /tmp/monitor_ready") != std::string::npos; },
                         5000ms))
      << file_text(kOutput);
  EXPECT_NE(access("/tmp/elsewhere", F_OK), 0) << "the planted link was not followed";
  BusPeer peer(6000, {});
  EXPECT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms)) << "the daemon answers on the bus";
  EXPECT_GT(monitor_pid(), 0);
}

TEST(DaemonStart, SurvivesTheReaderOfItsOutputGoingAway) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);  // the daemon gets the writing end alone
  // start_monitor copies the writing end onto descriptors 1 and 2, and these copies survive the
  // exec although the pipe is close-on-exec.
  ASSERT_EQ(start_monitor(MONITOR_BIN, out[1]), 0);
  close(out[1]);
  ASSERT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 5000ms));
  const pid_t daemon = monitor_pid();
  ASSERT_GT(daemon, 0);
  // From here the pipe has no reader: a write to it fails with EPIPE and raises SIGPIPE, which
  // ends a process that has left the signal at its default.
  close(out[0]);  // the logger it wrote to exits
  // The daemon echoes the record: a write to a pipe nobody reads.
  ASSERT_EQ(push_log_from_child(7005, 3, 15, "nobody reads the echo"), 0);
  EXPECT_TRUE(
      wait_until([] { return run_monitor_log().find("nobody reads the echo\n") != std::string::npos; }, 3000ms));
  BusPeer peer(6000, {});
  EXPECT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms)) << "the daemon still answers";
  // The same pid shows that the daemon lived through the failed write and was not replaced by
  // another process.
  EXPECT_EQ(monitor_pid(), daemon);
}

// A child running as kNobody takes the daemon's bus identity for 2.5 seconds. The daemon has to
// name the holder, keep trying and become ready once the child has exited.
TEST(DaemonStart, WaitsForAnotherUsersProcessToLetGoOfItsIdentity) {
  int bound[2];
  ASSERT_EQ(pipe(bound), 0);
  fflush(nullptr);
  pid_t squatter = fork();
  if (squatter == 0) {
    close(bound[0]);
    int sock = become_nobody() ? network_init() : -1;
    // One byte tells the parent whether the bind worked, so the daemon is not started before the
    // identity is really taken.
    char ok = sock >= 0 && network_bind(sock, MSG_MONITOR_ID, 0) == 0 ? 1 : 0;
    if (write(bound[1], &ok, 1) != 1 || ok == 0) _exit(1);
    // Long enough for the daemon to meet the conflict and print its message, yet well inside the 8
    // seconds allowed for readiness. The exit closes the socket and so frees the identity.
    usleep(2500 * 1000);
    _exit(0);
  }
  // With the parent's own writing end closed, the read below returns 0 if the child dies without
  // writing, where it would otherwise block.
  close(bound[1]);
  char ok = 0;
  ASSERT_EQ(read(bound[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1) << "the other user's process took 5000";
  close(bound[0]);
  ASSERT_EQ(start_monitor(MONITOR_BIN), 0);
  const std::string said =
      "Monitor: bus identity 5000 is held by pid " + std::to_string(squatter) + " (uid 65534), retrying.\n";
  EXPECT_TRUE(wait_until([&] { return file_text(kOutput).find(said) != std::string::npos; }, 3000ms))
      << file_text(kOutput);
  EXPECT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 8000ms)) << file_text(kOutput);
  int status = -1;
  waitpid(squatter, &status, 0);
  EXPECT_NE(file_text(kOutput).find("Monitor: create event handler ok.\n"), std::string::npos);
  BusPeer peer(6000, {});
  EXPECT_TRUE(wait_until([&] {
    pump({peer.handler()});
    return !list_empty(&peer.handler()->neighbors);
  }, 3000ms)) << "the daemon holds 5000 now";
}

TEST(DaemonStart, ExitsWith255WhenTheLogRingCannotBeSetUp) {
  int id = shmget(kRingShmKey, 100, IPC_CREAT | 0666);  // a segment too small to reuse
  ASSERT_GE(id, 0);
  // The daemon's parent exits at once; as subreaper this test inherits the
  // daemon and sees its status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(start_monitor(MONITOR_BIN), 0);
  int status = -1;
  // start_monitor has already reaped the process it forked, so waiting for any child yields the
  // daemon that was handed over to this process.
  pid_t pid = waitpid(-1, &status, 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(access("/tmp/monitor_ready", F_OK), 0);
  EXPECT_NE(file_text(kOutput).find("get share memory id failed.\ninit log buffer failed.\n"), std::string::npos)
      << file_text(kOutput);
  // A System V segment outlives the processes that use it, so it is removed by hand.
  shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
}  // namespace monitor_test

// The monitor's command line, in the test's sandbox: --help, --version and
// bad arguments answer without starting the daemon; --foreground runs it as
// the started process itself.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/daemon_harness.h"
#include "run_tool.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;
using tools_test::run_tool;
using tools_test::ToolRun;

// Two signs are checked because either can show alone: a process that is up but has not yet
// written the ready file, or a ready file left by one that has ended.
bool nothing_started() { return access("/tmp/monitor_ready", F_OK) != 0 && monitor_pid() == 0; }

TEST(MonitorArguments, AnswerWithoutStartingTheDaemon) {
  const std::string hint = "Try 'monitor --help' for more information.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    // Only the start of the output is compared, so an empty out_starts accepts any output, while
    // err has to match as a whole.
    std::string out_starts, err;
  } kCases[] = {
      {{"--help"}, 0, "Usage: monitor [--foreground]\nSupervise the device's main application", ""},
      {{"-h"}, 0, "Usage: monitor [--foreground]\n", ""},
      {{"--version"}, 0, "monitor (" TEST_PROJECT_NAME ") " TEST_PROJECT_VERSION "\nLibraries: libqmb " TEST_PROJECT_VERSION "\n", ""},
      {{"--foreground", "--help"}, 0, "Usage: monitor", ""},
      {{"--bogus"}, 2, "", "monitor: unknown option --bogus\n" + hint},
      {{"-x"}, 2, "", "monitor: unknown option -x\n" + hint},
      {{"start"}, 2, "", "monitor: unexpected argument start\n" + hint},
      {{"--", "--foreground"}, 2, "", "monitor: unexpected argument --foreground\n" + hint},
      {{"--foreground=yes"}, 2, "", "monitor: option --foreground takes no value\n" + hint},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const ToolRun r = run_tool(MONITOR_BIN, c.args);
    EXPECT_EQ(r.exit_code, c.status);
    // With 0 as the last position to try, rfind can match only at the very start: 0 means the
    // output begins with the text.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
    // A daemon that had started would be up within this time.
    EXPECT_FALSE(wait_until([] { return !nothing_started(); }, 300ms)) << "the daemon started";
  }
}

TEST(MonitorArguments, ForegroundStaysTheStartedProcess) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The descriptor itself closes at the exec, but the copies dup2 makes on 1 and 2 do not
    // inherit O_CLOEXEC and stay open in the daemon.
    const int fd = open(kDaemonOutput, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(MONITOR_BIN, "monitor", "--foreground", static_cast<char *>(nullptr));
    // Reached only when execl fails; _exit keeps this copy of the test process from running on
    // into the parent's exit handlers.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 5000ms)) << file_text(kDaemonOutput);
  EXPECT_EQ(monitor_pid(), child) << "no fork: the process started is the daemon";
  EXPECT_EQ(getsid(child), getsid(0)) << "no session of its own: the supervisor keeps it";
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended; its pid or -1 would mean it is gone.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "it keeps running";
  EXPECT_NE(file_text(kDaemonOutput).find("Monitor: create event handler ok.\n"), std::string::npos);
  // A supervisor stops it with a signal and sees the end.
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Ending by the signal itself, not by an exit status, is what is expected here.
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(MonitorArguments, Help2manMakesItsManualPage) {
  // The timeout turns a hanging run into a non-zero status, which the next assertion reports.
  const ToolRun r = run_tool("/bin/sh", {"-c", "timeout 20 " + std::string(MAKE_MAN_PAGES) + " /tmp/man " MONITOR_BIN});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = file_text("/tmp/man/monitor.8");
  EXPECT_NE(page.find(".SH NAME\nmonitor \\- supervise the device's main application"), std::string::npos) << page;
  EXPECT_NE(page.find("\\fB\\-\\-foreground\\fR"), std::string::npos) << page;
  // help2man gets its text by running the program, so those runs must not leave a daemon behind
  // either.
  EXPECT_TRUE(nothing_started());
}

}  // namespace
}  // namespace monitor_test

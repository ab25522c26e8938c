// The qmb host tool, run as a program against handlers and peer processes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb_internal.h"
#include "run_tool.h"

namespace {

using bustest::Handler;
using bustest::neighbor_mids;
using bustest::Peer;
using bustest::pump;

// A running tool; its standard output is collected by finish().
class Tool {
 public:
  // The shell splits `args` into words and drops standard error. The parent must close its copy of
  // the write end, or the read loop in finish() would never see the end of the output.
  explicit Tool(const std::string &args) {
    int out[2];
    if (pipe(out) != 0) return;
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl("/bin/sh", "sh", "-c", (std::string(QMB_TOOL_PATH) + " " + args + " 2>/dev/null").c_str(),
            static_cast<char *>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running the test process's exit
      // handlers.
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  // Waits for the end; returns the exit status and fills *output.
  int finish(std::string *output) {
    // Reads to the end before waiting: a tool blocked on a full pipe would never exit. Text is
    // appended, so callers reusing a string clear it first. Call this once per Tool, since it
    // closes the pipe and reaps the child, which no destructor does.
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof(buf))) > 0) output->append(buf, static_cast<size_t>(n));
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Shared with record(), a plain function without a context of its own. It is never cleared, so the
// second message of a test is got[1].
std::vector<std::string> got;
int record(qmb_handler *, const void *p, int n, uint32_t sender) {
  got.push_back(std::to_string(sender) + ":" + std::string(static_cast<const char *>(p), static_cast<size_t>(n)));
  return 0;
}

TEST(QmbTool, PeersListsEveryNeighbourWithItsIds) {
  Peer a(6001, {40, 50}), b(6002, {60});
  ASSERT_TRUE(a.ok() && b.ok());
  std::string out;
  EXPECT_EQ(Tool("--id 6000 --timeout 300 peers").finish(&out), 0);
  EXPECT_EQ(out, "6001: 50 40\n6002: 60\n");
}

TEST(QmbTool, ListenPrintsEachMessageWithItsSender) {
  Handler h(6011);
  Tool tool("listen 70 71 --id 6010 --timeout 1000");
  // Waits until the tool's two subscriptions are visible to the handler; a message sent earlier
  // could miss them.
  ASSERT_TRUE(pump(h, 3000, [&] { return neighbor_mids(h, 6010) == std::vector<uint32_t>{71, 70, 2, 1, 3}; }));
  ASSERT_EQ(qmb_send(h, 70, "\x01\x02\xab", 3), 0);
  ASSERT_EQ(qmb_sendto(h, h.h->fd, 72, "zz", 2, 6010), 0);  // not listened to
  ASSERT_EQ(qmb_send(h, 71, nullptr, 0), 0);
  std::string out;
  EXPECT_EQ(tool.finish(&out), 0);
  // The handler lives in this process, so the sender's credentials are the test's own.
  const std::string cred = "(pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()) + ")";
  EXPECT_EQ(out, "from 6011 " + cred + " mid 70 len 3: 0102ab\nfrom 6011 " + cred + " mid 71 len 0:\n");
}

TEST(QmbTool, SendReachesTheHandlersOfTheId) {
  Handler h(6020);
  ASSERT_EQ(qmb_attach_event(h, 80, record), 0);
  ASSERT_EQ(qmb_attach_event(h, 81, record), 0);
  pump(h, 20);
  Tool tool("--id 6021 --timeout 2000 send 80 cafe");
  ASSERT_TRUE(pump(h, 3000, [] { return !got.empty(); }));
  std::string out;
  EXPECT_EQ(tool.finish(&out), 0);
  EXPECT_EQ(out, "sent mid 80 (2 bytes) to 1 peer(s)\n");
  EXPECT_EQ(got[0], "6021:\xca\xfe");
  Tool direct("--id 6022 send 81 00ff --to 6020");
  ASSERT_TRUE(pump(h, 3000, [] { return got.size() >= 2; }));
  out.clear();
  EXPECT_EQ(direct.finish(&out), 0);
  EXPECT_EQ(out, "sent mid 81 (2 bytes) to 6020\n");
  // The length 7 is five characters of "6022:" plus two bytes; without it the string would end at
  // the zero byte.
  EXPECT_EQ(got[1], std::string("6022:\x00\xff", 7));
}

TEST(QmbTool, BadUsageExitsWithTwo) {
  for (const char *args : {"", "send 80 xyz", "send 80 abc", "listen 3", "listen", "peers --to 5", "frob",
                           "--id", "send 70000 00"}) {
    std::string out;
    EXPECT_EQ(Tool(args).finish(&out), 2) << args;
  }
}

TEST(QmbTool, TakenIdentityFails) {
  Handler h(6030);
  std::string out;
  // The command line is valid, so the clash with the handler's id gives 1, not the 2 of bad usage.
  EXPECT_EQ(Tool("--id 6030 peers").finish(&out), 1);
}

TEST(QmbTool, TheBussOwnDiagnosticsStayOffStandardOutput) {
  Handler h(6031);
  // Uses run_tool because Tool discards standard error, which is examined here.
  const tools_test::ToolRun r = tools_test::run_tool(QMB_TOOL_PATH, {"--id", "6031", "peers"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "") << "standard output carries results only";
  EXPECT_NE(r.err.find("[network_bind()]:["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qmb: cannot join the bus as 6031\n"), std::string::npos) << r.err;
}

}  // namespace

// Running the real monitor daemon inside a test's sandbox.
#ifndef TESTS_MONITOR_DAEMON_HARNESS_H
#define TESTS_MONITOR_DAEMON_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace monitor_test {

constexpr char kDaemonOutput[] = "/tmp/monitor.out";

std::string file_text(const std::string &path);
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit);
// Starts the daemon binary with its output appended to kDaemonOutput (or
// written to output_fd); the exit status of the started process (the half
// of the fork that returns).
int start_monitor(const char *binary, int output_fd = -1);
// The pid of the process named "Monitor", or 0.
pid_t monitor_pid();
// The pids the stand-in application logged in /tmp/main.log, one per start.
std::vector<pid_t> app_pids();
// Runs fn in a child process; its exit status.
int in_child(const std::function<int()> &fn);
// The user that tests run another local user's processes as.
constexpr uid_t kNobody = 65534;
// Drops this process to kNobody; false when it could not.
bool become_nobody();

}  // namespace monitor_test

#endif  // TESTS_MONITOR_DAEMON_HARNESS_H

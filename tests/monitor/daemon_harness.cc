/*
 * Starts the real daemon for a test and watches it from outside, through files, /proc and the exit
 * statuses of forked children. A test calls start_monitor, which returns when the started process
 * ends, and then polls with wait_until for a file, a line or a pid. The helpers share no state.
 */
#include "monitor/daemon_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace monitor_test {

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests the condition before the clock, so it runs at least once, even with a limit of zero.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int start_monitor(const char *binary, int output_fd) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = output_fd >= 0 ? output_fd : open(kDaemonOutput, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(binary, "monitor", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Blocks until the started process ends, so the binary must put itself in the background.
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t monitor_pid() {
  DIR *proc = opendir("/proc");
  pid_t found = 0;
  for (dirent *e; proc != nullptr && found == 0 && (e = readdir(proc)) != nullptr;) {
    pid_t pid = atoi(e->d_name);
    // Names that are not numbers give 0 from atoi and are skipped.
    if (pid > 0 && file_text("/proc/" + std::string(e->d_name) + "/comm") == "Monitor\n") found = pid;
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

std::vector<pid_t> app_pids() {
  std::vector<pid_t> pids;
  std::istringstream in(file_text("/tmp/main.log"));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

int in_child(const std::function<int()> &fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// setuid comes last, because it gives up the privilege the other two calls need.
bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

}  // namespace monitor_test

/*
 * Starts a program with fork and execv, collects its standard output and standard error through
 * two pipes, and reports both with the exit status. Both pipes are polled together, so a child
 * filling one cannot block while the other is being read. The status stays -1 if a pipe cannot be
 * made or a signal ends the child, and is 127 if execv fails.
 */
#include "run_tool.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools_test {

ToolRun run_tool(const std::string &program, const std::vector<std::string> &args) {
  ToolRun r{-1, "", ""};
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  std::vector<char *> argv;
  // argv points into `words`, which must not change from here until execv.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Reads until both pipes close, or until the program has exited and its
  // pipes are drained: a daemon it started may hold them open for good.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int status = 0;
  bool exited = false;
  for (int open_fds = 2; open_fds > 0;) {
    // Once the child is reaped the timeout is 0, so the loop takes what is still buffered and
    // stops at the first empty poll.
    const int ready = poll(fds, 2, exited ? 0 : 100);
    if (ready < 0) break;
    if (ready == 0) {
      if (exited) break;
      exited = waitpid(pid, &status, WNOHANG) == pid;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd &f : fds)
    if (f.fd >= 0) close(f.fd);
  if (!exited) exited = waitpid(pid, &status, 0) == pid;
  if (exited && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace tools_test

/*
 * Starts a program with fork and execv and collects its exit code and both output streams. The
 * streams go to temporary files, which are read only after waitpid, when the child's output is
 * complete. A failed setup, fork or signal death gives exit code -1.
 */
#include "support/tool_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// An unlinked temporary file: the child writes it, the parent reads it back,
// so neither side can block on a full pipe.
int temp_fd() {
  char name[] = "/tmp/tool_run.XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  // The child wrote through the same file offset, which now stands at the end; without the rewind
  // nothing would be read.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

ToolRun run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &dir) {
  ToolRun r{-1, "", ""};
  const int out = temp_fd(), err = temp_fd();
  if (out < 0 || err < 0) {
    r.err = "cannot make temporary files";
    return r;
  }
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      perror(dir.c_str());
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    perror("execv");
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  r.exit_code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

}  // namespace test_support

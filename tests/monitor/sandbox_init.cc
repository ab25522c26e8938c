// First process of a test sandbox (run as pid 1 by
// `unshare --mount --pid --fork --ipc --net --mount-proc`): gives the sandbox
// its own /tmp, lays stand-in programs over fixed paths, runs the command and
// reaps every orphan, as an init does, so a killed process is really gone
// (a zombie still answers a signal-0 test). Its exit ends the whole sandbox.
//
//   sandbox_init [--standin TARGET=SOURCE]... -- command args...
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "sandbox_init: %s: %s\n", what.c_str(), strerror(errno));
  exit(125);
}

// Makes target exist inside the sandbox only: an overlay over its directory
// whose upper layer lives in the sandbox's /tmp.
void make_target(const std::string &target, int index) {
  if (access(target.c_str(), F_OK) == 0) return;
  std::vector<char> copy(target.begin(), target.end());
  copy.push_back('\0');
  char dir[PATH_MAX];
  if (realpath(dirname(copy.data()), dir) == nullptr) die("realpath " + target);
  std::string base = "/tmp/.sandbox/" + std::to_string(index);
  std::string upper = base + "/upper", work = base + "/work";
  for (const std::string &d : {std::string("/tmp/.sandbox"), base, upper, work}) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) die("mkdir " + d);
  }
  std::string options = "lowerdir=" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir, "overlay", 0, options.c_str()) != 0) die("overlay on " + std::string(dir));
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) die("create " + target);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  if (getpid() != 1) {
    fprintf(stderr, "sandbox_init: must run as the first process of a new pid namespace\n");
    return 125;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");

  int i = 1, index = 0;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--standin") != 0 || i + 1 >= argc) {
      fprintf(stderr, "usage: sandbox_init [--standin TARGET=SOURCE]... -- command args...\n");
      return 125;
    }
    std::string pair = argv[++i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos) die("bad --standin " + pair);
    std::string target = pair.substr(0, eq), source = pair.substr(eq + 1);
    make_target(target, index++);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind " + source);
  }
  if (i + 1 >= argc) return 125;

  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    execvp(argv[i + 1], argv + i + 1);
    die(std::string("exec ") + argv[i + 1]);
  }
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 125;
    if (pid == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// One simulated device: private mount, PID, IPC and network namespaces and a
// root of its own, so the fixed paths of the device software (/tmp, /config,
// /etc/init.d/main, /bin/main) and its System V keys and bus identities never
// meet the machine's. The first process of the sandbox runs the command and
// reaps every orphan, as an init does, so a killed process is really gone (a
// zombie still answers a signal-0 test); its exit ends the whole sandbox, and
// a reboot from inside ends only the sandbox. Needs root.
//
//   device-sandbox [OPTION]... -- COMMAND [ARG...]
//
// Started by anyone, it makes the namespaces itself; started as the first
// process of a fresh PID namespace (`unshare --mount --pid --fork --ipc --net
// --mount-proc device-sandbox ...`) it uses the ones it is in. The command
// runs in the current folder, which must lie outside /tmp (the sandbox has a
// /tmp of its own). Signals TERM, INT and HUP end the sandbox; USR1 and USR2
// cut and restore the relays (below).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char kUsage[] =
    "usage: device-sandbox [OPTION]... -- COMMAND [ARG...]\n"
    "  --standin TARGET=SOURCE  SOURCE appears at TARGET (created inside the sandbox only)\n"
    "  --main FILE              the device's /bin/main\n"
    "  --init FILE              the device's /etc/init.d/main\n"
    "  --config DIR             the files of DIR are copied into the device's own /config\n"
    "  --relay PORT=SOCKET      127.0.0.1:PORT inside leads to the Unix socket SOCKET outside;\n"
    "                           SIGUSR1 cuts every relayed connection and refuses new ones,\n"
    "                           SIGUSR2 lets them through again\n";
constexpr int kFailure = 125;  // the sandbox itself failed, as env(1) and unshare(1) say

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "device-sandbox: %s: %s\n", what.c_str(), strerror(errno));
  exit(kFailure);
}

struct Standin {
  std::string target, source;
};
struct Relay {
  int port = 0;
  std::string socket_path;
};
struct Options {
  std::vector<Standin> standins;
  std::vector<Relay> relays;
  std::string config;
  char **command = nullptr;
};

bool split_pair(const char *arg, char sep, std::string &left, std::string &right) {
  const char *at = strchr(arg, sep);
  if (at == nullptr || at == arg || at[1] == '\0') return false;
  left.assign(arg, at);
  right.assign(at + 1);
  return true;
}

bool parse_options(int argc, char **argv, Options &o) {
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const char *opt = argv[i];
    if (i + 1 >= argc) return false;
    const char *value = argv[++i];
    std::string left, right;
    if (strcmp(opt, "--standin") == 0 && split_pair(value, '=', left, right)) {
      o.standins.push_back({left, right});
    } else if (strcmp(opt, "--main") == 0) {
      o.standins.push_back({"/bin/main", value});
    } else if (strcmp(opt, "--init") == 0) {
      o.standins.push_back({"/etc/init.d/main", value});
    } else if (strcmp(opt, "--config") == 0) {
      o.config = value;
    } else if (strcmp(opt, "--relay") == 0 && split_pair(value, '=', left, right)) {
      Relay r;
      r.port = atoi(left.c_str());
      r.socket_path = right;
      if (r.port <= 0 || r.port > 65535 || r.socket_path.size() >= sizeof(sockaddr_un::sun_path)) return false;
      o.relays.push_back(r);
    } else {
      return false;
    }
  }
  if (i + 1 >= argc) return false;
  o.command = argv + i + 1;
  return true;
}

void make_dir(const std::string &d, mode_t mode = 0755) {
  if (mkdir(d.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + d);
}

void mount_or_die(const char *source, const std::string &target, const char *type, unsigned long flags,
                  const char *data = nullptr) {
  if (mount(source, target.c_str(), type, flags, data) != 0) die(std::string("mount ") + (type ? type : source) + " on " + target);
}

void copy_file(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open " + from);
  struct stat st;
  if (fstat(in, &st) != 0) die("stat " + from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) die("create " + to);
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read " + from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) die("write " + to);
      done += w;
    }
  }
  close(in);
  close(out);
}

void copy_tree(const std::string &from, const std::string &to) {
  DIR *dir = opendir(from.c_str());
  if (dir == nullptr) die("open folder " + from);
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) die("stat " + src);
    if (S_ISDIR(st.st_mode)) {
      make_dir(dst, st.st_mode & 07777);
      copy_tree(src, dst);
    } else if (S_ISREG(st.st_mode)) {
      copy_file(src, dst);
    }
  }
  closedir(dir);
}

// The device's root: the machine's top-level folders bound in (read and
// written as they are), with /tmp, /config, /proc and /dev/shm of its own.
// It is built in a tmpfs of this mount namespace only.
void enter_device_root(const Options &o) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  const std::string scratch = "/tmp";  // private from here on; unreachable once inside
  mount_or_die("device-sandbox", scratch, "tmpfs", 0, "mode=0700");
  const std::string root = scratch + "/root";
  make_dir(root);
  DIR *top = opendir("/");
  if (top == nullptr) die("open /");
  while (dirent *e = readdir(top)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "tmp" || name == "proc" || name == "config" || name == "lost+found") {
      continue;
    }
    std::string from = "/" + name, to = root + "/" + name;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      ssize_t n = readlink(from.c_str(), link, sizeof link - 1);
      if (n < 0) die("readlink " + from);
      link[n] = '\0';
      if (symlink(link, to.c_str()) != 0) die("symlink " + to);
    } else if (S_ISDIR(st.st_mode)) {
      make_dir(to);
      mount_or_die(from.c_str(), to, nullptr, MS_BIND | MS_REC);
    }
  }
  closedir(top);
  for (const char *d : {"/tmp", "/config", "/proc"}) make_dir(root + d);
  mount_or_die("device-tmp", root + "/tmp", "tmpfs", 0, "mode=1777");
  mount_or_die("device-config", root + "/config", "tmpfs", 0, "mode=0755");
  mount_or_die("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  struct stat st;
  if (stat((root + "/dev/shm").c_str(), &st) == 0) mount_or_die("device-shm", root + "/dev/shm", "tmpfs", 0, "mode=1777");
  if (!o.config.empty()) copy_tree(o.config, root + "/config");

  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
  if (chroot(root.c_str()) != 0) die("chroot " + root);
  if (chdir(cwd) != 0) die(std::string("the current folder ") + cwd + " inside the sandbox");
}

// Makes target exist inside the sandbox only: an overlay over its folder
// whose upper layer lives in the sandbox's /tmp.
void make_target(const std::string &target, int index) {
  if (access(target.c_str(), F_OK) == 0) return;
  std::vector<char> copy(target.begin(), target.end());
  copy.push_back('\0');
  char dir[PATH_MAX];
  if (realpath(dirname(copy.data()), dir) == nullptr) die("realpath " + target);
  std::string base = "/tmp/.sandbox/" + std::to_string(index);
  std::string upper = base + "/upper", work = base + "/work";
  for (const std::string &d : {std::string("/tmp/.sandbox"), base, upper, work}) make_dir(d, 0700);
  std::string options = "lowerdir=" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work;
  mount_or_die("overlay", dir, "overlay", 0, options.c_str());
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) die("create " + target);
  close(fd);
}

void place_standins(const Options &o) {
  int index = 0;
  for (const Standin &s : o.standins) {
    make_target(s.target, index++);
    mount_or_die(s.source.c_str(), s.target, nullptr, MS_BIND);
  }
}

void bring_up_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) die("lo flags");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) die("bring lo up");
  close(fd);
}

// A relay carries bytes both ways between a connection accepted on the
// device's loopback and one to the Unix socket outside. Writes block: every
// peer of a relay reads without waiting on its own writes (a broker, a
// client's event loop), so a blocked write always drains.
class Relays {
 public:
  explicit Relays(const std::vector<Relay> &relays) : relays_(relays), listeners_(relays.size(), -1) {
    if (!relays_.empty()) bring_up_loopback();
    open_listeners();
  }

  void cut() {
    for (Pair &p : pairs_) close_pair(p);
    pairs_.clear();
    for (int &fd : listeners_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  void restore() { open_listeners(); }

  void add_polls(std::vector<pollfd> &fds) const {
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    for (const Pair &p : pairs_) {
      fds.push_back({p.inside, POLLIN, 0});
      fds.push_back({p.outside, POLLIN, 0});
    }
  }

  // fds from the index first: the entries that add_polls added, in its order.
  void handle(const std::vector<pollfd> &fds, size_t first) {
    size_t at = first;
    for (size_t i = 0; i < listeners_.size(); ++i, ++at) {
      if (fds[at].fd >= 0 && (fds[at].revents & POLLIN)) accept_one(i);
    }
    std::vector<Pair> kept;
    for (Pair &p : pairs_) {
      bool ok = carry(fds[at], p.inside, p.outside) && carry(fds[at + 1], p.outside, p.inside);
      at += 2;
      if (ok) {
        kept.push_back(p);
      } else {
        close_pair(p);
      }
    }
    pairs_.swap(kept);
    pairs_.insert(pairs_.end(), fresh_.begin(), fresh_.end());
    fresh_.clear();
  }

 private:
  struct Pair {
    int inside, outside;
  };

  void open_listeners() {
    for (size_t i = 0; i < relays_.size(); ++i) {
      if (listeners_[i] >= 0) continue;
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) die("socket");
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(relays_[i].port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("bind relay port " + std::to_string(relays_[i].port));
      if (listen(fd, 16) != 0) die("listen");
      listeners_[i] = fd;
    }
  }

  void accept_one(size_t i) {
    int inside = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
    if (inside < 0) return;
    int outside = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", relays_[i].socket_path.c_str());
    if (outside < 0 || connect(outside, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      // Nothing behind the relay: the device sees its connection refused.
      if (outside >= 0) close(outside);
      close(inside);
      return;
    }
    fresh_.push_back({inside, outside});
  }

  static bool carry(const pollfd &p, int from, int to) {
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) return true;
    char buf[16384];
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  static void close_pair(Pair &p) {
    close(p.inside);
    close(p.outside);
  }

  std::vector<Relay> relays_;
  std::vector<int> listeners_;
  std::vector<Pair> pairs_, fresh_;
};

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// Returns the command's exit status once it has ended; orphans are reaped
// along the way.
int run_as_init(const Options &o) {
  sigset_t set = handled_signals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) die("block signals");
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) die("signalfd");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    execvp(o.command[0], o.command);
    die(std::string("exec ") + o.command[0]);
  }
  Relays relays(o.relays);
  for (;;) {
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    relays.add_polls(fds);
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        switch (si.ssi_signo) {
          case SIGUSR1: relays.cut(); break;
          case SIGUSR2: relays.restore(); break;
          case SIGCHLD: break;
          default: return 128 + static_cast<int>(si.ssi_signo);
        }
      }
      for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (pid == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      continue;  // the relays' poll entries may be stale after a cut
    }
    relays.handle(fds, 1);
  }
}

// Outside the sandbox: make the namespaces, start its first process, pass
// signals on to it and answer with its status. The first process dies with
// this one, and the whole sandbox with it.
int launch() {
  if (geteuid() != 0) {
    fprintf(stderr, "device-sandbox: needs root (namespaces and mounts)\n");
    return kFailure;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET) != 0) die("unshare");
  sigset_t set = handled_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  pid_t first = fork();
  if (first < 0) die("fork");
  if (first == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    prctl(PR_SET_NAME, "device-sandbox");
    return -1;  // go on as the first process
  }
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGCHLD) {
      kill(first, sig);
      continue;
    }
    int status = 0;
    pid_t pid = waitpid(first, &status, WNOHANG);
    if (pid == first) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    fputs(kUsage, stderr);
    return kFailure;
  }
  if (getpid() != 1) {
    int status = launch();
    // Nothing can be started in the namespace once its first process has
    // ended (fork fails with ENOMEM), not even a leak checker's helper: the
    // launcher leaves without the exit handlers.
    if (status >= 0) _exit(status);
  }
  enter_device_root(o);
  place_standins(o);
  return run_as_init(o);
}

/*
 * Drives a real mosquitto broker and sandboxed devices as child processes, and looks at them from
 * the host through /proc. A Broker has to be built first, since a Device takes its directory from
 * it and both constructors run shell scripts that prepare files on disk; start() then spawns the
 * process and polls until it is usable. Device finds its processes by comparing PID namespace
 * links, and reaches files in the sandbox through the root link of its first process. Process ids
 * held or returned are host ids, and -1 stands for none.
 */
#include "fleet_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fleettest {

namespace {

// Built by appending: GCC 12 at -O3 takes "'" + s for an overlapping copy.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted run, adds an escaped quote and opens a new run, so it's becomes
      // 'it'\''s' and the shell reads back one word.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

bool run(const std::string &cmd) { return system(cmd.c_str()) == 0; }

// Starts argv with its output appended to log; the child's pid.
// A test that dies (a time-out, a crash) takes the broker and its cameras
// with it: they get SIGTERM when it goes.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, const std::string &cwd = "") {
  pid_t pid = fork();
  // The parent also returns here when fork fails, with -1, which end() ignores.
  if (pid != 0) return pid;
  // The setting survives execvp but is not inherited by further forks, so the signal reaches this
  // direct child and not its descendants. It is tied to the thread that forked, not to the whole
  // test process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  // Nothing of the test's (CTest's pipes, the watcher's socket) reaches a device.
  close_range(3, ~0u, 0);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Signals the child and blocks until it has exited. The guard matters because kill() treats 0 and
// -1 as groups of processes; resetting pid to -1 makes a second call harmless.
void end(pid_t &pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

bool socket_answers(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A socket file can outlive its server, so a completed connection is the test, not the file's
  // existence.
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string link_target(const std::string &path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Fields of /proc/PID/stat after the command, numbered as in proc(5).
std::vector<std::string> stat_fields(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  // The command name may itself hold spaces and parentheses, so the last one marks its end.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return fields;
  // Three empty slots keep the indexes in step with the manual: "42 (a) b) S 1" gives fields[3] =
  // "S" and fields[4] = "1".
  fields.resize(3);
  std::istringstream in(stat.substr(close_paren + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Seconds the process has run.
double age_s(pid_t pid) {
  std::vector<std::string> f = stat_fields(pid);
  // A process that has gone yields no fields and counts as age 0, so it never looks settled.
  // Otherwise field 22 is the start in clock ticks since boot: uptime 500 s, start 49800 and 100
  // ticks a second give 2 s.
  if (f.size() < 23) return 0;
  unsigned long long start = strtoull(f[22].c_str(), nullptr, 10);
  double uptime = atof(read_file("/proc/uptime").c_str());
  return uptime - static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpu_seconds(pid_t pid) {
  std::vector<std::string> f = stat_fields(pid);
  if (f.size() < 16) return 0;
  // User plus system time, in ticks: 250 and 50 at 100 ticks a second make 3.0 s.
  return static_cast<double>(strtoull(f[14].c_str(), nullptr, 10) + strtoull(f[15].c_str(), nullptr, 10)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid, const char *field) {
  const std::string key = std::string(field) + ":";
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The key must open the line, colon included. atol skips the padding and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120; a missing field or process gives 0.
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + key.size());
  }
  return 0;
}

std::string missing_prerequisite() {
  if (geteuid() != 0) return "needs root (device sandboxes: namespaces and mounts)";
  if (!run("command -v mosquitto >/dev/null && command -v mosquitto_passwd >/dev/null && command -v openssl >/dev/null")) {
    return "needs mosquitto and openssl (tools/setup-deps.sh installs them)";
  }
  return "";
}

bool wait_for(double seconds, const std::function<bool()> &cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  for (;;) {
    // Tested before the deadline, so cond runs at least once even with zero seconds. A slow cond
    // or the last sleep can carry the wait past the limit.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  // Streams to the end of the file instead of asking for its size, which /proc reports as 0. An
  // unreadable file gives an empty string, which callers take as no data.
  s << in.rdbuf();
  return s.str();
}

Broker::Broker(std::string dir, std::string prefix, const std::vector<std::string> &devices) : dir_(std::move(dir)) {
  // Clears what an earlier run left before the script fills the directory.
  run("rm -rf " + quote(dir_));
  std::string cmd = std::string(FLEET_TOOLS) + "/make-broker.sh " + quote(dir_) + " " + quote(prefix);
  for (const std::string &d : devices) cmd.append(" ").append(quote(d));
  ok_ = run(cmd);
}

Broker::~Broker() { stop(); }

bool Broker::start() {
  if (pid_ > 0) return true;
  pid_ = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/broker.log");
  return wait_for(10, [&] { return socket_answers(socket()); });
}

void Broker::stop(int sig) {
  end(pid_, sig);
  // A broker ended by SIGKILL cannot remove its own socket. This comes after end() has reaped it,
  // so no live broker loses its path.
  unlink(socket().c_str());
}

std::string Broker::password(const std::string &name) const {
  std::string pw = read_file(dir_ + "/passwords/" + name);
  while (!pw.empty() && pw.back() == '\n') pw.pop_back();
  return pw;
}

fleet::WatchSettings watch_settings(const Broker &broker, const std::string &prefix, const std::string &client_id) {
  fleet::WatchSettings s;
  // The host is the path of the broker's Unix socket, not a network name.
  s.host = broker.socket();
  s.cafile = broker.dir() + "/ca.crt";
  s.username = "watcher";
  s.password = broker.password("watcher");
  s.client_id = client_id;
  s.prefix = prefix;
  s.keep_exceptions = true;
  return s;
}

// dir_ is built from name_, so name_ has to stay declared before dir_ in the class, whatever the
// order written here.
Device::Device(const Broker &broker, std::string prefix, std::string name, int frame_ms,
               std::vector<std::string> extra_config)
    : broker_(broker), name_(std::move(name)), dir_(broker.dir() + "/devices/" + name_) {
  std::string cmd = std::string(FLEET_TOOLS) + "/stage-device.sh " + quote(BUILD_DIR) + " " + quote(broker.dir()) +
                    " " + quote(prefix) + " " + quote(name_) + " " + quote(dir_) + " " + std::to_string(frame_ms);
  for (const std::string &kv : extra_config) cmd.append(" ").append(quote(kv));
  staged_ = run(cmd);
}

Device::~Device() { stop(); }

bool Device::start(const std::string &socket) {
  launcher_ =
      spawn({std::string(FLEET_TOOLS) + "/run-device.sh", BUILD_DIR, broker_.dir(), dir_, socket}, dir_ + "/sandbox.log");
  // Ready means the sandbox's first process exists, not that the programs inside have finished
  // starting.
  return wait_for(10, [&] { return init_pid() > 0; });
}

void Device::stop() { end(launcher_, SIGTERM); }

pid_t Device::init_pid() const {
  if (launcher_ <= 0) return -1;
  std::string children =
      read_file("/proc/" + std::to_string(launcher_) + "/task/" + std::to_string(launcher_) + "/children");
  // atoi reads the first id in the list; an empty list gives 0 and so -1 below.
  pid_t pid = static_cast<pid_t>(atoi(children.c_str()));
  // The launcher's own child is the sandbox's first process once it runs
  // the launcher's program under its own name.
  return pid > 0 && link_target("/proc/" + std::to_string(pid) + "/ns/pid") !=
                        link_target("/proc/" + std::to_string(launcher_) + "/ns/pid")
             ? pid
             : -1;
}

std::vector<pid_t> Device::pids(const char *comm) const {
  std::vector<pid_t> out;
  pid_t init = init_pid();
  if (init <= 0) return out;
  const std::string ns = link_target("/proc/" + std::to_string(init) + "/ns/pid");
  DIR *proc = opendir("/proc");
  while (dirent *e = readdir(proc)) {
    // Entries of /proc that are not processes convert to 0 and are skipped.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string name = read_file(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Several devices can run the same program, so the name alone is not enough. A process that
    // exits during the scan reads as an empty name and drops out.
    if (name == comm && link_target(base + "/ns/pid") == ns) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// The process id inside the device's namespace.
static pid_t inner_pid(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The ids run from the outermost namespace to the innermost, so "NSpid: 5310 17" gives 17.
    if (line.rfind("NSpid:", 0) == 0) return static_cast<pid_t>(atoi(line.substr(line.find_last_of(" \t") + 1).c_str()));
  }
  return -1;
}

bool Device::kill_settled_main() {
  pid_t victim = -1;
  bool found = wait_for(20, [&] {
    const std::string heard = read_file(dir_ + "/monitor.log");
    for (pid_t p : pids("main")) {
      // The log holds ids as seen inside the sandbox, hence the translation. The closing newline
      // keeps 17 from matching 170.
      if (age_s(p) > 1.0 && heard.find("KOVA_START_DONE. pid:" + std::to_string(inner_pid(p)) + "\n") != std::string::npos) {
        victim = p;
        return true;
      }
    }
    return false;
  });
  // The signal goes to the host id; false means that no process qualified within 20 s or that
  // kill() failed.
  return found && kill(victim, SIGKILL) == 0;
}

void Device::kill_all(const char *comm, int sig) {
  for (pid_t p : pids(comm)) kill(p, sig);
}

std::string Device::read_inside(const std::string &path) const {
  pid_t init = init_pid();
  // The root link leads into the sandbox's own mounts, so path must begin with a slash.
  return init > 0 ? read_file("/proc/" + std::to_string(init) + "/root" + path) : "";
}

bool Device::append_inside(const std::string &path, const std::string &text) const {
  pid_t init = init_pid();
  if (init <= 0) return false;
  std::ofstream out("/proc/" + std::to_string(init) + "/root" + path, std::ios::app);
  out << text;
  // Pushes the text out before the stream is tested, so a failed write shows in the result.
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> Device::exception_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_inside("/tmp/exception_file"));
  // A last line without a newline still counts; a missing file or stopped device gives an empty
  // list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fleettest

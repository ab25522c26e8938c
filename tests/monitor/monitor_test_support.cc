/*
 * Puts the monitor in a controlled world and resets it between tests. While a FakeOs lives,
 * g_monitor_os holds its static functions, which reach their object through current_. Bus messages
 * are not fetched by a background thread here: pump() must run before a test can see what was
 * sent, and BusPeer::take() does this for its own handler. MonitorTest joins the two, creating the
 * monitor's handler and empty lists in SetUp() and undoing them in TearDown().
 */
#include "monitor/monitor_test_support.h"

#include <algorithm>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace monitor_test {

namespace {
// These tests use the fixed /tmp paths, System V keys and bus identity of the
// device: outside their sandbox they would meet the machine's, so they stop.
// The check waits for the first test, so the tests can be listed anywhere.
class SandboxGuard : public testing::Environment {
 public:
  // An unreadable /proc/1/comm leaves the name empty, which also fails the comparison, so the
  // tests stop in that case too.
  void SetUp() override {
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "sandbox_init") {
      fprintf(stderr, "monitor tests must run inside tests/monitor/sandbox_init (pid 1 is %s)\n", name.c_str());
      _exit(1);
    }
  }
};
// googletest owns the environment and deletes it, so nothing here may free it.
testing::Environment *const g_sandbox_guard = testing::AddGlobalTestEnvironment(new SandboxGuard);
}  // namespace

FakeOs *FakeOs::current_ = nullptr;

// The initialisers read the old table and the old object before the body replaces both; that is
// what makes stacking work.
FakeOs::FakeOs() : saved_(g_monitor_os), outer_(current_) {
  current_ = this;
  g_monitor_os = {run_command, read_command, kill, reboot, sleep_us, wall_clock, uptime_s};
}

// Stacked objects must go in reverse order of creation. If the outer one went first, the inner
// destructor would set current_ back to a dead object.
FakeOs::~FakeOs() {
  g_monitor_os = saved_;
  current_ = outer_;
}

std::vector<std::string> FakeOs::commands() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return commands_;
}

std::vector<std::pair<pid_t, int>> FakeOs::signals() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return signals_;
}

std::vector<int> FakeOs::reboots() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return reboots_;
}

// The first caller raises inside_ to 1; a second one arriving before leave() gets 2 and adds one
// overlap.
void FakeOs::enter() {
  if (++inside_ != 1) ++overlaps;
  std::this_thread::yield();  // widens the window a second caller would hit
}

int FakeOs::run_command(const char *command) {
  // Entered before taking the log lock: under the lock callers would queue up and an overlap could
  // not be seen.
  current_->enter();
  {
    std::lock_guard<std::mutex> lock(current_->log_mutex_);
    current_->commands_.push_back(command);
  }
  current_->leave();
  return 0;
}

// Copies at most size bytes and adds no terminator: with size 4 and the output "12345" it returns
// 4. The call is logged even when command_runs makes it fail.
int FakeOs::read_command(const char *command, char *buf, int size) {
  {
    std::lock_guard<std::mutex> lock(current_->log_mutex_);
    current_->commands_.push_back(std::string("read:") + command);
  }
  if (!current_->command_runs) return -1;
  int n = std::min<int>(size, static_cast<int>(current_->command_output.size()));
  memcpy(buf, current_->command_output.data(), static_cast<size_t>(n));
  return n;
}

int FakeOs::kill(pid_t pid, int sig) {
  current_->enter();
  {
    std::lock_guard<std::mutex> lock(current_->log_mutex_);
    current_->signals_.push_back({pid, sig});
  }
  int result = 0;
  {
    // An unkillable pid accepts SIGKILL with 0 but stays in the set. Once a killable one is
    // erased, the next signal to it fails with ESRCH. Other signals only tell whether the pid is
    // present.
    std::lock_guard<std::mutex> lock(current_->mutex);
    auto it = current_->live.find(pid);
    if (it == current_->live.end()) {
      errno = ESRCH;
      result = -1;
    } else if (sig == SIGKILL && it->second) {
      current_->live.erase(it);
    }
  }
  current_->leave();
  return result;
}

int FakeOs::reboot(int how) {
  std::lock_guard<std::mutex> lock(current_->log_mutex_);
  current_->reboots_.push_back(how);
  return current_->reboot_result;
}

// Returns at once and moves neither now nor uptime; a test that needs time to pass must set those
// itself.
void FakeOs::sleep_us(unsigned us) { current_->slept_us_ += us; }

long FakeOs::wall_clock() { return current_->now.load(); }

long FakeOs::uptime_s() { return current_->uptime.load(); }

namespace {
std::mutex g_peers_mutex;
// The bus callback is a plain function that gets only the handler, so this map leads it back to
// the peer.
std::map<qmb_handler *, BusPeer *> g_peers;
}  // namespace

BusPeer::BusPeer(uint32_t id, std::vector<uint32_t> mids) {
  h_ = qmb_create_handler(id);
  EXPECT_NE(h_, nullptr) << "peer handler " << id;
  // A constructor cannot use ASSERT, so a failed creation is reported above and the peer stays
  // without a handler.
  if (h_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    // Entered before any id is attached, so on_message can find the peer from the first message
    // on.
    g_peers[h_] = this;
  }
  for (uint32_t mid : mids) EXPECT_EQ(qmb_attach_event(h_, mid, on_message), 0) << mid;
}

BusPeer::~BusPeer() {
  {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    // Removed before the handler is destroyed, so no callback can reach a peer that is going away.
    g_peers.erase(h_);
  }
  qmb_destroy_handler(h_);
}

std::vector<Received> BusPeer::take() {
  pump({h_});
  // Moving out leaves got_ empty, so the next call returns only newer messages.
  return std::move(got_);
}

int BusPeer::on_message(qmb_handler *h, const void *payload, int len, uint32_t) {
  // The payload sits in the receive buffer right behind the message header.
  const auto *msg = reinterpret_cast<const qmb_msg *>(h->recv_buf.data);
  const auto *p = static_cast<const uint8_t *>(payload);
  std::lock_guard<std::mutex> lock(g_peers_mutex);
  auto it = g_peers.find(h);
  if (it != g_peers.end()) it->second->got_.push_back({msg->mid, std::vector<uint8_t>(p, p + len)});
  return 0;
}

void pump(std::initializer_list<qmb_handler *> handlers) {
  // Netlink delivers a unicast or group datagram during the sender's call,
  // so "dry" means everything sent so far has been handled.
  for (bool more = true; more;) {
    // One more round follows whenever any handler received something, because its callback may
    // have sent to a handler already drained in this round.
    more = false;
    for (qmb_handler *h : handlers) {
      if (h == nullptr) continue;
      while (qmb_receive(h) != QMB_ERR_NOMSG) more = true;
    }
  }
}

void MonitorTest::SetUp() {
  bus_handler = qmb_create_handler(MSG_MONITOR_ID);
  ASSERT_NE(bus_handler, nullptr);
  module_list_init();
  INIT_LIST_HEAD(&g_check_list);
  supervision_reset();
}

// The os member outlives this call, so the clean-up still runs against the fake table.
void MonitorTest::TearDown() {
  delete peer;
  peer = nullptr;
  registry_clear();
  supervision_reset();
  qmb_destroy_handler(bus_handler);
  bus_handler = nullptr;
}

std::vector<std::pair<int32_t, int32_t>> MonitorTest::handles() {
  std::lock_guard<std::mutex> lock(g_check_lock);
  std::vector<std::pair<int32_t, int32_t>> out;
  for (list_head *p = g_check_list.next; p != &g_check_list; p = p->next) {
    // The cast holds only while the list link is the first member of check_handle; the same goes
    // for recovery_module below.
    auto *h = reinterpret_cast<check_handle *>(p);
    out.push_back({h->id, h->type});
  }
  return out;
}

// The lock is released on return, so the pointer is good only until the module is removed or the
// registry cleared.
recovery_module *MonitorTest::module(int32_t id) {
  std::lock_guard<std::mutex> lock(g_module_lock);
  for (list_head *p = g_module_list.next; p != &g_module_list; p = p->next) {
    auto *m = reinterpret_cast<recovery_module *>(p);
    if (m->id == id) return m;
  }
  return nullptr;
}

int MonitorTest::modules() {
  std::lock_guard<std::mutex> lock(g_module_lock);
  int n = 0;
  for (list_head *p = g_module_list.next; p != &g_module_list; p = p->next) ++n;
  return n;
}

void MonitorTest::pump_all() { pump({bus_handler, peer != nullptr ? peer->handler() : nullptr}); }

int send_kova_state(const char *name, int32_t pid) {
  kova_state_msg msg;
  // Zeroing pads a short name, so the callback sees no stray bytes after it.
  memset(&msg, 0, sizeof msg);
  memcpy(msg.name, name, strnlen(name, sizeof msg.name));  // a full field stays unterminated
  msg.pid = pid;
  return kova_state_cb(&msg, sizeof msg);
}

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace monitor_test

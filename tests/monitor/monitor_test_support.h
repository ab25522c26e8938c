// Fixtures for the monitor's unit tests: a scripted operating-system table,
// a real bus peer in the same process, and a reset of the monitor's state.
#ifndef TESTS_MONITOR_MONITOR_TEST_SUPPORT_H
#define TESTS_MONITOR_MONITOR_TEST_SUPPORT_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/monitor_internal.h"

namespace monitor_test {

// Stands in for g_monitor_os while alive. Every call is recorded; clock and
// uptime are set by the test; processes are a set of live pids that SIGKILL
// removes, unless a pid is marked unkillable.
class FakeOs {
 public:
  FakeOs();
  ~FakeOs();
  FakeOs(const FakeOs &) = delete;
  FakeOs &operator=(const FakeOs &) = delete;

  std::vector<std::string> commands() const;
  std::vector<std::pair<pid_t, int>> signals() const;
  std::vector<int> reboots() const;
  uint64_t slept_us() const { return slept_us_.load(); }

  std::atomic<long> now{1700000000};
  std::atomic<long> uptime{1000};
  std::string command_output;  // what read_command hands back
  bool command_runs = true;    // false: read_command cannot run the command
  int reboot_result = 0;
  std::mutex mutex;            // guards the sets below
  std::map<pid_t, bool> live;  // pid -> killable
  // Calls of run_command or kill that found another one still running: the
  // actions that make them must never overlap.
  std::atomic<int> overlaps{0};

 private:
  static FakeOs *current_;
  static int run_command(const char *command);
  static int read_command(const char *command, char *buf, int size);
  static int kill(pid_t pid, int sig);
  static int reboot(int how);
  static void sleep_us(unsigned us);
  static long wall_clock();
  static long uptime_s();
  void enter();
  void leave() { --inside_; }
  std::atomic<int> inside_{0};

  mutable std::mutex log_mutex_;
  std::vector<std::string> commands_;
  std::vector<std::pair<pid_t, int>> signals_;
  std::vector<int> reboots_;
  std::atomic<uint64_t> slept_us_{0};
  monitor_os saved_;
  FakeOs *outer_;  // a test may stack a fresh one on the fixture's
};

struct Received {
  uint32_t mid;
  std::vector<uint8_t> payload;
};

// A second bus handler in the test process that records what arrives for the
// ids it attaches.
class BusPeer {
 public:
  BusPeer(uint32_t id, std::vector<uint32_t> mids);
  ~BusPeer();
  qmb_handler *handler() const { return h_; }
  // Everything received since the last call.
  std::vector<Received> take();

 private:
  static int on_message(qmb_handler *h, const void *payload, int len, uint32_t sender);
  qmb_handler *h_ = nullptr;
  std::vector<Received> got_;
};

// Delivers everything waiting on the given handlers (advertisements,
// messages), until every socket is dry.
void pump(std::initializer_list<qmb_handler *> handlers);

// Gives each test a monitor with a bus handler at 5000, empty lists (or the
// five defaults), a fake operating system, and nothing left over afterwards.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<std::pair<int32_t, int32_t>> handles();  // (id, type) in list order
  recovery_module *module(int32_t id);                 // null when absent
  int modules();
  void pump_all();

  FakeOs os;
  BusPeer *peer = nullptr;  // id 6000, set by tests that need one
};

template <typename T>
std::vector<uint8_t> bytes_of(const T &value) {
  auto *p = reinterpret_cast<const uint8_t *>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// Hands a KOVA_STATE_MSG report to its callback; the callback's answer.
int send_kova_state(const char *name, int32_t pid);

// The lines of a file, or an empty list when it cannot be read.
std::vector<std::string> read_lines(const std::string &path);

}  // namespace monitor_test

#endif  // TESTS_MONITOR_MONITOR_TEST_SUPPORT_H

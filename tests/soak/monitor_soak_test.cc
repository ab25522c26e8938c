// Monitor soak: the real daemon supervising a stand-in main application in
// the test's sandbox. Round after round the application is killed, log
// records are pushed as fast as the bus takes them, peers raise events while
// the timer's thread raises its own, and every other round a reader holds
// the ring's semaphore. Throughout, a probe must be answered within 1 s;
// at the end every record the bus accepted must be in the ring or counted
// as evicted by the daemon's notices, byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "monitor/daemon_harness.h"
#include "monitor/monitor_test_support.h"
#include "qmb/qmb_internal.h"
#include "soak/soak_report.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int32_t kRecordTime = 1700000000;
constexpr int32_t kRaisedEvent = 51;       // a notify handle the peers raise
constexpr int32_t kFirstModule = 52;       // modules that never answer: the timer raises them
constexpr int kModules = 8;
constexpr auto kProbeLimit = 1000ms;
constexpr auto kHold = 1500ms;

// ---- the stand-in application and the daemon's output ----

// What the daemon wrote from a given offset of its output on.
std::string daemon_output_from(std::streamoff offset) {
  std::ifstream in(kDaemonOutput);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::streamoff daemon_output_size() {
  std::ifstream in(kDaemonOutput, std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

long daemon_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return 0;
}

// ---- bus peers, each on its own handler and thread ----

// Whether h knows the daemon as a neighbour, handling mid (0: any).
bool knows_monitor(qmb_handler *h, uint32_t mid = 0) {
  qmb::LockGuard lock(h->mutex);
  for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next) {
    auto *n = qmb::entry_of<qmb_neighbor>(p);
    if (n->id == MSG_MONITOR_ID && (mid == 0 || qmb_neighbor_find_mid(n, mid))) return true;
  }
  return false;
}

// Handles what waits on h for up to ms milliseconds.
void serve(qmb_handler *h, int ms) {
  struct pollfd p {qmb_get_sockfd(h), POLLIN, 0};
  if (poll(&p, 1, ms) > 0) pump({h});
}

// Counts the daemon's log notices and exception notices.
class Listener {
 public:
  Listener() : h_(qmb_create_handler(6000)) {
    current_ = this;
    qmb_attach_event(h_, LOG_NOTICE_MSG, on_notice);
    qmb_attach_event(h_, EXCEPTION_NOTICE_MSG, on_exception);
    thread_ = std::thread([this] {
      while (!stop_) serve(h_, 10);
    });
  }
  ~Listener() {
    stop();
    qmb_destroy_handler(h_);
    current_ = nullptr;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped: takes everything waiting, and what comes within ms. The
  // daemon sends the notices of the records it took in one wake-up right
  // after that wake-up's messages, so a probe's answer may be a moment ahead.
  void drain(int ms = 0) {
    pump({h_});
    if (ms > 0) serve(h_, ms);
  }
  std::atomic<uint64_t> notices{0}, appended{0}, evicted{0}, exceptions{0};
  std::atomic<uint32_t> last_used{0};

 private:
  static int on_notice(qmb_handler *, const void *payload, int len, uint32_t) {
    uint32_t n[3] = {};
    if (len != sizeof n) return -1;
    memcpy(n, payload, sizeof n);
    current_->appended += n[0];
    current_->last_used = n[1];
    current_->evicted += n[2];
    ++current_->notices;
    return 0;
  }
  static int on_exception(qmb_handler *, const void *, int, uint32_t) {
    ++current_->exceptions;
    return 0;
  }
  static Listener *current_;
  qmb_handler *h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
Listener *Listener::current_ = nullptr;

// Sends a probe to the daemon and times its answer, again and again: every
// 100 ms while the run is busy, every 1.2 s otherwise, which leaves the
// daemon whole seconds without a message for its idle event.
class Prober {
 public:
  Prober() : h_(qmb_create_handler(6001)) {}
  ~Prober() {
    stop();
    qmb_destroy_handler(h_);
  }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        probe();
        auto pause = busy ? 100ms : 1200ms;
        for (auto end = Clock::now() + pause; !stop_ && Clock::now() < end;) serve(h_, 10);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // One probe, answered or not; the answer also tells that the daemon has
  // handled everything sent to it before.
  // The daemon's entry is forgotten first; its answer, an advertisement,
  // brings it back.
  bool probe() {
    serve(h_, 0);
    qmb_delete_neighbor(h_, nullptr, 0, MSG_MONITOR_ID);
    auto sent = Clock::now();
    while (qmb_sendto(h_, qmb_get_sockfd(h_), QMB_MID_PROBE, nullptr, 0, MSG_MONITOR_ID) != 0) {
      if (Clock::now() - sent > 5s) break;
      std::this_thread::sleep_for(1ms);
    }
    bool answered = false;
    while (!(answered = knows_monitor(h_)) && Clock::now() - sent < 5s) serve(h_, 5);
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    ++probes;
    if (!answered) ++unanswered;
    if (waited.count() > slowest_us) slowest_us = waited.count();
    return answered;
  }
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> probes{0}, unanswered{0};
  std::atomic<int64_t> slowest_us{0};

 private:
  qmb_handler *h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Log records numbered in the order they are pushed; remembers which the
// bus accepted and the exact line the daemon must store for each.
class Pusher {
 public:
  Pusher() : h_(qmb_create_handler(7000)) {}
  ~Pusher() { qmb_destroy_handler(h_); }
  qmb_handler *handler() const { return h_; }

  static std::string text_of(uint32_t seq) {
    char head[16];
    snprintf(head, sizeof head, "s%07u", seq);
    return head + std::string(seq * 7919u % 140u, static_cast<char>('a' + seq % 26));
  }
  static std::string line_of(uint32_t seq) {
    return "<" + std::to_string(seq % 8) + ">" + std::to_string(kRecordTime) + text_of(seq);
  }
  // Pushes count records without pausing but for a refused send; true when
  // the last one was accepted.
  bool push(uint32_t count) {
    pump({h_});
    bool accepted = false;
    for (uint32_t i = 0; i < count; ++i) {
      msg_log_record rec;
      memset(&rec, 0, sizeof rec);
      uint32_t seq = next_++;
      rec.level = static_cast<int32_t>(seq % 8);
      rec.line = static_cast<int32_t>(seq);
      rec.time = kRecordTime;
      snprintf(rec.function, sizeof rec.function, "soak_pusher");
      snprintf(rec.text, sizeof rec.text, "%s", text_of(seq).c_str());
      accepted = qmb_log_sendto(h_, qmb_get_log_sockfd(h_), LOG_RECORD_MSG, &rec, sizeof rec, MSG_MONITOR_ID) == 0;
      if (accepted) {
        this->accepted.push_back(seq);
      } else {
        ++refused;
        std::this_thread::sleep_for(20us);  // the daemon's queue is full
      }
    }
    return accepted;
  }
  std::vector<uint32_t> accepted;
  uint64_t refused = 0;
  uint32_t pushed() const { return next_; }

 private:
  qmb_handler *h_;
  uint32_t next_ = 0;
};

// Holds the ring's semaphore for a while, as a slow reader would.
void hold_semaphore(std::chrono::milliseconds span, std::atomic<int> *held) {
  int sem = semget(kRingSemKey, 1, 0);
  struct sembuf take {0, -1, SEM_UNDO}, give{0, +1, SEM_UNDO};
  if (sem < 0 || semop(sem, &take, 1) != 0) return;
  ++*held;
  std::this_thread::sleep_for(span);
  semop(sem, &give, 1);
}

// The ring as a reader sees it, copied under the semaphore.
std::vector<std::string> ring_lines() {
  int id = shmget(kRingShmKey, 0, 0);
  int sem = semget(kRingSemKey, 1, 0);
  std::vector<std::string> lines;
  if (id < 0 || sem < 0) return lines;
  auto *seg = static_cast<const char *>(shmat(id, nullptr, SHM_RDONLY));
  if (seg == reinterpret_cast<const char *>(-1)) return lines;
  struct sembuf take {0, -1, SEM_UNDO}, give{0, +1, SEM_UNDO};
  std::string copy;
  if (semop(sem, &take, 1) == 0) {
    copy.assign(seg, kRingSegmentBytes);
    semop(sem, &give, 1);
  }
  shmdt(seg);
  for (size_t at = 0; at < copy.size() && copy[at] != '\0';) {
    size_t end = copy.find('\0', at);
    lines.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct ExceptionLines {
  std::map<int, int> by_event;  // event -> lines
  int notify = 0;               // lines with both flags 0
  int malformed = 0;
};

ExceptionLines exception_lines() {
  ExceptionLines out;
  for (const std::string &line : read_lines("/tmp/exception_file")) {
    int event = 0, init = 0, direct = 0;
    long when = 0;
    char rest = 0;
    if (sscanf(line.c_str(), "%d,%d,%d,%ld%c", &event, &init, &direct, &when, &rest) != 4) {
      ++out.malformed;
      continue;
    }
    ++out.by_event[event];
    if (init == 0 && direct == 0) ++out.notify;
  }
  return out;
}

// Starts the daemon and the application through its init script; the
// daemon's pid and the application's once the daemon knows it.
void start_supervised(pid_t *daemon, pid_t *app) {
  ASSERT_EQ(start_monitor(MONITOR_BIN), 0);
  ASSERT_TRUE(wait_until([] { return access("/tmp/monitor_ready", F_OK) == 0; }, 5000ms)) << file_text(kDaemonOutput);
  *daemon = monitor_pid();
  ASSERT_GT(*daemon, 0);
  ASSERT_EQ(system("/etc/init.d/main start"), 0);
  ASSERT_TRUE(wait_until([] { return app_pids().size() == 1; }, 5000ms));
  *app = app_pids()[0];
  ASSERT_TRUE(wait_until([&] { return file_text(kDaemonOutput).find("KOVA_START_DONE. pid:" + std::to_string(*app)) !=
                                      std::string::npos; },
                         5000ms));
}

TEST(MonitorSoak, StaysResponsiveAndAccountsForEveryAcceptedRecord) {
  const uint32_t rounds = static_cast<uint32_t>(soak::scaled(4, 20));
  const uint32_t records = static_cast<uint32_t>(soak::scaled(20000, 100000));

  pid_t daemon = 0, app = 0;
  ASSERT_NO_FATAL_FAILURE(start_supervised(&daemon, &app));

  Listener listener;
  Prober prober;
  Pusher pusher;
  qmb_handler *raiser = qmb_create_handler(7001);
  ASSERT_NE(raiser, nullptr);
  ASSERT_TRUE(wait_until([&] {
    pump({pusher.handler(), raiser});
    return knows_monitor(pusher.handler(), LOG_RECORD_MSG) && knows_monitor(raiser, EVENT_RAISE_MSG);
  }, 3000ms));
  int32_t handle[5] = {kRaisedEvent, ACTION_NOTIFY, 0, 0, 0};
  ASSERT_EQ(qmb_send(raiser, CHECK_REGISTER_MSG, handle, sizeof handle), 0);
  // Every restart puts the modules' limits back to the default (two
  // minutes of silence); registering again brings back the limit of 1.
  auto register_modules = [&] {
    for (int32_t m = kFirstModule; m < kFirstModule + kModules; ++m) {
      int32_t module[5] = {m, ACTION_NOTIFY, 1, 1, 0};
      EXPECT_EQ(qmb_send(raiser, CHECK_REGISTER_MSG, module, sizeof module), 0);
    }
  };
  register_modules();
  int32_t raise[2] = {kRaisedEvent, 1};
  ASSERT_EQ(qmb_send(raiser, EVENT_RAISE_MSG, raise, sizeof raise), 0);
  ASSERT_TRUE(wait_until([&] { return listener.exceptions > 0; }, 3000ms)) << "the daemon reaches the listener";
  uint64_t raises_accepted = 1;
  const long rss_before = daemon_rss_kib(daemon);
  prober.start();

  // The bus reports refused sends on standard output: thousands of lines
  // while the daemon's queue is full.
  test::StdoutCapture bus_diagnostics;
  std::atomic<int> holds{0};
  uint32_t restarts = 0;
  bool restarted_every_time = true;
  const auto started = Clock::now();
  for (uint32_t round = 0; round < rounds; ++round) {
    // The daemon may restart the application while the round is still busy.
    std::streamoff from = daemon_output_size();
    kill(app, SIGKILL);
    prober.busy = true;
    std::atomic<bool> flooding{true};
    std::thread holder;
    if (round % 2 == 0) holder = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        hold_semaphore(kHold, &holds);
      });
    std::thread raising([&] {
      while (flooding) {
        if (qmb_send(raiser, EVENT_RAISE_MSG, raise, sizeof raise) == 0) ++raises_accepted;
        serve(raiser, 5);
      }
    });
    pusher.push(records / rounds);
    if (holder.joinable()) holder.join();
    flooding = false;
    raising.join();
    prober.busy = false;

    bool back = wait_until([&] { return app_pids().size() == restarts + 2; }, 20000ms);
    if (back) {
      app = app_pids().back();
      std::string done = "KOVA_START_DONE. pid:" + std::to_string(app) + "\n";
      back = wait_until([&] { return daemon_output_from(from).find(done) != std::string::npos; }, 10000ms);
    }
    if (!back) {
      restarted_every_time = false;
      break;
    }
    ++restarts;
    register_modules();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string &diagnostic_text = bus_diagnostics.text();
  const uint64_t diagnostics = std::count(diagnostic_text.begin(), diagnostic_text.end(), '\n');

  // The timer's thread raises a module every 5 s from its second check on.
  auto timer_raises = [](const ExceptionLines &lines) {
    int n = 0;
    for (int32_t m = kFirstModule; m < kFirstModule + kModules; ++m) {
      auto it = lines.by_event.find(m);
      n += it != lines.by_event.end() ? it->second : 0;
    }
    return n;
  };
  register_modules();
  EXPECT_TRUE(wait_until([&] { return timer_raises(exception_lines()) > 0; }, 12000ms));

  // Tail: one record at a time, each followed by a probe, which the daemon
  // answers only after the record (and any notice it caused); it stops at
  // the first notice, when the counters since the last notice are both 0.
  prober.stop();
  listener.stop();
  ASSERT_TRUE(prober.probe());
  listener.drain(50);
  const uint64_t notices_before = listener.notices;
  for (int i = 0; i < 200 && listener.notices == notices_before; ++i) {
    ASSERT_TRUE(pusher.push(1)) << "a quiet daemon takes every record";
    ASSERT_TRUE(prober.probe());
    listener.drain(20);
  }
  ASSERT_GT(listener.notices, notices_before);
  const long rss_after = daemon_rss_kib(daemon);

  EXPECT_TRUE(restarted_every_time) << "restart " << restarts + 1 << " did not come\n" << file_text("/tmp/starts.log");
  EXPECT_EQ(monitor_pid(), daemon) << "the daemon is still the same process";
  EXPECT_EQ(prober.unanswered, 0u);
  EXPECT_LT(prober.slowest_us, std::chrono::microseconds(kProbeLimit).count());
  EXPECT_EQ(holds, static_cast<int>((rounds + 1) / 2));

  // Every accepted record: stored (the notices count its bytes) and then
  // either still in the ring, in order, or evicted (the notices count those
  // bytes too). Refused records never appear.
  std::vector<std::string> ring = ring_lines();
  uint64_t accepted_bytes = 0;
  for (uint32_t seq : pusher.accepted) accepted_bytes += Pusher::line_of(seq).size() + 1;
  EXPECT_EQ(listener.appended, accepted_bytes) << "bytes counted as stored";
  ASSERT_FALSE(ring.empty());
  ASSERT_LE(ring.size(), pusher.accepted.size());
  const size_t first_kept = pusher.accepted.size() - ring.size();
  uint64_t kept_bytes = 0, mismatched = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    std::string expected = Pusher::line_of(pusher.accepted[first_kept + i]);
    mismatched += ring[i] != expected ? 1 : 0;
    kept_bytes += expected.size() + 1;
  }
  EXPECT_EQ(mismatched, 0u) << "the ring holds the newest accepted records, in order";
  EXPECT_EQ(listener.last_used, kept_bytes);
  EXPECT_EQ(listener.evicted, accepted_bytes - kept_bytes) << "bytes counted as evicted";

  // Raises from both threads: each is one well-formed exception line; each
  // notify action sent its notice.
  ExceptionLines lines = exception_lines();
  const int raised_by_timer = timer_raises(lines);
  EXPECT_EQ(lines.malformed, 0);
  EXPECT_EQ(lines.by_event[kRaisedEvent], static_cast<int>(raises_accepted));
  EXPECT_EQ(lines.by_event[110], static_cast<int>(restarts));
  EXPECT_GE(raised_by_timer, 1) << "the timer's thread raised too";
  EXPECT_EQ(listener.exceptions, static_cast<uint64_t>(lines.notify));
  qmb_destroy_handler(raiser);

  char text[512];
  snprintf(text, sizeof text,
           "%u records pushed in %.1f s, %zu accepted, %llu refused at the sender; in the ring %zu, evicted %zu "
           "(%llu bytes), lost %llu bytes",
           pusher.pushed(), seconds, pusher.accepted.size(), static_cast<unsigned long long>(pusher.refused),
           ring.size(), first_kept, static_cast<unsigned long long>(accepted_bytes - kept_bytes),
           static_cast<unsigned long long>(accepted_bytes - std::min<uint64_t>(accepted_bytes, listener.appended)));
  soak::figure("monitor soak", text);
  snprintf(text, sizeof text,
           "application killed %u times, restarted %u times; %llu raises from peers and %d from the timer's thread "
           "recorded; reader held the ring %d times for %lld ms",
           rounds, restarts, static_cast<unsigned long long>(raises_accepted), raised_by_timer, holds.load(),
           static_cast<long long>(kHold.count()));
  soak::figure("monitor soak", text);
  snprintf(text, sizeof text,
           "%llu probes, %llu unanswered, slowest answer %.1f ms; daemon memory %+ld KiB; %llu bus diagnostics",
           static_cast<unsigned long long>(prober.probes.load()),
           static_cast<unsigned long long>(prober.unanswered.load()), prober.slowest_us / 1000.0,
           rss_after - rss_before, static_cast<unsigned long long>(diagnostics));
  soak::figure("monitor soak", text);
}

// Another user's process doing all it may to the daemon: it registers
// thousands of fake neighbours, advertises the module poll on a port it
// never reads, probes every 20 ms and keeps the daemon's queue full with
// bursts of large messages and log records. Writes one byte to ready once
// the fake neighbours are in; runs until killed.
[[noreturn]] void hostile_user(int ready) {
  // Its own refused sends are the point of the flood; their diagnostics
  // would only bury the test's report.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO), dup2(null_fd, STDERR_FILENO);
  if (!become_nobody()) _exit(1);
  const std::vector<uint32_t> fake_mids(2048, MODULE_POLL_MSG);
  for (int i = 0; i < 3000; ++i) bustest::advertise_from_fresh_port(MSG_MONITOR_ID, fake_mids);
  bustest::advertise_from_fresh_port(MSG_MONITOR_ID, {MODULE_POLL_MSG});  // that socket is closed: never reads
  int deaf = network_init();
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  const uint32_t poll_mid[] = {MODULE_POLL_MSG};
  if (deaf >= 0 && qmb_pack_msg(msg, 0, QMB_MID_ADVERTISE, poll_mid, sizeof poll_mid, MSG_MONITOR_ID) == 0)
    network_send(deaf, msg, QMB_MSG_LEN(sizeof poll_mid), MSG_MONITOR_ID, 0, 0);
  char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(2);

  int flood = network_init(), prober = network_init();
  if (flood < 0 || prober < 0 || network_set_nonblocking(flood) != 0 || network_set_nonblocking(prober) != 0) _exit(3);
  qmb_msg_buffer big{}, record{}, probe{}, in{};
  std::vector<uint8_t> filler(QMB_MAX_PAYLOAD, 0x33);
  msg_log_record rec{};
  rec.level = 3;
  rec.time = kRecordTime;
  snprintf(rec.function, sizeof rec.function, "hostile");
  snprintf(rec.text, sizeof rec.text, "another user's flood");
  auto *big_msg = reinterpret_cast<qmb_msg *>(big.data);
  auto *record_msg = reinterpret_cast<qmb_msg *>(record.data);
  auto *probe_msg = reinterpret_cast<qmb_msg *>(probe.data);
  qmb_pack_msg(big_msg, 0, 40, filler.data(), QMB_MAX_PAYLOAD, MSG_MONITOR_ID);  // an id nobody handles
  qmb_pack_msg(record_msg, 0, LOG_RECORD_MSG, &rec, sizeof rec, MSG_MONITOR_ID);
  qmb_pack_msg(probe_msg, 0, QMB_MID_PROBE, nullptr, 0, MSG_MONITOR_ID);
  for (uint64_t turn = 0;; ++turn) {
    for (int i = 0; i < 64; ++i) {
      if (network_send(flood, big_msg, QMB_MAX_MSG_LEN, MSG_MONITOR_ID, 0, 0) != 0) break;
    }
    if (turn % 4 == 0) network_send(flood, record_msg, QMB_MSG_LEN(sizeof rec), MSG_MONITOR_ID, 0, 0);
    if (turn % 10 == 0) network_send(prober, probe_msg, QMB_MSG_LEN(0), MSG_MONITOR_ID, 0, 0);
    int len = 0;
    uint32_t sender = 0;
    while (network_receive(prober, in.data, QMB_MAX_MSG_LEN, &len, &sender) == 0) {
    }
    usleep(2000);
  }
}

int count_lines(const std::string &text, const std::string &line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

TEST(MonitorSoak, AnotherUserCannotHoldOffTheRestartsOrGrowTheDaemon) {
  const uint32_t rounds = static_cast<uint32_t>(soak::scaled(4, 20));
  constexpr auto kRestartLimit = 2000ms;
  pid_t daemon = 0, app = 0;
  ASSERT_NO_FATAL_FAILURE(start_supervised(&daemon, &app));
  const long rss_before = daemon_rss_kib(daemon);
  // Registers a module of the device that falls silent: the deaf listener
  // of the poll must not keep it from being reported.
  qmb_handler *registrar = qmb_create_handler(7002);
  ASSERT_NE(registrar, nullptr);
  ASSERT_TRUE(wait_until([&] {
    pump({registrar});
    return knows_monitor(registrar, CHECK_REGISTER_MSG);
  }, 3000ms));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  const pid_t hostile = fork();
  if (hostile == 0) {
    close(ready[0]);
    hostile_user(ready[1]);
  }
  close(ready[1]);
  struct pollfd p {ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the fake neighbours are in";
  close(ready[0]);

  test::StdoutCapture bus_diagnostics;
  uint32_t restarts = 0;
  int64_t slowest_ms = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(500ms);  // the flood goes on for a while first
    const int inits = count_lines(file_text("/tmp/starts.log"), "init\n");
    const std::streamoff from = daemon_output_size();
    const auto killed = Clock::now();
    kill(app, SIGKILL);
    const bool restarted =
        wait_until([&] { return count_lines(file_text("/tmp/starts.log"), "init\n") > inits; }, 10000ms);
    const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    slowest_ms = std::max(slowest_ms, took);
    EXPECT_TRUE(restarted) << "round " << round;
    EXPECT_LE(took, kRestartLimit.count()) << "round " << round;
    // The new application must get its pid through, or nothing supervises it.
    const bool reported = restarted && wait_until([&] {
      std::vector<pid_t> pids = app_pids();
      if (pids.size() != restarts + 2) return false;
      app = pids.back();
      return daemon_output_from(from).find("KOVA_START_DONE. pid:" + std::to_string(app) + "\n") != std::string::npos;
    }, 10000ms);
    EXPECT_TRUE(reported) << "round " << round << ": the restarted application's pid reached the daemon";
    if (!reported) break;
    ++restarts;
  }
  const long rss_after = daemon_rss_kib(daemon);
  // Registered after the restarts, which put every module's limit back to
  // the default of two minutes.
  int32_t module[5] = {kFirstModule, ACTION_NOTIFY, 1, 1, 0};
  // The flood may fill the daemon's queue at the moment of the send; a
  // module retries a refused registration as the device's processes do.
  EXPECT_TRUE(wait_until([&] { return qmb_send(registrar, CHECK_REGISTER_MSG, module, sizeof module) == 0; },
                         5000ms))
      << "the registration got through";
  EXPECT_TRUE(wait_until([] { return exception_lines().by_event[kFirstModule] > 0; }, 15000ms))
      << "the silent module was reported";
  kill(hostile, SIGKILL);
  waitpid(hostile, nullptr, 0);
  qmb_destroy_handler(registrar);
  EXPECT_EQ(monitor_pid(), daemon) << "the daemon is still the same process";
  // A sanitizer keeps freed memory in quarantine: the figure is the run's,
  // the bound the build's without one.
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 4096) << "KiB the daemon grew";
  }

  char text[256];
  snprintf(text, sizeof text,
           "another user flooding, probing, deaf to polls, 3000 fake neighbours: application killed %u times, "
           "restarted %u times, slowest restart %lld ms; daemon memory %+ld KiB",
           rounds, restarts, static_cast<long long>(slowest_ms), rss_after - rss_before);
  soak::figure("monitor soak", text);
}

}  // namespace
}  // namespace monitor_test

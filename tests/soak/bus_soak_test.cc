// Bus soak: four processes exchange checksummed, numbered messages in a
// private network namespace while two of them are killed without goodbye and
// started again. The two that live throughout must receive every message a
// sender had accepted for them, intact and in order; sends to a dead peer
// must fail at the sender; at the end every survivor knows every live peer;
// the survivors' memory stays flat. Short form by default, ZVA_SOAK=long for
// the long one (1,000,000 messages).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb.h"
#include "soak/soak_report.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProcs = 4;
constexpr int kStable = 2;  // processes 0 and 1 live throughout; 2 and 3 are killed
constexpr uint32_t kBaseId = 4100;
constexpr uint32_t kMid = 100;
constexpr unsigned kMaxBytes = 512;

// One message: who, to whom, which incarnation of the sender, its number in
// that incarnation, random bytes, and a checksum over all of it.
struct Payload {
  uint32_t src, dst, incarnation, seq, len;
  uint8_t bytes[kMaxBytes];
};
constexpr size_t kPayloadHead = 5 * sizeof(uint32_t);

uint32_t fnv(const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Counters shared by all processes (a MAP_SHARED mapping made before fork).
struct Shared {
  std::atomic<uint64_t> accepted[kProcs][kProcs];  // sends qmb_sendto took, by sender and receiver
  std::atomic<uint64_t> refused[kProcs];           // sends that failed at the sender
  std::atomic<uint64_t> received[kProcs][kProcs];  // intact, in order, by sender and receiver
  std::atomic<uint64_t> bad[kProcs];               // corrupted, out of order, duplicated or misaddressed
  std::atomic<uint64_t> lost[kProcs];              // gaps in a sender's numbering
  std::atomic<uint64_t> sent_total;
  std::atomic<int> stop;                           // 1: stop sending; 2: drain, check and leave
  std::atomic<int> neighbours_ok[kProcs];          // 1 when every live peer was known at the end
  std::atomic<long> rss_kib[kProcs][2];            // after warm-up, at the end
  std::atomic<int> ready[kProcs];
  std::atomic<int> checked;                        // processes past their neighbour check
};

Shared *g_shared = nullptr;
int g_self = 0;
std::map<std::pair<uint32_t, uint32_t>, uint32_t> g_next;  // (sender, incarnation) -> next seq

int on_message(qmb_handler *, const void *payload, int len, uint32_t) {
  Shared &s = *g_shared;
  Payload p;
  if (len < int(kPayloadHead + 4) || len > int(sizeof p + 4)) {
    s.bad[g_self]++;
    return 0;
  }
  memcpy(&p, payload, size_t(len) - 4);
  uint32_t sum;
  memcpy(&sum, static_cast<const uint8_t *>(payload) + len - 4, 4);
  if (sum != fnv(&p, size_t(len) - 4) || p.len != size_t(len) - 4 - kPayloadHead || p.dst != uint32_t(g_self) ||
      p.src >= kProcs) {
    s.bad[g_self]++;
    return 0;
  }
  uint32_t &next = g_next[{p.src, p.incarnation}];
  if (p.seq < next) {
    s.bad[g_self]++;  // a repeat
  } else {
    if (p.seq > next) s.lost[g_self] += p.seq - next;
    next = p.seq + 1;
    s.received[p.src][g_self]++;
  }
  return 0;
}

void drain(qmb_handler *h) {
  while (qmb_receive(h) != QMB_ERR_NOMSG) {
  }
}

// The body of process `self`; never returns.
[[noreturn]] void run_process(int self, uint32_t incarnation, uint64_t quota) {
  g_self = self;
  Shared &s = *g_shared;
  // Each refused send writes a bus diagnostic; thousands of them say nothing
  // the counters do not.
  if (freopen("/dev/null", "w", stdout) == nullptr) _exit(4);
  qmb_handler *h = qmb_create_handler(kBaseId + self);
  if (h == nullptr || qmb_attach_event(h, kMid, on_message) != 0) _exit(3);
  s.ready[self] = 1;
  std::mt19937 rng(incarnation * 7919u + uint32_t(self));
  uint32_t seq[kProcs] = {};
  uint8_t buf[sizeof(Payload) + 4];
  uint64_t sent = 0;
  while (s.stop.load() == 0 && (quota == 0 || sent < quota)) {
    int dst = int(rng() % (kProcs - 1));
    if (dst >= self) ++dst;
    Payload p;
    p.src = uint32_t(self);
    p.dst = uint32_t(dst);
    p.incarnation = incarnation;
    p.seq = seq[dst];
    p.len = rng() % (kMaxBytes + 1);
    for (uint32_t i = 0; i < p.len; ++i) p.bytes[i] = uint8_t(rng());
    const size_t n = kPayloadHead + p.len;
    memcpy(buf, &p, n);
    const uint32_t sum = fnv(buf, n);
    memcpy(buf + n, &sum, 4);
    if (qmb_sendto(h, h->fd, kMid, buf, unsigned(n + 4), kBaseId + dst) == 0) {
      // Counted before the next number is taken, so a kill between the two
      // at most undercounts what the sender had accepted.
      s.accepted[self][dst]++;
      seq[dst]++;
    } else {
      s.refused[self]++;
      seq[dst]++;  // the receiver sees a gap: a failure its sender was told of
    }
    ++sent;
    s.sent_total++;
    if (sent == 2000 && self < kStable) s.rss_kib[self][0] = soak::rss_kib();
    drain(h);
  }
  while (s.stop.load() < 2) {
    drain(h);
    usleep(1000);
  }
  // Every live peer must be known with its id once the traffic has stopped:
  // within two seconds.
  auto knows_all = [&](bool report) {
    bool all = true;
    for (int i = 0; i < kProcs; ++i) {
      if (i == self) continue;
      const auto mids = bustest::neighbor_mids(h, kBaseId + i);
      const bool known = mids.has_value() && std::find(mids->begin(), mids->end(), kMid) != mids->end();
      if (!known && report)
        fprintf(stderr, "process %d: peer %d %s\n", self, i, mids.has_value() ? "known without the id" : "unknown");
      all = all && known;
    }
    return all;
  };
  for (int round = 0; round < 40 && !knows_all(false); ++round) bustest::pump(h, 50);
  const bool all = knows_all(true);
  s.neighbours_ok[self] = all ? 1 : 0;
  if (self < kStable) s.rss_kib[self][1] = soak::rss_kib();
  // The goodbye of the first to leave would take it off the others' lists
  // before they looked.
  s.checked++;
  while (s.checked.load() < kProcs) drain(h), usleep(1000);
  qmb_destroy_handler(h);
  _exit(0);
}

pid_t start(int self, uint32_t incarnation, uint64_t quota) {
  g_shared->ready[self] = 0;
  const pid_t pid = fork();
  if (pid == 0) run_process(self, incarnation, quota);
  while (pid > 0 && g_shared->ready[self].load() == 0) usleep(200);
  return pid;
}

TEST(BusSoak, KilledPeersLoseNothingAccepted) {
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  g_shared = new (mem) Shared{};
  Shared &s = *g_shared;
  const uint64_t target = soak::scaled(200000, 1000000);
  const auto time_limit = std::chrono::seconds(soak::scaled(20, 900));

  // The survivors send their share of the target; the others send until
  // stopped, and are killed and started again meanwhile.
  pid_t pids[kProcs];
  uint32_t incarnations[kProcs] = {};
  for (int i = 0; i < kProcs; ++i) pids[i] = start(i, 0, i < kStable ? target / kProcs : 0);
  std::mt19937 rng(12345);
  uint64_t kills = 0;
  const auto begin = Clock::now();
  while (s.sent_total.load() < target && Clock::now() - begin < time_limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 18000));
    const int victim = kStable + int(rng() % (kProcs - kStable));
    kill(pids[victim], SIGKILL);
    waitpid(pids[victim], nullptr, 0);
    ++kills;
    pids[victim] = start(victim, ++incarnations[victim], 0);
    ASSERT_GT(pids[victim], 0);
  }
  s.stop = 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Let the last advertisements and queued messages arrive, then check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.stop = 2;
  for (int i = 0; i < kProcs; ++i) {
    int status = -1;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i << " status " << status;
  }

  uint64_t accepted = 0, received = 0, bad = 0, lost = 0, refused = 0, missing = 0;
  for (int r = 0; r < kProcs; ++r) {
    bad += s.bad[r];
    refused += s.refused[r];
    for (int src = 0; src < kProcs; ++src) {
      if (r >= kStable) continue;  // what reached a killed process died with it
      accepted += s.accepted[src][r];
      received += s.received[src][r];
      if (s.accepted[src][r] > s.received[src][r]) missing += s.accepted[src][r] - s.received[src][r];
    }
  }
  // Gaps in the numbering a survivor sees are sends that failed at their
  // sender; each must have been reported there.
  for (int r = 0; r < kStable; ++r) lost += s.lost[r];
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(missing, 0u) << "accepted " << accepted << ", received " << received;
  EXPECT_LE(lost, refused);
  for (int i = 0; i < kProcs; ++i) EXPECT_EQ(s.neighbours_ok[i].load(), 1) << "process " << i;
  long growth = 0;
  for (int i = 0; i < kStable; ++i) growth = std::max(growth, s.rss_kib[i][1] - s.rss_kib[i][0]);
  EXPECT_LT(growth, 4096) << "KiB a survivor grew by";

  char line[256];
  snprintf(line, sizeof line, "%llu messages from %d processes in %.1f s (%.0f/s), %llu kills without goodbye",
           static_cast<unsigned long long>(s.sent_total.load()), kProcs, seconds, s.sent_total.load() / seconds,
           static_cast<unsigned long long>(kills));
  soak::figure("bus soak", line);
  snprintf(line, sizeof line, "to survivors: %llu accepted, %llu received intact and in order; %llu sends refused at the sender",
           static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(received),
           static_cast<unsigned long long>(refused));
  soak::figure("bus soak", line);
  snprintf(line, sizeof line, "lost %llu, corrupted %llu, neighbour lists converged %s, survivor memory %+ld KiB",
           static_cast<unsigned long long>(missing), static_cast<unsigned long long>(bad),
           s.neighbours_ok[0] && s.neighbours_ok[1] && s.neighbours_ok[2] && s.neighbours_ok[3] ? "yes" : "no", growth);
  soak::figure("bus soak", line);
  munmap(mem, sizeof(Shared));
}

}  // namespace

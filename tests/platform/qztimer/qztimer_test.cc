// The timer stand-in as the monitor uses it: expiry on the timer's own
// thread, re-armed from inside the expiry function.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qztimer.h"

namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMs = 1000000ull;

// Shared between the test's thread and the timer's, hence the atomics. rearm_until is plain
// because the tests set it before arming the timer.
struct Probe {
  struct qz_timer timer {};
  std::atomic<int> fired{0};
  std::atomic<bool> on_caller_thread{false};
  pthread_t caller = pthread_self();
  int rearm_until = 0;  // re-arm from inside the expiry while fired < this
};

int on_expiry(void *data) {
  auto *p = static_cast<Probe *>(data);
  if (pthread_equal(pthread_self(), p->caller)) p->on_caller_thread = true;
  // n is this expiry's own number. With rearm_until = 3, expiries 1 and 2 arm the next shot and
  // expiry 3 doesn't, so the count stops at 3.
  int n = ++p->fired;
  if (n < p->rearm_until) qz_set_timer(&p->timer, 5 * kMs, 0);
  return 0;
}

bool wait_for(const std::atomic<int> &value, int want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (value.load() < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Reads the value once more, so an expiry that lands just as the limit passes still counts.
  return value.load() >= want;
}

TEST(QzTimer, OneShotFiresOnceOnItsOwnThread) {
  Probe p;
  p.timer.func = on_expiry;
  p.timer.data = &p;
  ASSERT_EQ(qz_create_timer(&p.timer), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.fired.load(), 0) << "a created timer stays disarmed";
  // Taken before arming, so the measured time can't come out shorter than the real delay.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(qz_set_timer(&p.timer, 30 * kMs, 0), 0);
  ASSERT_TRUE(wait_for(p.fired, 1, 2000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Twice the delay, long enough for an unwanted second expiry to show.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(p.fired.load(), 1);
  EXPECT_FALSE(p.on_caller_thread.load());
  qz_delete_timer(&p.timer);
  EXPECT_EQ(p.timer.priv, nullptr);
}

TEST(QzTimer, ExpiryFunctionReArmsItself) {
  Probe p;
  p.timer.func = on_expiry;
  p.timer.data = &p;
  p.rearm_until = 3;
  ASSERT_EQ(qz_create_timer(&p.timer), 0);
  ASSERT_EQ(qz_set_timer(&p.timer, 5 * kMs, 0), 0);
  ASSERT_TRUE(wait_for(p.fired, 3, 2000ms));
  // Several 5 ms periods pass here, so a fourth shot would be counted.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(p.fired.load(), 3);
  qz_delete_timer(&p.timer);
}

TEST(QzTimer, IntervalRepeatsUntilDeleted) {
  Probe p;
  p.timer.func = on_expiry;
  p.timer.data = &p;
  ASSERT_EQ(qz_create_timer(&p.timer), 0);
  ASSERT_EQ(qz_set_timer(&p.timer, 1 * kMs, 5 * kMs), 0);
  ASSERT_TRUE(wait_for(p.fired, 4, 2000ms));
  // The count is read only after the delete returns, so an expiry that runs later breaks the
  // equality below. The Probe is on the stack, so the timer has to be gone before the test ends.
  qz_delete_timer(&p.timer);
  int after = p.fired.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(p.fired.load(), after);
}

TEST(QzTimer, RefusesRecordsItNeverCreated) {
  // Zeroed and never passed to qz_create_timer, so arming it must fail.
  struct qz_timer never {};
  EXPECT_EQ(qz_set_timer(&never, kMs, 0), -1);
  EXPECT_EQ(qz_set_timer(nullptr, kMs, 0), -1);
  EXPECT_EQ(qz_create_timer(nullptr), -1);
  qz_delete_timer(&never);  // harmless
}

}  // namespace

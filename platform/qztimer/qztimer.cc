// Timer library stand-in: one thread per timer sleeps on a condition variable
// against CLOCK_MONOTONIC and calls the expiry function itself, so no signal
// ever interrupts the caller's threads.
#include "qztimer.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

// Allocated by qz_create_timer, reached through the record's priv, and freed by qz_delete_timer
// once the thread has ended.
struct TimerImpl {
  pthread_t thread;
  pthread_mutex_t mutex;  // guards every field below
  pthread_cond_t cond;
  bool armed;
  bool stopping;
  uint64_t due_ns;       // CLOCK_MONOTONIC
  uint64_t interval_ns;  // 0: one-shot
  struct qz_timer *record;
};

uint64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

void *timer_thread(void *arg) {
  auto *t = static_cast<TimerImpl *>(arg);
  pthread_mutex_lock(&t->mutex);
  // Every wake-up and every expiry comes back here, so stopping, armed and due_ns are read afresh
  // under the mutex each time.
  while (!t->stopping) {
    if (!t->armed) {
      pthread_cond_wait(&t->cond, &t->mutex);
      continue;
    }
    uint64_t now = now_ns();
    if (now < t->due_ns) {
      struct timespec until {};
      until.tv_sec = static_cast<time_t>(t->due_ns / kNsPerSec);
      until.tv_nsec = static_cast<long>(t->due_ns % kNsPerSec);
      // The result is ignored: after a timeout, a signal or a spurious wake-up alike, the loop
      // compares the clock with due_ns again.
      pthread_cond_timedwait(&t->cond, &t->mutex, &until);
      continue;
    }
    if (t->interval_ns != 0) {
      // Steps from the previous due time, not from now, so lateness does not add up. Missed
      // periods are made up back to back: due 100, interval 10, woken at 135 gives four calls in a
      // row, then a wait until 140.
      t->due_ns += t->interval_ns;
    } else {
      // Disarmed before the call, so that a qz_set_timer made by the function itself is not undone
      // afterwards.
      t->armed = false;
    }
    qz_timer_func func = t->record->func;
    void *data = t->record->data;
    // The function may re-arm this timer, so it runs without the lock.
    pthread_mutex_unlock(&t->mutex);
    if (func != nullptr) func(data);
    pthread_mutex_lock(&t->mutex);
  }
  pthread_mutex_unlock(&t->mutex);
  return nullptr;
}

}  // namespace

extern "C" int qz_create_timer(struct qz_timer *timer) {
  if (timer == nullptr) return -1;
  auto *t = static_cast<TimerImpl *>(calloc(1, sizeof(TimerImpl)));
  if (t == nullptr) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits measure their deadline on the condition's clock, by default CLOCK_REALTIME; due_ns
  // would mean nothing there.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&t->cond, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&t->mutex, nullptr);
  // Set before the thread starts, since the thread reads func and data through it.
  t->record = timer;
  if (pthread_create(&t->thread, nullptr, timer_thread, t) != 0) {
    pthread_cond_destroy(&t->cond);
    pthread_mutex_destroy(&t->mutex);
    free(t);
    return -1;
  }
  timer->priv = t;
  return 0;
}

extern "C" int qz_set_timer(struct qz_timer *timer, uint64_t expire_ns, uint64_t interval_ns) {
  if (timer == nullptr || timer->priv == nullptr) return -1;
  auto *t = static_cast<TimerImpl *>(timer->priv);
  pthread_mutex_lock(&t->mutex);
  // expire_ns is relative to now; 0 makes the timer due at once rather than disarming it.
  t->due_ns = now_ns() + expire_ns;
  t->interval_ns = interval_ns;
  t->armed = true;
  // Without the signal, a thread sleeping toward an older, later deadline would miss an earlier
  // new one.
  pthread_cond_signal(&t->cond);
  pthread_mutex_unlock(&t->mutex);
  return 0;
}

extern "C" void qz_delete_timer(struct qz_timer *timer) {
  if (timer == nullptr || timer->priv == nullptr) return;
  auto *t = static_cast<TimerImpl *>(timer->priv);
  pthread_mutex_lock(&t->mutex);
  t->stopping = true;
  pthread_cond_signal(&t->cond);
  // Released before the join: the thread needs the mutex to see stopping and leave. The join also
  // waits out an expiry function still running, so the mutex and condition are unused when
  // destroyed.
  pthread_mutex_unlock(&t->mutex);
  pthread_join(t->thread, nullptr);
  pthread_cond_destroy(&t->cond);
  pthread_mutex_destroy(&t->mutex);
  free(t);
  // Makes a second delete do nothing and a later qz_set_timer return -1.
  timer->priv = nullptr;
}

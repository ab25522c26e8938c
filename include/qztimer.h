/* Device timer library: one-shot (optionally repeating) timers whose expiry
 * function runs on a thread of the timer's own, never through a signal. */
#ifndef QZTIMER_H
#define QZTIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*qz_timer_func)(void *data);

/* The caller's timer record: three words. `priv` belongs to the library (set
 * by qz_create_timer, never touched by the caller); `func` is called with
 * `data` on every expiry. The record must stay valid until qz_delete_timer. */
struct qz_timer {
  void *priv;
  qz_timer_func func;
  void *data;
};

/* Creates the timer's thread, disarmed. 0 on success, -1 on failure (null
 * record, no memory, no thread). */
int qz_create_timer(struct qz_timer *timer);

/* Arms (or re-arms) the timer: `func` runs once `expire_ns` nanoseconds from
 * now, then every `interval_ns` nanoseconds when that is not 0. Callable from
 * any thread, also from inside `func`. 0 on success, -1 for a timer that was
 * never created. */
int qz_set_timer(struct qz_timer *timer, uint64_t expire_ns, uint64_t interval_ns);

/* Stops the thread (waiting for a running `func` to return) and frees what
 * qz_create_timer allocated. Must not be called from inside `func`. */
void qz_delete_timer(struct qz_timer *timer);

#ifdef __cplusplus
}
#endif

#endif /* QZTIMER_H */

// The task queue between host threads and the engine's worker: a ring of four
// nodes, at most three tasks outstanding (the running one included).
//
// Locks, in order: g_zva_ctx.mutex -> ring_mutex -> mutex. ring_mutex
// serialises producers and guards tail and the filling of nodes; mutex guards
// head, which only the worker writes.
#ifndef ZVA_ENGINE_TASK_QUEUE_INTERNAL_H
#define ZVA_ENGINE_TASK_QUEUE_INTERNAL_H

#include <stdint.h>

int task_ctx_init(int32_t task_mask);
int task_ctx_deinit(void);
int task_is_empty(void);
// Returns the node number (0-3) given to the task, or -1 when refused.
int task_add(unsigned type, int32_t *result, void *param);
// Blocks until the task of the given node has run.
int task_wait(unsigned id);
// Worker only: runs the oldest queued task.
int task_process_one(void);

// A producer's hold on the queue. task_ctx_deinit waits until every holder
// has let go before it destroys the semaphores and mutexes, so a caller that
// races a teardown is refused or failed with -1, never left waiting on a
// destroyed semaphore. zva_proc_task holds one across add and wait; the plain
// task_add and task_wait take one each.
class TaskQueueUser {
 public:
  TaskQueueUser();
  ~TaskQueueUser();
  TaskQueueUser(const TaskQueueUser &) = delete;
  TaskQueueUser &operator=(const TaskQueueUser &) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

int task_add(const TaskQueueUser &user, unsigned type, int32_t *result, void *param);
int task_wait(const TaskQueueUser &user, unsigned id);

#endif  // ZVA_ENGINE_TASK_QUEUE_INTERNAL_H

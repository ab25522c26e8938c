// The table of task kinds: how each kind checks, runs, prepares and releases.
#ifndef ZVA_ENGINE_TASK_KINDS_INTERNAL_H
#define ZVA_ENGINE_TASK_KINDS_INTERNAL_H

#include <stdint.h>

struct task_kind_ops {
  int (*check)(void *param);    // 0 when the record is acceptable
  int32_t (*proc)(void *param); // the task's status, 0 on success
  int (*start)(void);           // prepares the kind's resources
  void (*stop)(void);           // releases them
};

// Kinds 0 (load), 1 (unload) and 2 (detection); kinds 3-18 have no entry.
constexpr unsigned kTaskKindsWithOps = 3;

// The entry of a kind, or null for a kind without one. The table is mutable
// only so that tests can substitute a kind; the library never changes it.
task_kind_ops *task_kind(unsigned type);

// Operations of the kinds (network tasks and detection).
int task_load_check(void *param);
int32_t task_load_proc(void *param);
int task_unload_check(void *param);
int32_t task_unload_proc(void *param);
int task_network_init(void);
void task_network_deinit(void);
int task_od_check(void *param);
int32_t task_od_proc(void *param);
int task_od_init(void);
void task_od_deinit(void);

#endif  // ZVA_ENGINE_TASK_KINDS_INTERNAL_H

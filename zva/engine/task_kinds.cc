// Task kinds table.
#include "zva/engine/task_kinds_internal.h"

namespace {

// A row's position is its kind number, so rows must not be reordered. Load and unload share start
// and stop functions that do nothing.
task_kind_ops kinds[kTaskKindsWithOps] = {
    {task_load_check, task_load_proc, task_network_init, task_network_deinit},
    {task_unload_check, task_unload_proc, task_network_init, task_network_deinit},
    {task_od_check, task_od_proc, task_od_init, task_od_deinit},
};

}  // namespace

task_kind_ops *task_kind(unsigned type) { return type < kTaskKindsWithOps ? &kinds[type] : nullptr; }

int task_network_init(void) { return 0; }

void task_network_deinit(void) {}

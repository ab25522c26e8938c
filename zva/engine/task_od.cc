// Object-detection task. Detection is not available in this build yet: the
// task refuses with a clear message instead of pretending to work.
#include "zva/engine/task_kinds_internal.h"
#include "zva/zva_log_internal.h"

int task_od_check(void *param) { return param != nullptr ? 0 : -1; }

int32_t task_od_proc(void *) {
  ZVA_ERR("object detection is not supported by this build.");
  return -1;
}

int task_od_init(void) { return 0; }

void task_od_deinit(void) {}

// Network load and unload tasks. Networks are not loadable in this build yet:
// the operations refuse with a clear message instead of pretending to work.
#include "zva/engine/task_kinds_internal.h"
#include "zva/zva_log_internal.h"

int task_load_check(void *param) { return param != nullptr ? 0 : -1; }

int32_t task_load_proc(void *) {
  ZVA_ERR("network load is not supported by this build.");
  return -1;
}

int task_unload_check(void *param) { return param != nullptr ? 0 : -1; }

int32_t task_unload_proc(void *) {
  ZVA_ERR("network unload is not supported by this build.");
  return -1;
}

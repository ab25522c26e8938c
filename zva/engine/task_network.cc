// Network load and unload tasks. The checks run on the caller's thread, the
// process operations on the worker; the caller's net_task stays valid until
// zva_proc_task returns.
#include "zva/engine/task_kinds_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

int check_net_task(const char *name, const void *param) {
  if (param == nullptr) {
    ZVA_LOG_AS(name, 1, ZVA_COLOR_INFO, "invalid param.");
    return -1;
  }
  if (static_cast<const net_task *>(param)->net_id >= NET_ID_NUM) {
    ZVA_LOG_AS(name, 1, ZVA_COLOR_INFO, "invalid network id.");
    return -1;
  }
  return 0;
}

}  // namespace

int task_load_check(void *param) { return check_net_task(__func__, param); }

int task_unload_check(void *param) { return check_net_task(__func__, param); }

int32_t task_load_proc(void *param) {
  if (param == nullptr) {
    ZVA_INFO("invalid param.");
    return -1;
  }
  auto *task = static_cast<net_task *>(param);
  if (network_load(task->net_id) != 0) {
    ZVA_ERR("Load model %d failed.", static_cast<int>(task->net_id));
    return -1;
  }
  img_desc input = {0, 0, 0};
  network_get_input_desc(task->net_id, &input);
  task->input_width = static_cast<uint16_t>(input.width);
  task->input_height = static_cast<uint16_t>(input.height);
  return 0;
}

int32_t task_unload_proc(void *param) {
  if (param == nullptr) {
    ZVA_INFO("invalid param.");
    return -1;
  }
  return network_unload(static_cast<net_task *>(param)->net_id);
}

// Starts the engine, runs tasks through the queue, stops it, with the
// library's diagnostics shown. Tasks that the build cannot run yet come back
// with their failure status, which the demo prints.
#include <stdio.h>

#include "qmb/msg.h"
#include "zva/zva.h"

int main() {
  // msg_debug writes only in a process with a message box; this demo has no
  // bus, so it marks the box present to see the engine's diagnostics.
  static char no_bus_box;
  g_msg_box_handler = reinterpret_cast<qmb_handler *>(&no_bus_box);
  msg_set_debug_level(1);

  if (zva_ctx_init(0x7) != 0) return 1;
  zva_ctx_init(0x7);  // a second init is harmless and says so

  int dummy_record = 0;
  const unsigned kinds[] = {TASK_TYPE_LOAD, TASK_TYPE_OD, 3, TASK_TYPE_NUM};
  for (unsigned kind : kinds) printf("task kind %u -> status %d\n", kind, zva_proc_task(kind, &dummy_record));

  zva_ctx_deinit();
  printf("task after deinit -> status %d\n", zva_proc_task(TASK_TYPE_LOAD, &dummy_record));
  return 0;
}

// Stand-in for the device's main application: reports its start, its pid
// and, every second, that it is alive, as the monitor expects over the bus.
// With /tmp/main_no_restart present it also asks not to be restarted.
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "monitor/monitor_internal.h"  // the report's record and id; no monitor code is linked
#include "qmb/qmb_internal.h"           // the neighbour entries

namespace {

void report(const char *name, int32_t pid) {
  kova_state_msg msg;
  memset(&msg, 0, sizeof msg);
  strncpy(msg.name, name, sizeof msg.name - 1);
  msg.pid = pid;
  msg_send(KOVA_STATE_MSG, &msg, sizeof msg);
}

// Handles what waits for up to ms milliseconds.
void serve(int ms) {
  int fd = msg_get_fd();
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv {ms / 1000, (ms % 1000) * 1000};
  if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) msg_recv_handler(fd);
}

// Whether the monitor has answered our probe. Other peers may answer first;
// a report sent before the monitor's answer would reach nobody.
bool monitor_known() {
  list_head *head = &g_msg_box_handler->neighbors;
  for (list_head *p = head->next; p != head; p = p->next) {
    if (reinterpret_cast<qmb_neighbor *>(p)->id == MSG_MONITOR_ID) return true;
  }
  return false;
}

}  // namespace

int main() {
  prctl(PR_SET_NAME, "main", 0, 0, 0);  // what "pgrep -x main" looks for
  int32_t pid = getpid();
  if (msg_box_init(100000 + static_cast<uint32_t>(pid)) != 0) return 1;
  for (int i = 0; i < 100 && !monitor_known(); ++i) serve(20);
  FILE *log = fopen("/tmp/main.log", "a");
  if (log != nullptr) {
    fprintf(log, "%d\n", pid);
    fclose(log);
  }
  report("KOVA_START", 0);
  report("KOVA_START_DONE", pid);
  if (access("/tmp/main_no_restart", F_OK) == 0) report("KOVA_NO_RESTART", 0);
  for (;;) {
    report("KOVA_MAIN_ALIVE", pid);
    serve(1000);
  }
}

// What the monitor knows about the main application, from its reports, and
// the two periodic checks that turn its silence into events.
#include <string.h>

#include "monitor/monitor_internal.h"

// Message callbacks record what the main application reports, and the periodic checks add one
// period to a silence counter and return an event number once it passes kSilenceLimitUs. main_pid
// gates both checks, so they stay quiet until KOVA_START_DONE brings a positive pid. Callbacks and
// timer share the state through atomics; supervision_reset sets its starting values.
supervision_state g_supervision;

void supervision_reset() {
  supervision_state &s = g_supervision;
  s.main_pid = 0;
  s.kova_start_uptime = -1;
  s.alive_seen = 0;
  s.alive_elapsed_us = 0;
  // With both bits set, the first report of 0 or more, whatever its value, completes the pair and
  // clears the counter.
  s.stream_bits = 3;
  s.stream_check_on = 1;
  s.stream_elapsed_us = 0;
}

int kova_state_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, sizeof(kova_state_msg))) return -1;
  kova_state_msg msg;
  memcpy(&msg, payload, sizeof msg);
  // The name is read only within its 64 bytes.
  char name[sizeof msg.name + 1];
  size_t n = strnlen(msg.name, sizeof msg.name);
  memcpy(name, msg.name, n);
  name[n] = '\0';

  supervision_state &s = g_supervision;
  // The -1 state holds until supervision_reset: later messages are dropped, and both checks see a
  // pid that is not positive.
  if (s.main_pid.load() == -1) {
    monitor_print("Monitor: ignore <%s, %d> because kova_no_restart.\n", name, msg.pid);
    return 0;
  }
  if (strcmp(name, "KOVA_NO_RESTART") == 0) {
    monitor_print("Monitor: receive KOVA_NO_RESTART. (uptime:%ld)\n", g_monitor_os.uptime());
    s.main_pid = -1;
  } else if (strcmp(name, "KOVA_START") == 0) {
    int32_t now = static_cast<int32_t>(g_monitor_os.uptime());
    s.kova_start_uptime = now;
    monitor_print("Monitor: receive KOVA_START. (uptime:%d)\n", now);
  } else if (strcmp(name, "KOVA_START_DONE") == 0) {
    monitor_print("Monitor: receive KOVA_START_DONE. pid:%d\n", msg.pid);
    // A negative pid is no process: taking it would enter the no-restart
    // state (-1) or aim SIGKILL at a process group.
    if (msg.pid > 0) {
      s.main_pid = msg.pid;
      s.kova_start_uptime = -1;
    }
  } else if (strcmp(name, "KOVA_MAIN_ALIVE") == 0) {
    // Only a report from the known pid arms main_alive_check.
    if (msg.pid == s.main_pid.load()) s.alive_seen = 1;
    s.alive_elapsed_us = 0;
  }
  return 0;
}

void start_timeout_check() {
  supervision_state &s = g_supervision;
  int32_t start = s.kova_start_uptime.load();
  // The exchange fails if a new KOVA_START has stored another uptime meanwhile, so that start
  // keeps its full time.
  if (start != -1 && g_monitor_os.uptime() - start > kStartTimeoutSec &&
      s.kova_start_uptime.compare_exchange_strong(start, -1)) {
    monitor_print("main start timeout.\n");
  }
}

int stream_report_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, sizeof(int32_t))) return -1;
  int32_t v;
  memcpy(&v, payload, sizeof v);
  if (v < -1) {
    monitor_print("Monitor: receive invalid msg.\n");
    return -1;
  }
  supervision_state &s = g_supervision;
  if (v == -1) {
    s.stream_check_on = 0;
    s.stream_elapsed_us = 0;
    monitor_print("Monitor: receive msg stop check stream.\n");
    return 0;
  }
  // Only this thread writes the bits; the timer's thread only reads them.
  uint32_t bits = (s.stream_bits.load() | static_cast<uint32_t>(v)) & 3u;
  // From 0, a report of 1 stores 1 and leaves the counter running; a following 2 makes 3, which
  // clears both.
  if (bits == 3) {
    s.stream_bits = 0;
    s.stream_elapsed_us = 0;
  } else {
    s.stream_bits = bits;
  }
  return 0;
}

int32_t stream_check() {
  supervision_state &s = g_supervision;
  uint32_t bits = s.stream_bits.load();
  if (s.main_pid.load() <= 0 || s.stream_check_on.load() == 0) return 0;
  // fetch_add returns the old value, so the period is added again to get the new total.
  uint64_t elapsed = s.stream_elapsed_us.fetch_add(kCheckPeriodUs) + kCheckPeriodUs;
  if (elapsed > kSilenceLimitUs) return (bits & 1u) != 0 ? 107 : 108;
  return 0;
}

int32_t main_alive_check() {
  supervision_state &s = g_supervision;
  if (s.main_pid.load() <= 0 || s.alive_seen.load() == 0) return 0;
  uint64_t elapsed = s.alive_elapsed_us.fetch_add(kCheckPeriodUs) + kCheckPeriodUs;
  return elapsed > kSilenceLimitUs ? 114 : 0;
}

bool main_application_gone() {
  int32_t pid = g_supervision.main_pid.load();
  // Signal 0 only probes whether the process can be signalled.
  return pid > 0 && g_monitor_os.kill(pid, 0) != 0;
}

void supervision_restarted() {
  supervision_state &s = g_supervision;
  s.alive_elapsed_us = 0;
  s.stream_elapsed_us = 0;
  // The alive check then waits for a new report before it counts again.
  s.alive_seen = 0;
}

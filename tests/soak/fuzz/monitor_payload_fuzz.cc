// libFuzzer target: the payloads of every message the monitor takes. The
// first byte picks the message, the rest is its payload, handed to the
// message's callback as the bus would hand it, in an allocation of exactly
// its length; the timer's checks then run over whatever state it left. The
// operating-system table is inert (no command runs, nothing is killed,
// nothing reboots) and the daemon's state goes back to its start values
// after each input, so inputs stay apart. Runs inside the monitor tests'
// sandbox: the ring's System V keys and the /tmp files are its own.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "monitor/monitor_internal.h"

namespace {

int no_command(const char *) { return 0; }
int no_output(const char *, char *, int) { return -1; }
int nothing_to_kill(pid_t, int) {
  errno = ESRCH;
  return -1;
}
int no_reboot(int) { return -1; }
void no_sleep(unsigned) {}
long fixed_clock() { return 1700000000; }
long moving_uptime() {
  static long uptime = 1000;
  return uptime += 7;  // start time-outs come due now and then
}

struct message {
  int (*callback)(const void *payload, int length);
  size_t length;  // the one length it takes
};
constexpr message kMessages[] = {
    {log_record_cb, sizeof(msg_log_record)}, {log_clean_cb, 4},     {kova_state_cb, sizeof(kova_state_msg)},
    {stream_report_cb, 4},                   {module_alive_cb, 8}, {check_register_cb, 20},
    {event_raise_cb, 8},
};

[[noreturn]] void violation(const char *what) {
  fprintf(stderr, "monitor payload fuzz: %s\n", what);
  abort();
}

// The fixed System V keys and /tmp paths are the device's: outside the
// sandbox they would be the machine's.
void require_sandbox() {
  char name[32] = {};
  FILE *comm = fopen("/proc/1/comm", "r");
  if (comm == nullptr || fgets(name, sizeof name, comm) == nullptr || strcmp(name, "device-sandbox\n") != 0) {
    violation("run inside the device sandbox (see run_fuzz.sh)");
  }
  fclose(comm);
}

bool set_up() {
  require_sandbox();
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // every callback talks
  g_monitor_os = {no_command, no_output, nothing_to_kill, no_reboot, no_sleep, fixed_clock, moving_uptime};
  if (ring_init() != 0) violation("the ring cannot be set up (run inside the sandbox)");
  check_list_init();
  module_list_init();
  return true;
}

// The segment as readers rely on it: lines of at most 1023 characters, each
// with its NUL, up to ring_used, and only zeros after.
void check_ring() {
  const log_ring_state &r = g_log_ring;
  if (r.ring_used > r.ring_size) violation("ring_used beyond the ring");
  for (uint32_t at = 0; at < r.ring_used;) {
    size_t n = strnlen(r.ring_base + at, r.ring_used - at);
    if (at + n >= r.ring_used) violation("a stored line without its NUL");
    if (n == 0 || n >= static_cast<size_t>(kRingLineBytes)) violation("a stored line of impossible length");
    at += static_cast<uint32_t>(n) + 1;
  }
  for (uint32_t at = r.ring_used; at < kRingSegmentBytes; ++at) {
    if (r.ring_base[at] != '\0') violation("a byte past the stored lines is not 0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size == 0) return 0;
  const message &m = kMessages[data[0] % (sizeof kMessages / sizeof kMessages[0])];
  std::vector<uint8_t> payload(data + 1, data + size);
  const uint32_t used_before = g_log_ring.ring_used;
  int answer = m.callback(payload.empty() ? nullptr : payload.data(), static_cast<int>(payload.size()));
  if (payload.size() != m.length) {
    if (answer != -1) violation("a payload of the wrong length was taken");
    if (g_log_ring.ring_used != used_before) violation("a refused payload changed the ring");
  }
  start_timeout_check();
  run_periodic_checks();
  check_ring();

  registry_clear();
  check_list_init();
  module_list_init();
  supervision_reset();
  unlink("/tmp/exception_file");  // one line per raise: it would only grow
  return 0;
}

// Log records lost between one sender and the monitor, by push rate: the
// real daemon logic (its select loop, the ring, the echo to /dev/null) in a
// child process, and msg_push_log in this one, paced at each rate for a
// quarter of a second. The counters give the share the bus refused
// (msg_get_lost) and the rate reached, on standard error. Runs in private network, IPC and
// mount namespaces of its own (root) with its own /tmp, so the machine's
// bus, keys and files are never touched.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <benchmark/benchmark.h>

#include "monitor/monitor_internal.h"
#include "qmb/qmb_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBurst = std::chrono::milliseconds(250);
pid_t g_daemon = -1;

bool monitor_known() {
  return qmb_neighbor_trust(g_msg_box_handler, MSG_MONITOR_ID, LOG_RECORD_MSG) == QMB_PEER_TRUSTED;
}

// Given two CPUs or more (taskset -c A,B), the daemon runs on the first and
// the sender on the second, so that neither waits for the other's core.
void pin_to_allowed_cpu(int index) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != index) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// The daemon's logic in a child, its output (the echo of every record) to
// /dev/null as a daemon's would go to a log.
bool start_daemon() {
  fflush(nullptr);
  g_daemon = fork();
  if (g_daemon == 0) {
    pin_to_allowed_cpu(0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setvbuf(stdout, nullptr, _IOFBF, 0);  // as the daemon sets it
    if (monitor_start() != 0) _exit(1);
    monitor_loop();
    _exit(0);
  }
  if (g_daemon < 0 || msg_box_init(7000) != 0) return false;
  pin_to_allowed_cpu(1);
  for (int i = 0; i < 200 && !monitor_known(); ++i) {
    msg_recv_handler(msg_get_fd());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return monitor_known();
}

void BM_LogRecordsLostAtRate(benchmark::State &state) {
  const int64_t rate = state.range(0);  // records per second; 0: as fast as the sender goes
  uint64_t pushed = 0, lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    msg_lost_counts before{}, after{};
    msg_get_lost(&before);
    const auto start = Clock::now();
    uint64_t n = 0;
    for (auto now = start; now - start < kBurst; now = Clock::now()) {
      if (rate > 0 && n >= static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * rate)) continue;
      msg_push_log(3, "bench", static_cast<int>(n), "record %llu of a burst at %lld/s",
                   static_cast<unsigned long long>(n), static_cast<long long>(rate));
      ++n;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    msg_get_lost(&after);
    pushed += n;
    lost += after.log_records - before.log_records;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the daemon drains its queue
    msg_recv_handler(msg_get_fd());
    state.ResumeTiming();
  }
  state.counters["pushed_per_s"] = benchmark::Counter(static_cast<double>(pushed) / seconds);
  state.counters["lost_pct"] = benchmark::Counter(pushed > 0 ? 100.0 * static_cast<double>(lost) / pushed : 0);
}
BENCHMARK(BM_LogRecordsLostAtRate)
    ->ArgName("per_s")
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(300000)
    ->Arg(0)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Never on the machine's own bus, keys or /tmp: without the namespaces
  // nothing runs.
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    perror("log_loss_bench: skipped, private namespaces need root");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (!start_daemon()) {
    fprintf(stderr, "log_loss_bench: the monitor did not start\n");
    return 1;
  }
  // The bus writes a line on standard output for every refused send: the
  // figures go to standard error instead.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kill(g_daemon, SIGKILL);
  waitpid(g_daemon, nullptr, 0);
  return 0;
}

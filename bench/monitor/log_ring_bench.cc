// Log records per second through the monitor's ring path (record in, line
// formatted, echoed, stored under the System V semaphore), beside a bare
// memcpy of the same lines into a 64 KiB buffer. Runs in a private IPC
// namespace of its own (root), so the machine's keys are never touched.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitor/monitor_internal.h"

namespace {

std::vector<msg_log_record> make_records() {
  std::vector<msg_log_record> records(64);
  for (size_t i = 0; i < records.size(); ++i) {
    msg_log_record &r = records[i];
    memset(&r, 0, sizeof r);
    r.level = static_cast<int32_t>(i % 4);
    r.line = static_cast<int32_t>(100 + i);
    r.time = 1700000000 + static_cast<int32_t>(i);
    snprintf(r.function, sizeof r.function, "worker_%zu", i);
    snprintf(r.text, sizeof r.text, "frame %zu processed in %zu us, %zu objects", i * 7, 1000 + i * 13, i % 9);
  }
  return records;
}

// Standard output goes to /dev/null while timing: the echo's cost is its
// formatting, not the terminal.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_MonitorRingPath(benchmark::State &state) {
  std::vector<msg_log_record> records = make_records();
  if (ring_init() != 0) {
    state.SkipWithError("ring_init failed");
    return;
  }
  // Arg 1: the ring is emptied before it is full (no eviction); arg 0: the
  // steady state of a full ring, where every record moves the ring down.
  const bool clean_early = state.range(0) != 0;
  const int32_t clean = 0;
  size_t i = 0;
  {
    // As the daemon's main loop takes them: runs of kReceivesPerWake
    // records, each run echoed with one write and stored under one hold of
    // the semaphore.
    QuietStdout quiet;
    int in_run = 0;
    monitor_output_hold(true);
    ring_batch_begin();
    for (auto _ : state) {
      benchmark::DoNotOptimize(log_record_cb(&records[i], sizeof records[i]));
      i = (i + 1) % records.size();
      if (++in_run == kReceivesPerWake) {
        ring_batch_end();
        monitor_output_hold(false);
        in_run = 0;
        if (clean_early && g_log_ring.ring_used > kRingSegmentBytes - 2 * kRingLineBytes * kReceivesPerWake / 8) {
          log_clean_cb(&clean, 4);
        }
        monitor_output_hold(true);
        ring_batch_begin();
      }
    }
    ring_batch_end();
    monitor_output_hold(false);
  }
  ring_release();
  state.SetItemsProcessed(state.iterations());
}

void BM_MemcpyLines(benchmark::State &state) {
  std::vector<msg_log_record> records = make_records();
  std::vector<std::string> lines;
  for (const msg_log_record &r : records) {
    // Appended, not "<" + std::to_string(...): GCC 12 warns falsely
    // (-Wrestrict) at -O3 on a string inserted in front of a temporary.
    std::string line(1, '<');
    line += std::to_string(r.level);
    line += '>';
    line += std::to_string(r.time);
    line += r.text;
    lines.push_back(std::move(line));
  }
  std::vector<char> buffer(kRingSegmentBytes);
  size_t used = 0, i = 0;
  for (auto _ : state) {
    const std::string &line = lines[i];
    size_t n = line.size() + 1;
    if (used + n > buffer.size() - 1) used = 0;
    memcpy(buffer.data() + used, line.c_str(), n);
    used += n;
    benchmark::DoNotOptimize(buffer.data());
    i = (i + 1) % lines.size();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MonitorRingPath)->Name("RingPath_monitor")->ArgName("clean_early")->Arg(0)->Arg(1);
BENCHMARK(BM_MemcpyLines)->Name("RingPath_memcpy");

}  // namespace

int main(int argc, char **argv) {
  if (unshare(CLONE_NEWIPC) != 0) {
    // Never on the machine's own keys: without the namespace nothing runs.
    perror("log_ring_bench: skipped, a private IPC namespace needs root");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

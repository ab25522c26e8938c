// One zva_proc_task round trip with a task that does nothing, beside the bare
// peer: a mutex + condition-variable hand-off to a second thread and back.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zva/engine/task_kinds_internal.h"
#include "zva/zva.h"

namespace {

int accept_any(void *) { return 0; }
int32_t do_nothing(void *) { return 0; }

void BM_ZvaProcTaskRoundTrip(benchmark::State &state) {
  task_kind_ops saved = *task_kind(TASK_TYPE_LOAD);
  task_kind(TASK_TYPE_LOAD)->check = accept_any;
  task_kind(TASK_TYPE_LOAD)->proc = do_nothing;
  zva_ctx_init(0);
  int record = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zva_proc_task(TASK_TYPE_LOAD, &record));
  zva_ctx_deinit();
  *task_kind(TASK_TYPE_LOAD) = saved;
}
BENCHMARK(BM_ZvaProcTaskRoundTrip)->Name("TaskRoundTrip_zva")->UseRealTime();

// The peer: a request flag and a reply flag under one mutex, each with its
// condition variable, served by one worker thread.
void BM_MutexCondvarHandOff(benchmark::State &state) {
  std::mutex m;
  std::condition_variable request_cv, reply_cv;
  bool request = false, reply = false, quit = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      request_cv.wait(lock, [&] { return request || quit; });
      if (quit) return;
      request = false;
      reply = true;
      reply_cv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    request = true;
    request_cv.notify_one();
    reply_cv.wait(lock, [&] { return reply; });
    reply = false;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    quit = true;
  }
  request_cv.notify_one();
  worker.join();
}
BENCHMARK(BM_MutexCondvarHandOff)->Name("TaskRoundTrip_condvar")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

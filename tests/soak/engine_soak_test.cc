// Engine soak: eight host threads hand the engine load, unload and refused
// tasks while a controller thread injects simulator faults at random and
// stops and restarts the engine. Every caller must get its own correct
// result or -1; after every stop the accelerator must hold nothing; no call
// may hang. Short form by default, ZVA_SOAK=long for the long one.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "soak/soak_report.h"
#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSubmitters = 8;
constexpr int kTaskMask = 0x3;
constexpr auto kHangLimit = std::chrono::seconds(30);

// A network the soak loads: its id and the input size a load must report, or
// 0 x 0 when no load of it can succeed.
struct SoakNet {
  uint32_t id;
  uint16_t width, height;
};
constexpr SoakNet kNets[] = {
    {2, 640, 384},  // YOLOv5
    {3, 320, 192},  // YOLOv5 of another size
    {7, 256, 128},  // raw outputs
    {21, 0, 0},     // model image that is no model
    {0, 0, 0},      // no model file at all
};

// Calls whose failure leaves nothing behind. Releases (free, unmap, stop,
// close, uninit) are not faulted: a platform that refuses to release keeps
// the memory whatever the caller does, so the leak check could not hold.
constexpr const char *kFaultable[] = {
    "hd_common_mem_get_block", "hd_common_mem_mmap", "hd_common_mem_alloc", "hd_common_mem_flush_cache",
    "vendor_ai_cfg_set",       "vendor_ai_init",     "vendor_ai_net_set",   "vendor_ai_net_get",
    "vendor_ai_net_open",      "vendor_ai_net_start", "vendor_ai_net_proc",
};
constexpr size_t kFaultableCount = sizeof kFaultable / sizeof kFaultable[0];

struct Counts {
  std::atomic<uint64_t> tasks{0};
  std::atomic<uint64_t> load_ok{0}, load_failed{0};
  std::atomic<uint64_t> unload_ok{0}, unload_failed{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> wrong{0};
};

long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class EngineSoak : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    write_yolov5(2, 640, 384);
    write_yolov5(3, 320, 192);
    test::SimModel raw;
    raw.input_width = 256;
    raw.input_height = 128;
    raw.layers[0].width = 16;
    raw.layers[0].height = 8;
    root_.write_model(7, raw);
    root_.write_desc(7, test::desc_json(256, 128, "SSD"));
    root_.write_file(root_.model_path(21), std::string(300, '\x5a'));
    root_.write_desc(21, test::desc_json(128, 128, "SSD"));
  }

  void write_yolov5(uint32_t id, int w, int h) {
    root_.write_desc(id, test::desc_json(w, h, "YOLOV5", test::yolo_member("yolov5", 1, 1)));
    test::SimModel model;  // the stride-8 grid, 3 anchors of 6 values
    model.input_width = w;
    model.input_height = h;
    model.layers[0].width = w / 8;
    model.layers[0].height = h / 8;
    model.layers[0].channel = 3 * 6;
    root_.write_model(id, model);
  }

  test::ModelRoot root_;
};

// One submitter's loop; returns when `done` is set.
void submit(unsigned seed, const std::atomic<bool> &done, Counts &counts) {
  std::mt19937 rng(seed);
  bool back_off = false;
  while (!done.load()) {
    // A refused task (three outstanding, engine stopping) is retried a
    // little later, as a host would, so that the queue is kept full rather
    // than the refusal path alone measured.
    if (back_off) std::this_thread::sleep_for(std::chrono::microseconds(20 + rng() % 200));
    back_off = true;
    const SoakNet &net = kNets[rng() % (sizeof kNets / sizeof kNets[0])];
    const unsigned pick = rng() % 20;
    if (pick < 9) {
      net_task task{net.id, 0x1234, 0x4321};
      const int r = zva_proc_task(TASK_TYPE_LOAD, &task);
      if (r == 0 && net.width != 0 && task.input_width == net.width && task.input_height == net.height) {
        counts.load_ok++;
        back_off = false;
      } else if (r == -1 && task.input_width == 0x1234 && task.input_height == 0x4321) {
        counts.load_failed++;
      } else {
        fprintf(stderr, "load %u: %d, %ux%u\n", net.id, r, task.input_width, task.input_height);
        counts.wrong++;
      }
    } else if (pick < 18) {
      net_task task{net.id, 0x1234, 0x4321};
      const int r = zva_proc_task(TASK_TYPE_UNLOAD, &task);
      if (r != 0 && r != -1) {
        fprintf(stderr, "unload %u: %d\n", net.id, r);
        counts.wrong++;
      }
      (r == 0 ? counts.unload_ok : counts.unload_failed)++;
      back_off = r != 0;
    } else {
      // Out of range: a network id above the table, or a kind with no
      // operations. Both must be refused before anything runs.
      net_task task{static_cast<uint32_t>(NET_ID_NUM + rng() % 1000), 0, 0};
      const unsigned kind = pick == 18 ? 0u : static_cast<unsigned>(3 + rng() % (TASK_TYPE_NUM - 3));
      if (zva_proc_task(kind, &task) != -1 || task.input_width != 0) {
        fprintf(stderr, "refused kind %u: accepted\n", kind);
        counts.wrong++;
      }
      counts.refused++;
    }
    counts.tasks++;
  }
}

// What the accelerator still holds while the engine is stopped; "" if nothing.
std::string held_after_stop() {
  const accel_sim_stats s = test::sim_stats();
  if (s.live_blocks == 0 && s.live_allocs == 0 && s.mapped == 0 && s.open_slots == 0 && s.inited == 0) return "";
  return "blocks " + std::to_string(s.live_blocks) + ", allocs " + std::to_string(s.live_allocs) + ", mapped " +
         std::to_string(s.mapped) + ", slots " + std::to_string(s.open_slots) + ", inited " +
         std::to_string(s.inited);
}

TEST_F(EngineSoak, TasksFaultsAndRestartsLoseNothing) {
  const uint64_t target = soak::scaled(20000, 100000);
  const auto time_limit = std::chrono::seconds(soak::scaled(20, 1200));
  const char *seed_text = getenv("ZVA_SOAK_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(strtoul(seed_text, nullptr, 0))
                                             : static_cast<unsigned>(Clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  // ZVA_SOAK_LOG=N shows the library's messages of level N and above.
  const char *log_level = getenv("ZVA_SOAK_LOG");
  std::unique_ptr<test::DebugLogOn> log;
  if (log_level != nullptr) log = std::make_unique<test::DebugLogOn>(static_cast<unsigned>(atoi(log_level)));

  Counts counts;
  std::atomic<bool> done{false};
  std::atomic<bool> finished{false};
  std::mutex finished_mutex;
  std::condition_variable finished_cv;
  const long rss_start = rss_kib();

  // No call may block for long: without progress for kHangLimit the run is
  // a hang, and it stops here with what it knows instead of at the CTest
  // time-out with nothing.
  std::thread watchdog([&] {
    uint64_t last = counts.tasks.load();
    auto last_change = Clock::now();
    std::unique_lock<std::mutex> lock(finished_mutex);
    while (!finished_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished.load(); })) {
      const uint64_t now = counts.tasks.load();
      if (now != last) {
        last = now;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > kHangLimit) {
        fprintf(stderr, "engine soak: no task returned for %lld s (seed %u, %llu tasks); hang\n",
                static_cast<long long>(kHangLimit.count()), seed, static_cast<unsigned long long>(now));
        abort();
      }
    }
  });

  EXPECT_EQ(zva_ctx_init(kTaskMask), 0);
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i) submitters.emplace_back(submit, seed + 1 + i, std::cref(done), std::ref(counts));

  // Faults armed and not yet judged: a fault armed for the nth call fired
  // when that many calls of the function have been made since.
  struct Pending {
    unsigned base, nth;
    bool armed = false;
  };
  Pending pending[kFaultableCount];
  uint64_t armed = 0, fired = 0, cycles = 0;
  std::vector<std::string> leaks;
  auto judge_faults = [&] {
    for (size_t f = 0; f < kFaultableCount; ++f) {
      if (pending[f].armed && accel_sim_calls_of(kFaultable[f]) - pending[f].base >= pending[f].nth) {
        fired++;
        pending[f].armed = false;
      }
    }
  };
  auto clear_calls = [&] {  // keeps the simulator's call record small
    judge_faults();
    accel_sim_clear_calls();
    for (size_t f = 0; f < kFaultableCount; ++f) pending[f].base = 0;
  };

  const auto start = Clock::now();
  for (unsigned step = 1; counts.tasks.load() < target && Clock::now() - start < time_limit; ++step) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 1800));
    const unsigned action = rng() % 100;
    if (action < 60) {
      const size_t f = rng() % kFaultableCount;
      if (pending[f].armed) judge_faults();
      pending[f] = Pending{accel_sim_calls_of(kFaultable[f]), 1 + static_cast<unsigned>(rng() % 8), true};
      accel_sim_fail_call(kFaultable[f], pending[f].nth, -1);
      armed++;
    } else if (action < 64) {
      EXPECT_EQ(zva_ctx_deinit(), 0);
      const std::string held = held_after_stop();
      if (!held.empty()) leaks.push_back("after stop " + std::to_string(cycles) + ": " + held);
      // The pool blocks of a stopped engine are gone, so a restart starts clean.
      EXPECT_EQ(zva_ctx_init(kTaskMask), 0);
      cycles++;
    }
    if (step % 256 == 0) clear_calls();
  }
  done.store(true);
  for (std::thread &t : submitters) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(zva_ctx_deinit(), 0);
  judge_faults();
  for (size_t f = 0; f < kFaultableCount; ++f) accel_sim_fail_call(kFaultable[f], 0, 0);
  const std::string held = held_after_stop();
  if (!held.empty()) leaks.push_back("at the end: " + held);
  {
    std::lock_guard<std::mutex> lock(finished_mutex);
    finished.store(true);
  }
  finished_cv.notify_one();
  watchdog.join();

  EXPECT_EQ(counts.wrong.load(), 0u);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  // A run that never succeeded would prove nothing.
  EXPECT_GT(counts.load_ok.load(), 0u);
  EXPECT_GT(counts.load_failed.load(), 0u);

  const uint64_t tasks = counts.tasks.load();
  char line[256];
  snprintf(line, sizeof line, "%llu tasks from %d threads in %.1f s (%.0f/s), seed %u",
           static_cast<unsigned long long>(tasks), kSubmitters, seconds, tasks / seconds, seed);
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "load %llu ok / %llu -1, unload %llu ok / %llu -1, out of range %llu all refused",
           static_cast<unsigned long long>(counts.load_ok.load()),
           static_cast<unsigned long long>(counts.load_failed.load()),
           static_cast<unsigned long long>(counts.unload_ok.load()),
           static_cast<unsigned long long>(counts.unload_failed.load()),
           static_cast<unsigned long long>(counts.refused.load()));
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "faults armed %llu, fired %llu, stop/start cycles %llu",
           static_cast<unsigned long long>(armed), static_cast<unsigned long long>(fired),
           static_cast<unsigned long long>(cycles));
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "wrong answers %llu, accelerator leaks %zu, hangs 0, resident memory %+ld KiB",
           static_cast<unsigned long long>(counts.wrong.load()), leaks.size(), rss_kib() - rss_start);
  soak::figure("engine soak", line);
}

}  // namespace

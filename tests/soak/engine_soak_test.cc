// Engine soak: eight host threads hand the engine detection, load, unload and
// refused tasks while a controller thread injects simulator faults at random
// and stops and restarts the engine. Detection tasks come with random frame
// geometry, regions of interest and lens settings. Every caller must get its
// own correct result or -1; after every stop the accelerator must hold
// nothing; no call may hang. Short form by default, ZVA_SOAK=long for the
// long one.
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "soak/soak_report.h"
#include "support/log_capture.h"
#include "zva/od/od_networks.h"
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
    {2, 512, 288},  // YOLOv5, three layers
    {3, 320, 192},  // YOLOv6
    {7, 256, 128},  // YOLOv3, three layers
    {21, 0, 0},     // model image that is no model
    {0, 0, 0},      // no model file at all
};
constexpr int32_t kNetTypes[] = {NET_TYPE_YOLOV5, NET_TYPE_YOLOV6, NET_TYPE_YOLOV3};
constexpr size_t kDetectors = 3;  // the first three of kNets
constexpr size_t kVariants = 48;  // detection tasks, each with its reference result
constexpr uint16_t kMaxObjs = 8;

// Calls whose failure leaves nothing behind. Releases (free, unmap, stop,
// close, uninit) are not faulted: a platform that refuses to release keeps
// the memory whatever the caller does, so the leak check could not hold.
constexpr const char *kFaultable[] = {
    "hd_common_mem_get_block", "hd_common_mem_mmap", "hd_common_mem_alloc", "hd_common_mem_flush_cache",
    "vendor_ai_cfg_set",       "vendor_ai_init",     "vendor_ai_net_set",   "vendor_ai_net_get",
    "vendor_ai_net_open",      "vendor_ai_net_start", "vendor_ai_net_proc",
};
constexpr size_t kFaultableCount = sizeof kFaultable / sizeof kFaultable[0];

// One detection task of the soak: its frame and settings, and the objects a
// run of it alone on an idle engine gave.
struct Variant {
  size_t net;  // index into kNets
  test::Frame frame;
  test::Rect rect;
  bool roi = false, lens = false, skip_lens = false;
  bbox roi_box{};
  camera_matrix camera{};
  dist_coeffs dist{};
  uint16_t cap = 1;
  std::vector<od_obj> expected;

  od_task task(od_obj *objs) const {
    od_task t = test::od_task_on(frame, objs, cap, kNets[net].id);
    if (roi) {
      t.roi = roi_box;
      t.roi_scale = roi_box.x2 - roi_box.x1;
    }
    t.undistort = lens ? 1 : 0;
    t.skip_undistort = skip_lens ? 1 : 0;
    t.camera_matrix = &camera;
    t.dist_coeffs = &dist;
    return t;
  }
};

// A frame of random size (or the network input's) with one bright rectangle
// of at least a quarter of each side, a region holding it or none, and lens
// settings of two kinds or none.
Variant make_variant(std::mt19937 &rng) {
  const size_t net = rng() % kDetectors;
  const SoakNet &n = kNets[net];
  const bool same = rng() % 3 == 0;
  const uint32_t w = same ? n.width : 24 + rng() % 617, h = same ? n.height : 24 + rng() % 617;
  const uint32_t rw = w / 4 + rng() % (w / 3), rh = h / 4 + rng() % (h / 3);
  const uint32_t x = rng() % (w - rw), y = rng() % (h - rh);
  const test::Rect rect{x, y, x + rw, y + rh};
  const uint32_t stride = w + (rng() % 4 == 0 ? rng() % 32 : 0);
  Variant v{net, test::Frame(w, h, {rect}, stride), rect, false, false, false, {}, {}, {}, 1, {}};
  // The task wants room for an even stride and height, also when they are odd.
  v.frame.bytes.resize(size_t{stride + (stride & 1)} * (h + (h & 1)) * 3 / 2, 128);
  if (rng() % 3 == 0) {
    // A square region (in fractions) around the rectangle, inside the image.
    const float fx1 = float(rect.x1) / w, fy1 = float(rect.y1) / h;
    const float fx2 = float(rect.x2) / w, fy2 = float(rect.y2) / h;
    const float side = std::max(fx2 - fx1, fy2 - fy1) + 0.1f;
    if (side <= 1.0f) {
      const float rx = std::clamp((fx1 + fx2 - side) / 2, 0.0f, 1.0f - side);
      const float ry = std::clamp((fy1 + fy2 - side) / 2, 0.0f, 1.0f - side);
      v.roi = true;
      v.roi_box = bbox{rx, ry, rx + side, ry + side};
    }
  }
  const unsigned lens = rng() % 4;
  v.lens = lens != 0;
  v.skip_lens = lens == 3;
  const double f = lens == 1 ? 400.0 : 300.0;
  v.camera = camera_matrix{{f, 0, n.width / 2.0, 0, f, n.height / 2.0, 0, 0, 1}};
  v.dist = dist_coeffs{{lens == 1 ? -0.3 : -0.1, 0.05, 0, 0}};
  v.cap = static_cast<uint16_t>(1 + rng() % kMaxObjs);
  return v;
}

bool same_objects(const std::vector<od_obj> &a, const od_obj *b, uint16_t count) {
  if (a.size() != count) return false;
  for (uint16_t i = 0; i < count; ++i) {
    if (memcmp(&a[i].box, &b[i].box, sizeof(bbox)) != 0 || a[i].score != b[i].score ||
        a[i].class_id != b[i].class_id || a[i].valid != b[i].valid)
      return false;
  }
  return true;
}

struct Counts {
  std::atomic<uint64_t> tasks{0};
  std::atomic<uint64_t> od_ok{0}, od_failed{0};
  std::atomic<uint64_t> load_ok{0}, load_failed{0};
  std::atomic<uint64_t> unload_ok{0}, unload_failed{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> wrong{0};
};

// Aborts the run when the progress count stops moving for kHangLimit.
class Watchdog {
 public:
  Watchdog(std::function<uint64_t()> progress, unsigned seed)
      : thread_([this, progress = std::move(progress), seed] { watch(progress, seed); }) {}
  ~Watchdog() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch(const std::function<uint64_t()> &progress, unsigned seed) {
    uint64_t last = progress();
    auto last_change = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; })) {
      const uint64_t now = progress();
      if (now != last) {
        last = now;
        last_change = Clock::now();
      } else if (Clock::now() - last_change > kHangLimit) {
        fprintf(stderr, "engine soak: no task returned for %lld s (seed %u, %llu tasks); hang\n",
                static_cast<long long>(kHangLimit.count()), seed, static_cast<unsigned long long>(now));
        abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

class EngineSoak : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    for (size_t i = 0; i < kDetectors; ++i) {
      test::OdNetwork net;
      net.net_id = kNets[i].id;
      net.type = kNetTypes[i];
      net.width = kNets[i].width;
      net.height = kNets[i].height;
      net.three_layers = net.type != NET_TYPE_YOLOV6;
      net.class_map = {{test::detector_class(net.type), 3}};
      test::write_od_network(root_, net);
    }
    root_.write_file(root_.model_path(21), std::string(300, '\x5a'));
    root_.write_desc(21, test::desc_json(128, 128, "SSD"));
  }

  test::ModelRoot root_;
};

// One submitter's loop; returns when `done` is set.
void submit(unsigned seed, const std::vector<Variant> &variants, const std::atomic<bool> &done, Counts &counts) {
  std::mt19937 rng(seed);
  bool back_off = false;
  unsigned refusals = 0;  // in a row
  while (!done.load()) {
    // After a -1 (three tasks outstanding, engine stopped) the next task
    // waits a little longer each time, as a host would, so that the queue is
    // kept full rather than the refusal path alone measured.
    refusals = back_off ? std::min(refusals + 1, 6u) : 0;
    if (refusals != 0) std::this_thread::sleep_for(std::chrono::microseconds((25u << refusals) + rng() % 50));
    back_off = true;
    const SoakNet &net = kNets[rng() % (sizeof kNets / sizeof kNets[0])];
    const unsigned pick = rng() % 20;
    if (pick < 10) {
      const Variant &v = variants[rng() % variants.size()];
      od_obj objs[kMaxObjs + 1];
      memset(objs, 0xA5, sizeof objs);
      od_task task = v.task(objs);
      const int r = zva_proc_task(TASK_TYPE_OD, &task);
      if (r == 0 && same_objects(v.expected, objs, task.obj_num)) {
        counts.od_ok++;
        back_off = false;
      } else if (r == -1 && task.obj_num == v.cap) {
        counts.od_failed++;
      } else {
        fprintf(stderr, "detection on %u (%ux%u stride %u, roi %d, lens %d/%d, cap %u): %d, %u objects, %zu expected\n",
                kNets[v.net].id, v.frame.width, v.frame.height, v.frame.stride, v.roi, v.lens, v.skip_lens, v.cap, r,
                task.obj_num, v.expected.size());
        for (uint16_t i = 0; r == 0 && i < task.obj_num; ++i)
          fprintf(stderr, "  got %g %g %g %g score %g class %d\n", objs[i].box.x1, objs[i].box.y1, objs[i].box.x2,
                  objs[i].box.y2, objs[i].score, objs[i].class_id);
        for (const od_obj &o : v.expected)
          fprintf(stderr, "  expected %g %g %g %g score %g class %d\n", o.box.x1, o.box.y1, o.box.x2, o.box.y2, o.score,
                  o.class_id);
        counts.wrong++;
      }
      // Nothing beyond the capacity is written, whatever the outcome.
      const auto *past = reinterpret_cast<const uint8_t *>(&objs[v.cap]);
      for (size_t i = 0; i < (kMaxObjs + 1 - v.cap) * sizeof(od_obj); ++i) {
        if (past[i] != 0xA5) {
          fprintf(stderr, "detection on %u wrote past its %u objects\n", kNets[v.net].id, v.cap);
          counts.wrong++;
          break;
        }
      }
    } else if (pick < 14) {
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
  const long rss_start = soak::rss_kib();

  // No call may block for long: without progress for kHangLimit the run is
  // a hang, and it stops here with what it knows instead of at the CTest
  // time-out with nothing.
  Watchdog watchdog([&] { return counts.tasks.load(); }, seed);

  // Each detection variant run alone on an idle engine gives the result that
  // every later run of it must repeat exactly.
  EXPECT_EQ(zva_ctx_init(kTaskMask), 0);
  for (size_t i = 0; i < kDetectors; ++i) ASSERT_EQ(test::load_network(kNets[i].id), 0);
  std::vector<Variant> variants;
  for (size_t i = 0; i < kVariants; ++i) {
    Variant v = make_variant(rng);
    od_obj objs[kMaxObjs];
    od_task task = v.task(objs);
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &task), 0) << "variant " << i;
    v.expected.assign(objs, objs + task.obj_num);
    const SoakNet &n = kNets[v.net];
    const bool corrected = v.lens && !v.skip_lens && v.frame.width == n.width && v.frame.height == n.height;
    if (!corrected) {  // lens correction moves the rectangle
      const bbox want{float(v.rect.x1) / v.frame.width, float(v.rect.y1) / v.frame.height,
                      float(v.rect.x2) / v.frame.width, float(v.rect.y2) / v.frame.height};
      ASSERT_FALSE(v.expected.empty()) << "variant " << i << " found nothing";
      EXPECT_GT(get_iou(&want, &v.expected[0].box), 0.5f) << "variant " << i;
    }
    variants.push_back(std::move(v));
  }
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i)
    submitters.emplace_back(submit, seed + 1 + i, std::cref(variants), std::cref(done), std::ref(counts));

  // Faults armed and not yet judged: a fault armed for the nth call fired
  // when that many calls of the function have been made since.
  struct Pending {
    unsigned base, nth;
    bool armed = false;
  };
  Pending pending[kFaultableCount];
  uint64_t armed = 0, fired = 0, cycles = 0, failed_starts = 0;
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
      EXPECT_EQ(zva_ctx_init(kTaskMask), 0);
      cycles++;
      // A fault in the start-up calls leaves the engine stopped; a host
      // would try again, and each try uses up the faults that hit it.
      for (int tries = 0; tries < 20 && std::atomic_ref<uint8_t>(g_zva_ctx.state).load() != THREAD_RUNNING; ++tries) {
        failed_starts++;
        EXPECT_EQ(zva_ctx_deinit(), 0);
        EXPECT_EQ(zva_ctx_init(kTaskMask), 0);
      }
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
  watchdog.stop();

  EXPECT_EQ(counts.wrong.load(), 0u);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  // A run that never succeeded would prove nothing.
  EXPECT_GT(counts.load_ok.load(), 0u);
  EXPECT_GT(counts.od_ok.load(), 0u);
  EXPECT_GT(counts.load_failed.load(), 0u);

  const uint64_t tasks = counts.tasks.load();
  char line[256];
  snprintf(line, sizeof line, "%llu tasks from %d threads in %.1f s (%.0f/s), seed %u",
           static_cast<unsigned long long>(tasks), kSubmitters, seconds, tasks / seconds, seed);
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "detection %llu exact / %llu -1 over %zu frames (random size, region, lens)",
           static_cast<unsigned long long>(counts.od_ok.load()),
           static_cast<unsigned long long>(counts.od_failed.load()), variants.size());
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "load %llu ok / %llu -1, unload %llu ok / %llu -1, out of range %llu all refused",
           static_cast<unsigned long long>(counts.load_ok.load()),
           static_cast<unsigned long long>(counts.load_failed.load()),
           static_cast<unsigned long long>(counts.unload_ok.load()),
           static_cast<unsigned long long>(counts.unload_failed.load()),
           static_cast<unsigned long long>(counts.refused.load()));
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "faults armed %llu, fired %llu, stop/start cycles %llu (%llu starts failed by a fault)",
           static_cast<unsigned long long>(armed), static_cast<unsigned long long>(fired),
           static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(failed_starts));
  soak::figure("engine soak", line);
  snprintf(line, sizeof line, "wrong answers %llu, accelerator leaks %zu, hangs 0, resident memory %+ld KiB",
           static_cast<unsigned long long>(counts.wrong.load()), leaks.size(), soak::rss_kib() - rss_start);
  soak::figure("engine soak", line);
}

}  // namespace

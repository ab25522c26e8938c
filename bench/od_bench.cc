// One detection task (a 1920 x 1080 frame, a 512 x 288 YOLOv5 network with a
// 3-class head and constant outputs, so that the time is the library's and
// not the simulator's detector) beside its parts run alone on the same data:
// the resize into the staging buffer, the conversion of the output layers to
// floats, and the decode. BM_OdTask / BM_OdPartsInSequence is the overhead of
// the task path (queue hand-off, checks, class mapping, the accelerator's own
// run); BM_OdNetworkRun is the simulator's share of it.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>

#include <vector>

#include "accel_sim.h"
#include "hd_common_mem.h"
#include "vendor_ai.h"
#include "zva/engine/task_kinds_internal.h"
#include "zva/network/network_internal.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

namespace {

int accept_any(void *) { return 0; }
int32_t do_nothing(void *) { return 0; }

constexpr uint32_t kFrameW = 1920, kFrameH = 1080;

// The engine with network 2 loaded, a frame and the buffers of the parts.
class OdBench {
 public:
  OdBench() : frame_(kFrameW, kFrameH, {{192, 108, 576, 432}, {1152, 216, 1440, 540}}) {
    accel_sim_reset();
    zva_ctx_init(0);
    test::OdNetwork net;
    net.constant = true;
    net.three_layers = true;
    net.classes = 3;
    test::write_od_network(root_, net);
    ok_ = test::load_network(2) == 0;
    if (!ok_) return;
    hw_ = hw_network_entry(2);
    // The unload kind stands in for an empty task: the queue hand-off alone.
    saved_unload_ = *task_kind(TASK_TYPE_UNLOAD);
    task_kind(TASK_TYPE_UNLOAD)->check = accept_any;
    task_kind(TASK_TYPE_UNLOAD)->proc = do_nothing;
    desc_ = network_get_desc(2);
    // Accelerator memory, like the staging buffer the task resizes into.
    ok_ = hd_common_mem_alloc("od_bench_staging", &staging_pa_, &staging_, kStagingBytes, 0) == 0;
    result_.resize(OD_OUTPUT_SIZE);
  }
  ~OdBench() {
    zva_ctx_deinit();
    if (hw_ != nullptr) *task_kind(TASK_TYPE_UNLOAD) = saved_unload_;
  }

  bool ok() const { return ok_; }

  int task() {
    od_task t = test::od_task_on(frame_, objs_, 10);
    return zva_proc_task(TASK_TYPE_OD, &t);
  }

  int resize() {
    const img_buf src = {frame_.bytes.data(), kFrameW, kFrameW, kFrameH};
    img_buf dst = {static_cast<uint8_t *>(staging_), 512, 512, 288};
    const int rc = img_resize_bl(&src, &dst);
    zva_flush_cache(staging_, kStagingBytes);
    return rc;
  }

  int convert() {
    for (int32_t i = 0; i < hw_->outlayer_num; ++i) {
      const ai_buf &layer = hw_->layer_buffer[i];
      void *va = reinterpret_cast<void *>(uintptr_t(layer.va));
      hd_common_mem_flush_cache(va, layer.size);
      vendor_ai_cpu_util_fixed2float(va, layer.fmt, hw_->conf_loc_layer_float[i],
                                     layer.width * layer.height * layer.channel * layer.batch, 1.0f);
    }
    return 0;
  }

  int decode() {
    memset(hw_->net_spec, 0, NET_SPEC_BYTES);
    zva_buffer out = {};
    out.va = result_.data();
    out.size = OD_OUTPUT_SIZE;
    auto *param = static_cast<YOLO_DESC_PARAM *>(desc_->spec_desc);
    return post_proc_yolov5(param->desc, hw_->conf_loc_layer_float, static_cast<yolo_box *>(hw_->net_spec), &out,
                            float(desc_->input_height), float(desc_->input_width));
  }

  int network_run() { return vendor_ai_net_proc(hw_->proc_id); }

  int empty_task() {
    int record = 0;
    return zva_proc_task(TASK_TYPE_UNLOAD, &record);
  }

 private:
  test::ModelRoot root_;
  test::Frame frame_;
  bool ok_ = false;
  hw_network *hw_ = nullptr;
  net_desc *desc_ = nullptr;
  static constexpr uint32_t kStagingBytes = 512 * 288 * 3 / 2;
  void *staging_ = nullptr;
  uint32_t staging_pa_ = 0;
  std::vector<uint8_t> result_;
  od_obj objs_[10] = {};
  task_kind_ops saved_unload_ = {};
};

OdBench &bench() {
  static OdBench b;
  return b;
}

template <int (OdBench::*Step)()>
void run(benchmark::State &state) {
  OdBench &b = bench();
  if (!b.ok()) {
    state.SkipWithError("the detection network could not be set up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((b.*Step)());
}

int parts_in_sequence(OdBench &b) { return b.resize() + b.convert() + b.decode(); }

void BM_OdTask(benchmark::State &state) { run<&OdBench::task>(state); }
void BM_OdResize(benchmark::State &state) { run<&OdBench::resize>(state); }
void BM_OdOutputConversion(benchmark::State &state) { run<&OdBench::convert>(state); }
void BM_OdDecode(benchmark::State &state) { run<&OdBench::decode>(state); }
void BM_OdNetworkRun(benchmark::State &state) { run<&OdBench::network_run>(state); }
void BM_OdPartsInSequence(benchmark::State &state) {
  OdBench &b = bench();
  if (!b.ok()) {
    state.SkipWithError("the detection network could not be set up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parts_in_sequence(b));
}

// The task, its parts (with the simulator's run of the network) and an empty
// task (the queue hand-off) alternately in each iteration, so that all three
// see the same load of a shared machine. Counters: mean microseconds, the
// task against its parts, and against its parts plus the hand-off.
void BM_OdTaskBesideParts(benchmark::State &state) {
  OdBench &b = bench();
  if (!b.ok()) {
    state.SkipWithError("the detection network could not be set up");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration task{}, parts{}, handoff{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(b.task());
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(parts_in_sequence(b) + b.network_run());
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(b.empty_task());
    const auto t3 = clock::now();
    task += t1 - t0;
    parts += t2 - t1;
    handoff += t3 - t2;
  }
  const double n = double(state.iterations());
  auto us = [n](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["task_us"] = us(task);
  state.counters["parts_us"] = us(parts);
  state.counters["handoff_us"] = us(handoff);
  state.counters["task_per_parts"] = us(task) / us(parts);
  state.counters["task_per_parts_handoff"] = us(task) / (us(parts) + us(handoff));
}

BENCHMARK(BM_OdTaskBesideParts)->UseRealTime();
BENCHMARK(BM_OdTask)->Name("OdTask_zva")->UseRealTime();
BENCHMARK(BM_OdPartsInSequence)->Name("OdTask_parts")->UseRealTime();
BENCHMARK(BM_OdResize)->UseRealTime();
BENCHMARK(BM_OdOutputConversion)->UseRealTime();
BENCHMARK(BM_OdDecode)->UseRealTime();
BENCHMARK(BM_OdNetworkRun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

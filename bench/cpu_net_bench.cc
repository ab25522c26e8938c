// A detection task over a CPU network of a real network's cost (YOLOv5
// heads for 80 classes at 512 x 512 over a backbone of 3x3 convolutions)
// beside OpenCV's own forward of the same network on the same input, and
// the library's resize of the 1920 x 1080 frame alone. Every iteration runs
// the task and then the bare forward, so both see the same load of the
// machine. Counters, in ms per frame:
//   task      the whole detection task
//   sim       the simulator's share: its NV12-to-tensor conversion, the
//             forward and the fixed-point stores (what an accelerator does)
//   library   task - sim: queue hand-off, resize, staging, conversion of the
//             outputs, decode and class mapping
//   forward   OpenCV's forward alone
//   share     library / forward (the aim: at most 0.10)
//   allocs    malloc and calloc calls of the library per frame (the aim: 0;
//             OpenCV inside the simulator is not counted)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "accel_sim.h"
#include "make_network/cpu_network.h"
#include "support/fail_alloc.h"
#include "zva/network/net_fixture.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

namespace {

constexpr uint32_t kFrameW = 1920, kFrameH = 1080;
constexpr int kNetSize = 512, kClasses = 80;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class CpuNetBench {
 public:
  CpuNetBench() : frame_(kFrameW, kFrameH, {{192, 108, 576, 432}, {1152, 216, 1440, 540}}) {
    char templ[] = "/tmp/zva-cpu-net-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    onnx_ = dir_ + "/net.onnx";
    const std::string cmd = std::string(TEST_PYTHON) + " " + MAKE_TEST_NETWORKS + " yolov5-sized " + dir_ + "/net " +
                            std::to_string(kNetSize) + " " + std::to_string(kNetSize) + " " +
                            std::to_string(kClasses);
    if (system(cmd.c_str()) != 0) return;
    tools::CpuNetwork net;
    net.onnx = onnx_;
    std::string error;
    if (!tools::write_cpu_network(root_.model_path(2), net, &error)) {
      fprintf(stderr, "cpu_net_bench: %s\n", error.c_str());
      return;
    }
    accel_sim_reset();
    zva_ctx_init(0);
    ok_ = test::load_network(2) == 0;
    cv_net_ = cv::dnn::readNetFromONNX(onnx_);
    const int shape[] = {1, 3, kNetSize, kNetSize};
    blob_.create(4, shape, CV_32F);
    cv::randu(blob_, 0.0f, 1.0f);
    objs_.resize(50);
  }
  ~CpuNetBench() {
    zva_ctx_deinit();
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ok() const { return ok_; }

  int task() {
    od_task t = test::od_task_on(frame_, objs_.data(), uint16_t(objs_.size()), 2);
    return zva_proc_task(TASK_TYPE_OD, &t);
  }
  void forward() {
    cv_net_.setInput(blob_);
    cv_net_.forward(outs_, cv_net_.getUnconnectedOutLayersNames());
  }
  int resize() {
    img_desc src{kFrameW, kFrameW, kFrameH}, dst{kNetSize, kNetSize, kNetSize};
    resized_.resize(size_t(kNetSize) * kNetSize * 3 / 2);
    return zva_img_resize_bl(frame_.bytes.data(), &src, resized_.data(), &dst);
  }

 private:
  test::ModelRoot root_;
  test::Frame frame_;
  std::string dir_, onnx_;
  bool ok_ = false;
  cv::dnn::Net cv_net_;
  cv::Mat blob_;
  std::vector<cv::Mat> outs_;
  std::vector<od_obj> objs_;
  std::vector<uint8_t> resized_;
};

CpuNetBench &bench() {
  static CpuNetBench b;
  return b;
}

void BM_CpuNetTaskBesideForward(benchmark::State &state) {
  CpuNetBench &b = bench();
  if (!b.ok()) {
    state.SkipWithError("the network did not load");
    return;
  }
  b.task();  // the first run sets up OpenCV's buffers
  b.forward();
  double task = 0, sim = 0, forward = 0;
  int allocs = 0;
  for (auto _ : state) {
    accel_sim_stats before, after;
    accel_sim_get_stats(&before);
    auto t = std::chrono::steady_clock::now();
    {
      test::FailAlloc count;  // the library is linked statically, the simulator is not
      if (b.task() != 0) state.SkipWithError("the task failed");
      allocs += count.calls();
    }
    const double one_task = ms_since(t);
    accel_sim_get_stats(&after);
    t = std::chrono::steady_clock::now();
    b.forward();
    const double one_forward = ms_since(t);
    state.SetIterationTime((one_task + one_forward) / 1000);
    task += one_task;
    forward += one_forward;
    sim += double(after.proc_ns - before.proc_ns) / 1e6;
  }
  const double n = double(state.iterations());
  state.counters["task"] = task / n;
  state.counters["sim"] = sim / n;
  state.counters["library"] = (task - sim) / n;
  state.counters["forward"] = forward / n;
  state.counters["share"] = (task - sim) / forward;
  state.counters["allocs"] = allocs / n;
}
BENCHMARK(BM_CpuNetTaskBesideForward)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same two as cases of their own, for the ratio of ours to the peer:
// the whole task beside OpenCV's forward plus our resize of the frame.
void BM_CpuNetFrame(benchmark::State &state) {
  CpuNetBench &b = bench();
  if (!b.ok()) {
    state.SkipWithError("the network did not load");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(b.task());
}
BENCHMARK(BM_CpuNetFrame)->Name("CpuNetFrame_zva")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ForwardPlusResize(benchmark::State &state) {
  CpuNetBench &b = bench();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.resize());
    b.forward();
  }
}
BENCHMARK(BM_ForwardPlusResize)->Name("CpuNetFrame_opencv")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LibraryResizeAlone(benchmark::State &state) {
  CpuNetBench &b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.resize());
}
BENCHMARK(BM_LibraryResizeAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

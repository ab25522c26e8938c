// Decoding and output conversion beside their memory-bound peers, in one run:
//  - post_proc_yolov5 on a 640 x 640, 80-class, 3-layer output beside a bare
//    pass over the same floats that only finds each cell's best class score;
//  - int8tofloat_neon / int16tofloat_neon beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "vendor_ai.h"
#include "zva/zva.h"

namespace {

constexpr int kSide = 640, kClasses = 80, kPer = kClasses + 5;

// Mostly background (objectness below the threshold), a few dozen objects.
struct Yolov5Output {
  Yolov5Output() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int l = 0; l < 3; ++l) {
      const int cells = (kSide >> (3 + l)) * (kSide >> (3 + l));
      layers[l].resize(size_t(3) * cells * kPer);
      for (size_t i = 0; i < layers[l].size(); ++i) layers[l][i] = (i % kPer == 4) ? 0.3f * u(rng) : u(rng);
      for (int k = 0; k < 20; ++k) layers[l][(rng() % (3 * cells)) * kPer + 4] = 0.9f;
      ptrs[l] = layers[l].data();
    }
  }
  std::vector<float> layers[3];
  float *ptrs[3];
};

Yolov5Output &output() {
  static Yolov5Output o;
  return o;
}

void BM_PostProcYolov5(benchmark::State &state) {
  Yolov5Output &o = output();
  YOLO_DESC desc = {3, kClasses, 0.45f, 0.5f};
  std::vector<yolo_box> boxes(YOLO_BOX_MAX);
  det_result entries[DET_RESULT_MAX];
  zva_buffer out{entries, 0, 0, DET_RESULT_BYTES, 0};
  for (auto _ : state) {
    post_proc_yolov5(&desc, o.ptrs, boxes.data(), &out, float(kSide), float(kSide));
    benchmark::DoNotOptimize(out.size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(o.layers[0].size() + o.layers[1].size() + o.layers[2].size()) * 4);
}
BENCHMARK(BM_PostProcYolov5);

// The floor: one pass that reads every cell and keeps its best class score.
void BM_MaxClassScorePass(benchmark::State &state) {
  Yolov5Output &o = output();
  for (auto _ : state) {
    float sum = 0;
    for (const auto &layer : o.layers) {
      for (size_t c = 0; c < layer.size(); c += kPer) {
        float best = -1.0f;
        for (int k = 0; k < kClasses; ++k) best = best < layer[c + 5 + k] ? layer[c + 5 + k] : best;
        sum += best;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(o.layers[0].size() + o.layers[1].size() + o.layers[2].size()) * 4);
}
BENCHMARK(BM_MaxClassScorePass);

constexpr uint32_t kElements = 3 * 80 * 80 * kPer;  // the largest layer

template <typename T>
void BM_ToFloat(benchmark::State &state) {
  std::vector<T> src(kElements, T(3));
  std::vector<float> dst(kElements);
  for (auto _ : state) {
    if constexpr (sizeof(T) == 1) int8tofloat_neon(src.data(), dst.data(), 4, kElements, 1.0f);
    else int16tofloat_neon(src.data(), dst.data(), 8, kElements, 1.0f);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * int64_t(sizeof(T)));
}
BENCHMARK(BM_ToFloat<int8_t>)->Name("BM_Int8ToFloat");
BENCHMARK(BM_ToFloat<int16_t>)->Name("BM_Int16ToFloat");

template <typename T>
void BM_Memcpy(benchmark::State &state) {
  std::vector<T> src(kElements, T(3)), dst(kElements);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kElements * sizeof(T));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * int64_t(sizeof(T)));
}
BENCHMARK(BM_Memcpy<int8_t>)->Name("BM_MemcpyInt8Bytes");
BENCHMARK(BM_Memcpy<int16_t>)->Name("BM_MemcpyInt16Bytes");

}  // namespace

BENCHMARK_MAIN();

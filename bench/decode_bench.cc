// Decoding and output conversion beside their memory-bound peers, in one run
// (<case>_<who>; tools/bench.sh prints ours over each other):
//  - post_proc_yolov5 on a 640 x 640, 80-class, 3-layer output beside the
//    floor: one pass that reads every float of the output once with the
//    widest vectors;
//  - post_proc_yolov5 on a 512 x 288, 3-class head whose every cell is a
//    candidate (the 500-candidate cap, crowded boxes: the suppression's worst
//    case) beside the same head with no candidate, and beside its floor;
//  - int8tofloat_neon / int16tofloat_neon beside memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/support/read_floor.h"
#include "vendor_ai.h"
#include "zva/zva.h"

namespace {

// A YOLOv5 output of three layers of (h / stride) x (w / stride) cells.
struct Yolov5Output {
  Yolov5Output(int h, int w, int classes) : h(h), w(w), classes(classes) {
    for (int l = 0; l < 3; ++l) {
      layers[l].resize(size_t(3) * (h >> (3 + l)) * (w >> (3 + l)) * (classes + 5));
      ptrs[l] = layers[l].data();
    }
  }
  size_t bytes() const { return (layers[0].size() + layers[1].size() + layers[2].size()) * sizeof(float); }
  int h, w, classes;
  std::vector<float> layers[3];
  float *ptrs[3];
};

// Mostly background (objectness below the threshold), a few dozen objects.
Yolov5Output &sparse_640() {
  static Yolov5Output o = [] {
    Yolov5Output o(640, 640, 80);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const size_t per = 85;
    for (auto &layer : o.layers) {
      for (size_t i = 0; i < layer.size(); ++i) layer[i] = (i % per == 4) ? 0.3f * u(rng) : u(rng);
      for (int k = 0; k < 20; ++k) layer[(rng() % (layer.size() / per)) * per + 4] = 0.9f;
    }
    return o;
  }();
  return o;
}

// Every cell above the threshold (objectness 0.9, a class score of at least
// 0.8) or none (objectness 0.1), boxes of the anchors' size around their
// cells, so that neighbours overlap.
Yolov5Output &head_512x288(bool candidates) {
  auto make = [](float objectness) {
    Yolov5Output o(288, 512, 3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto &layer : o.layers)
      for (size_t c = 0; c < layer.size(); c += 8) {
        float *p = &layer[c];
        p[0] = u(rng), p[1] = u(rng), p[2] = 0.4f + 0.4f * u(rng), p[3] = 0.4f + 0.4f * u(rng);
        p[4] = objectness;
        for (int k = 0; k < 3; ++k) p[5 + k] = 0.5f * u(rng);
        p[5 + rng() % 3] = 0.8f + 0.2f * u(rng);
      }
    return o;
  };
  static Yolov5Output full = make(0.9f), empty = make(0.1f);
  return candidates ? full : empty;
}

void decode(benchmark::State &state, Yolov5Output &o, float nms) {
  YOLO_DESC desc = {3, o.classes, nms, 0.5f};
  std::vector<yolo_box> boxes(YOLO_BOX_MAX);
  det_result entries[DET_RESULT_MAX];
  zva_buffer out{entries, 0, 0, DET_RESULT_BYTES, 0};
  for (auto _ : state) {
    post_proc_yolov5(&desc, o.ptrs, boxes.data(), &out, float(o.h), float(o.w));
    benchmark::DoNotOptimize(out.size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(o.bytes()));
}

void read_floor(benchmark::State &state, Yolov5Output &o) {
  for (auto _ : state) {
    float best = -1.0f;
    for (const auto &layer : o.layers) best = std::max(best, bench::max_of_floats(layer.data(), layer.size()));
    benchmark::DoNotOptimize(best);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(o.bytes()));
}

void Yolov5Decode640x640_zva(benchmark::State &state) { decode(state, sparse_640(), 0.45f); }
void Yolov5Decode640x640_floor(benchmark::State &state) { read_floor(state, sparse_640()); }
void Yolov5Head512x288_zva(benchmark::State &state) { decode(state, head_512x288(true), 0.45f); }
void Yolov5Head512x288_nocandidates(benchmark::State &state) { decode(state, head_512x288(false), 0.45f); }
void Yolov5Head512x288_floor(benchmark::State &state) { read_floor(state, head_512x288(true)); }
BENCHMARK(Yolov5Decode640x640_zva);
BENCHMARK(Yolov5Decode640x640_floor);
BENCHMARK(Yolov5Head512x288_zva);
BENCHMARK(Yolov5Head512x288_nocandidates);
BENCHMARK(Yolov5Head512x288_floor);

constexpr uint32_t kElements = 3 * 80 * 80 * 85;  // the largest layer of the 640 x 640 output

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
BENCHMARK(BM_ToFloat<int8_t>)->Name("Int8ToFloat_zva");
BENCHMARK(BM_ToFloat<int16_t>)->Name("Int16ToFloat_zva");

template <typename T>
void BM_Memcpy(benchmark::State &state) {
  std::vector<T> src(kElements, T(3)), dst(kElements);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kElements * sizeof(T));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kElements * int64_t(sizeof(T)));
}
BENCHMARK(BM_Memcpy<int8_t>)->Name("Int8ToFloat_memcpy");
BENCHMARK(BM_Memcpy<int16_t>)->Name("Int16ToFloat_memcpy");

}  // namespace

BENCHMARK_MAIN();

// Image operations beside the libraries a user would otherwise pick, on the
// same inputs, single-threaded: libyuv NV12Scale and OpenCV cv::resize for
// the resizes, cv::remap (CV_16SC2 map, nearest) for the undistortion, and
// our scalar references for scale. Benchmarks of one case share a prefix
// (<case>_<who>); tools/bench.sh prints each ratio of ours to the others.
#include <benchmark/benchmark.h>
#include <libyuv/cpu_id.h>
#include <libyuv/scale.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/support/vector_target.h"
#include "zva/image/image_internal.h"
#include "zva/zva.h"

namespace bench {

void narrow_libyuv() {
  if (!narrow_target()) return;
  libyuv::MaskCpuFlags(~(libyuv::kCpuHasAVX | libyuv::kCpuHasAVX2 | libyuv::kCpuHasFMA3 | libyuv::kCpuHasF16C |
                         libyuv::kCpuHasGFNI | libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL |
                         libyuv::kCpuHasAVX512VNNI | libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 |
                         libyuv::kCpuHasAVX512VBITALG | libyuv::kCpuHasAVX512VPOPCNTDQ));
}

}  // namespace bench

namespace {

// Runs our scalar references while it lives.
struct ScalarKernels {
  ScalarKernels() { image_set_vector_enabled(false); }
  ~ScalarKernels() { image_set_vector_enabled(true); }
};

// A YUV420 semi-planar frame with stride = width and even sizes, so every
// library sees the same two planes.
struct Frame {
  Frame(int w, int h) : w(w), h(h), bytes(size_t(w) * h * 3 / 2) {
    std::mt19937 rng(uint32_t(w * h));
    // Smooth content with noise, like a camera frame.
    for (int y = 0; y < h * 3 / 2; ++y)
      for (int x = 0; x < w; ++x) bytes[size_t(y) * w + x] = uint8_t((x + 2 * y) / 3 + rng() % 16);
  }
  uint8_t *y() { return bytes.data(); }
  uint8_t *uv() { return bytes.data() + size_t(w) * h; }
  img_buf img() { return {bytes.data(), uint32_t(w), uint32_t(w), uint32_t(h)}; }
  cv::Mat y_mat() { return cv::Mat(h, w, CV_8UC1, y()); }
  cv::Mat uv_mat() { return cv::Mat(h / 2, w / 2, CV_8UC2, uv()); }
  int w, h;
  std::vector<uint8_t> bytes;
};

void set_bytes(benchmark::State &state, const Frame &src, const Frame &dst) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size() + dst.bytes.size()));
}

void zva_bilinear(benchmark::State &state, int sw, int sh, int dw, int dh) {
  Frame src(sw, sh), dst(dw, dh);
  img_buf s = src.img(), d = dst.img();
  for (auto _ : state) {
    benchmark::DoNotOptimize(img_resize_bl(&s, &d));
    benchmark::ClobberMemory();
  }
  set_bytes(state, src, dst);
}

void scalar_bilinear(benchmark::State &state, int sw, int sh, int dw, int dh) {
  ScalarKernels scalar;
  zva_bilinear(state, sw, sh, dw, dh);
}

void libyuv_scale(benchmark::State &state, int sw, int sh, int dw, int dh, libyuv::FilterMode filter) {
  bench::narrow_libyuv();
  Frame src(sw, sh), dst(dw, dh);
  for (auto _ : state) {
    benchmark::DoNotOptimize(libyuv::NV12Scale(src.y(), sw, src.uv(), sw, sw, sh, dst.y(), dw, dst.uv(), dw, dw, dh,
                                               filter));
    benchmark::ClobberMemory();
  }
  set_bytes(state, src, dst);
}

void opencv_resize(benchmark::State &state, int sw, int sh, int dw, int dh, int interpolation) {
  cv::setNumThreads(1);
  Frame src(sw, sh), dst(dw, dh);
  cv::Mat sy = src.y_mat(), suv = src.uv_mat(), dy = dst.y_mat(), duv = dst.uv_mat();
  for (auto _ : state) {
    cv::resize(sy, dy, dy.size(), 0, 0, interpolation);
    cv::resize(suv, duv, duv.size(), 0, 0, interpolation);
    benchmark::ClobberMemory();
  }
  set_bytes(state, src, dst);
}

void zva_nearest(benchmark::State &state, int sw, int sh, int dw, int dh) {
  Frame src(sw, sh), dst(dw, dh);
  img_buf s = src.img(), d = dst.img();
  for (auto _ : state) {
    benchmark::DoNotOptimize(img_resize_nn(&s, &d));
    benchmark::ClobberMemory();
  }
  set_bytes(state, src, dst);
}

void scalar_nearest(benchmark::State &state, int sw, int sh, int dw, int dh) {
  ScalarKernels scalar;
  zva_nearest(state, sw, sh, dw, dh);
}

// The 512 x 288 network input of a wide-angle camera: barrel distortion,
// focal length 300 pixels, principal point at the centre.
struct Lens {
  Lens() : map(size_t(kW) * kH) {
    const camera_matrix cam{{300, 0, kW / 2.0, 0, 300, kH / 2.0, 0, 0, 1}};
    const dist_coeffs dist{{-0.3, 0.1, 0, 0}};
    calc_mapping_table(0, &cam, &dist, map.data(), kW, kH);
  }
  static constexpr int kW = 512, kH = 288;
  std::vector<undistort_map> map;
};

void Undistort512x288_zva(benchmark::State &state) {
  Lens lens;
  Frame src(Lens::kW, Lens::kH), dst(Lens::kW, Lens::kH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(undistort_img(src.y(), dst.y(), lens.map.data(), Lens::kW, Lens::kH));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * Lens::kW * Lens::kH * 2);
}

void Undistort512x288_scalar(benchmark::State &state) {
  ScalarKernels scalar;
  Undistort512x288_zva(state);
}

void Undistort512x288_opencv(benchmark::State &state) {
  cv::setNumThreads(1);
  Lens lens;
  Frame src(Lens::kW, Lens::kH), dst(Lens::kW, Lens::kH);
  // The same table: (u, v) int16 pairs are exactly a CV_16SC2 map.
  cv::Mat map(Lens::kH, Lens::kW, CV_16SC2, lens.map.data());
  cv::Mat sy = src.y_mat(), dy = dst.y_mat();
  for (auto _ : state) {
    // Transparent border: entries outside the image leave the byte, as ours do.
    cv::remap(sy, dy, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_TRANSPARENT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * Lens::kW * Lens::kH * 2);
}

// Ours, the peers, then our scalar reference, case by case.
#define BILINEAR_CASE(name, sw, sh, dw, dh)                                                              \
  BENCHMARK_CAPTURE(zva_bilinear, name##_zva, sw, sh, dw, dh);                                            \
  BENCHMARK_CAPTURE(libyuv_scale, name##_libyuv, sw, sh, dw, dh, libyuv::kFilterBilinear);                \
  BENCHMARK_CAPTURE(opencv_resize, name##_opencv, sw, sh, dw, dh, cv::INTER_LINEAR);                      \
  BENCHMARK_CAPTURE(scalar_bilinear, name##_scalar, sw, sh, dw, dh)
#define NEAREST_CASE(name, sw, sh, dw, dh)                                                               \
  BENCHMARK_CAPTURE(zva_nearest, name##_zva, sw, sh, dw, dh);                                             \
  BENCHMARK_CAPTURE(libyuv_scale, name##_libyuv, sw, sh, dw, dh, libyuv::kFilterNone);                    \
  BENCHMARK_CAPTURE(opencv_resize, name##_opencv, sw, sh, dw, dh, cv::INTER_NEAREST);                     \
  BENCHMARK_CAPTURE(scalar_nearest, name##_scalar, sw, sh, dw, dh)
BILINEAR_CASE(Bilinear1080pTo512x288, 1920, 1080, 512, 288);
BILINEAR_CASE(Bilinear256x144To512x288, 256, 144, 512, 288);
NEAREST_CASE(Nearest1080pTo512x288, 1920, 1080, 512, 288);
NEAREST_CASE(Nearest256x144To512x288, 256, 144, 512, 288);
BENCHMARK(Undistort512x288_zva);
BENCHMARK(Undistort512x288_opencv);
BENCHMARK(Undistort512x288_scalar);

}  // namespace

BENCHMARK_MAIN();

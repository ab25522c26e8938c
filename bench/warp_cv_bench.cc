// The YUV420 affine warp of a 1920 x 1080 frame (a 20-degree turn) beside
// OpenCV's cv::warpAffine (INTER_LINEAR, WARP_INVERSE_MAP, constant border,
// one thread) on the same planes; the scalar per-pixel reference for scale.
#include <math.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zva/image/warp_internal.h"
#include "zva/zva.h"

namespace {

constexpr uint32_t kFrameW = 1920, kFrameH = 1080;

struct Yuv {
  uint32_t w, h;
  std::vector<uint8_t> bytes;
  Yuv(uint32_t width, uint32_t height) : w(width), h(height), bytes(static_cast<size_t>(width) * height * 3 / 2) {}
  img_buf buf() { return {bytes.data(), w, w, h}; }
  uint8_t *uv() { return bytes.data() + static_cast<size_t>(w) * h; }
};

// A frame with smooth structure and noise, like a camera picture.
Yuv &frame() {
  static Yuv f = [] {
    Yuv y(kFrameW, kFrameH);
    std::mt19937 rng(1);
    for (uint32_t r = 0; r < kFrameH * 3 / 2; ++r)
      for (uint32_t c = 0; c < kFrameW; ++c)
        y.bytes[static_cast<size_t>(r) * kFrameW + c] = static_cast<uint8_t>((r * 3 + c * 5) / 7 + rng() % 16);
    return y;
  }();
  return f;
}

// Output pixel -> frame position: a turn by 20 degrees with `scale` frame
// pixels per output pixel, the output centred on the frame centre.
std::array<float, 6> turn_matrix(uint32_t out, float scale) {
  const float t = 20.0f * 3.14159265f / 180.0f, c = scale * cosf(t), s = scale * sinf(t);
  const float h = 0.5f * static_cast<float>(out);
  return {c, -s, 960.0f - (c * h - s * h), s, c, 540.0f - (s * h + c * h)};
}

void BM_ZvaWarpYuv420(benchmark::State &state) {
  const uint32_t out = static_cast<uint32_t>(state.range(0));
  const auto m = turn_matrix(out, static_cast<float>(state.range(1)) / 100.0f);
  Yuv dst(out, out);
  img_buf s = frame().buf(), d = dst.buf();
  for (auto _ : state) {
    benchmark::DoNotOptimize(warpaffine_bilinear_yuv420sp(&s, &d, m.data(), 0, 0x808000));
    benchmark::ClobberMemory();
  }
}

void BM_OpenCvWarpAffineYuv420(benchmark::State &state) {
  cv::setNumThreads(1);
  const uint32_t out = static_cast<uint32_t>(state.range(0));
  const auto m = turn_matrix(out, static_cast<float>(state.range(1)) / 100.0f);
  Yuv dst(out, out);
  Yuv &src = frame();
  const cv::Mat sy(kFrameH, kFrameW, CV_8UC1, src.bytes.data(), kFrameW);
  const cv::Mat suv(kFrameH / 2, kFrameW / 2, CV_8UC2, src.uv(), kFrameW);
  cv::Mat dy(out, out, CV_8UC1, dst.bytes.data(), out);
  cv::Mat duv(out / 2, out / 2, CV_8UC2, dst.uv(), out);
  const cv::Mat my = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
  const cv::Mat muv = (cv::Mat_<float>(2, 3) << m[0], m[1], 0.5f * m[2], m[3], m[4], 0.5f * m[5]);
  for (auto _ : state) {
    cv::warpAffine(sy, dy, my, dy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    cv::warpAffine(suv, duv, muv, duv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar(128, 128));
    benchmark::ClobberMemory();
  }
}

void BM_ZvaWarpYuv420Reference(benchmark::State &state) {
  const uint32_t out = static_cast<uint32_t>(state.range(0));
  const auto m = turn_matrix(out, static_cast<float>(state.range(1)) / 100.0f);
  const float muv[6] = {m[0], m[1], 0.5f * m[2], m[3], m[4], 0.5f * m[5]};
  Yuv dst(out, out);
  Yuv &src = frame();
  const int32_t o = static_cast<int32_t>(out);
  for (auto _ : state) {
    zva::warp::warpaffine_bilinear_c1_ref(src.bytes.data(), kFrameW, kFrameH, kFrameW, dst.bytes.data(), o, o, o,
                                          m.data(), 0, 0, nullptr);
    zva::warp::warpaffine_bilinear_c2_ref(src.uv(), kFrameW / 2, kFrameH / 2, kFrameW, dst.uv(), o / 2, o / 2, o,
                                          muv, 0, 0x8080, nullptr);
    benchmark::ClobberMemory();
  }
}

// {output size, frame pixels per output pixel x 100}: a 112 x 112 face cut
// from about 224 pixels, a 512 x 512 view of about 768 pixels.
#define WARP_CASES Args({112, 200})->Args({512, 150})
BENCHMARK(BM_ZvaWarpYuv420)->Name("Warp1080p_zva")->WARP_CASES;
BENCHMARK(BM_OpenCvWarpAffineYuv420)->Name("Warp1080p_opencv")->WARP_CASES;
BENCHMARK(BM_ZvaWarpYuv420Reference)->Name("Warp1080p_scalar")->WARP_CASES;

}  // namespace

BENCHMARK_MAIN();

// The quality assessment's kernels beside OpenCV in one run: the edge filter
// beside cv::filter2D (16-bit output, replicated border) followed by cv::abs,
// and the luma-only resize beside cv::resize (bilinear). OpenCV runs on one
// thread, like our kernels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zva/zva.h"

namespace {

// Both filter benchmarks use these weights. They sum to zero (4 * 1 + 4 * 4 - 20), so a flat area
// gives 0, and no response exceeds 20 * 255 = 5100 in magnitude, which fits OpenCV's 16-bit
// output.
const int32_t kLaplacian[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};

// The fixed seed gives the same pixels for the same n, so both sides of a comparison work on
// identical input.
std::vector<uint8_t> random_image(size_t n) {
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(byte(gen));
  return v;
}

void BM_ZvaFilterCalFast(benchmark::State &state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> src = random_image(size_t{w} * h);
  std::vector<int32_t> dst(size_t{w} * h);
  for (auto _ : state) {
    zva_filter_cal_fast(dst.data(), w, h, src.data(), kLaplacian);
    // Keeps the compiler from dropping the stores to a result that nothing reads.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Items are pixels, so the rates at 40 x 40 and 640 x 480 can be compared.
  state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_CvFilter2DAbs(benchmark::State &state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<uint8_t> pixels = random_image(size_t(w) * h);
  // src borrows the memory of pixels, which must outlive it. The outputs already have their final
  // size and type, so the timed loop reuses them instead of allocating.
  cv::Mat src(h, w, CV_8UC1, pixels.data()), response(h, w, CV_16SC1), magnitude(h, w, CV_16SC1);
  cv::Mat kernel(3, 3, CV_32F);
  for (int i = 0; i < 9; ++i) kernel.at<float>(i / 3, i % 3) = static_cast<float>(kLaplacian[i]);
  for (auto _ : state) {
    cv::filter2D(src, response, CV_16S, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    // cv::abs returns an unevaluated expression; the assignment does the work, so it must stay
    // inside the loop.
    magnitude = cv::abs(response);
    benchmark::DoNotOptimize(magnitude.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_ImgResizeBlOnlyY(benchmark::State &state) {
  // One byte per pixel: the buffers hold a luma plane and no chroma.
  std::vector<uint8_t> src = random_image(200 * 200), dst(40 * 40);
  img_buf s{src.data(), 200, 200, 200}, d{dst.data(), 40, 40, 40};
  for (auto _ : state) {
    img_resize_bl_only_y(&s, &d);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_CvResizeLinear(benchmark::State &state) {
  cv::setNumThreads(1);
  std::vector<uint8_t> pixels = random_image(200 * 200);
  cv::Mat src(200, 200, CV_8UC1, pixels.data()), dst(40, 40, CV_8UC1);
  for (auto _ : state) {
    // With both scale factors 0, OpenCV derives them from the sizes: 200 / 40 = 5 each way.
    cv::resize(src, dst, cv::Size(40, 40), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
}

// Args are width, then height, as range(0) and range(1) read them.
BENCHMARK(BM_ZvaFilterCalFast)->Name("FilterCalFast_zva")->Args({40, 40})->Args({640, 480});
BENCHMARK(BM_CvFilter2DAbs)->Name("FilterCalFast_opencv")->Args({40, 40})->Args({640, 480});
BENCHMARK(BM_ImgResizeBlOnlyY)->Name("ResizeBlOnlyY200To40_zva");
BENCHMARK(BM_CvResizeLinear)->Name("ResizeBlOnlyY200To40_opencv");

}  // namespace

BENCHMARK_MAIN();

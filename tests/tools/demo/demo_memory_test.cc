// A long run of the demo application on the simulator: its resident memory
// once the first frames are done is its resident memory near the end.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

#ifdef ZVA_SOAK_LONG_BUILD
constexpr int kFrames = 100000;
#else
constexpr int kFrames = 5000;
#endif
constexpr int kWarmupFrames = 1000;
// Noise of the allocator and the C library's buffers; a log of the calls
// alone would grow by several MB over the frames between the two readings.
constexpr long kMaxGrowthKb = 512;

TEST(DemoMemory, ResidentMemoryStaysFlatOverALongRun) {
#ifdef ZVA_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine: resident memory is its own";
#endif
  const std::string work = std::string(OUT_DIR) + "/demo_memory_" + std::to_string(getpid());
  const tools_test::ToolRun run =
      tools_test::run_tool(RSS_OVER_RUN, {BUILD_DIR, work, std::to_string(kFrames), std::to_string(kWarmupFrames)});
  const std::string out = run.out + run.err;
  ASSERT_EQ(run.exit_code, 0) << out;
  long warm = 0, late = 0;
  const size_t at = out.rfind("rss ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + at, "rss %ld %ld", &warm, &late), 2) << out;
  printf("resident after %d frames: %ld kB, after %d: %ld kB\n", kWarmupFrames, warm, kFrames - 200, late);
  EXPECT_LE(late - warm, kMaxGrowthKb) << out;
  system(("rm -rf '" + work + "'").c_str());
}

}  // namespace

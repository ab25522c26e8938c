// Scratch allocations that fail: the primitive writes nothing and returns
// -1; a YUV420 resize whose chroma allocation fails keeps its resized luma.
// malloc is interposed here, so this executable is built without sanitizers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "zva/zva.h"

extern "C" void *__libc_malloc(size_t size);

namespace {

// Counts down to the call that fails; 0 means no failure is armed.
std::atomic<int> g_fail_call{0};

// Fails the nth allocation (1 = the next one) until it goes out of scope.
struct FailAllocation {
  explicit FailAllocation(int nth) { g_fail_call = nth; }
  ~FailAllocation() { g_fail_call = 0; }
};

}  // namespace

extern "C" void *malloc(size_t size) {
  int n = g_fail_call.load();
  while (n > 0 && !g_fail_call.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) return nullptr;
  return __libc_malloc(size);
}

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AllocationFailure, PrimitivesWriteNothing) {
  Bytes src(64 * 3, 9), dst(32 * 3, 0xEE);
  {
    FailAllocation fail(1);
    EXPECT_EQ(resize_bilinear_c1(src.data(), 8, 8, 8, dst.data(), 4, 4, 4), -1);
  }
  {
    FailAllocation fail(1);
    EXPECT_EQ(resize_bilinear_c4(src.data(), 4, 4, 16, dst.data(), 2, 3, 8), -1);
  }
  EXPECT_EQ(dst, Bytes(dst.size(), 0xEE));
  EXPECT_EQ(resize_bilinear_c1(src.data(), 8, 8, 8, dst.data(), 4, 4, 4), 0);
}

TEST(AllocationFailure, ChromaFailureKeepsTheResizedLuma) {
  const uint32_t sw = 8, sh = 8, dw = 4, dh = 4;
  Bytes src(sw * sh * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
  Bytes want(dw * dh * 3 / 2, 0xEE), dst(want.size(), 0xEE);
  ASSERT_EQ(resize_bilinear_c1(src.data(), sw, sh, sw, want.data(), dw, dh, dw), 0);
  img_buf s{src.data(), sw, sw, sh}, d{dst.data(), dw, dw, dh};
  {
    FailAllocation fail(2);  // the luma plane's scratch succeeds, the chroma one fails
    EXPECT_EQ(img_resize_bl(&s, &d), -1);
  }
  EXPECT_EQ(dst, want);

  const Bytes untouched(dst.size(), 0xEE);
  dst = untouched;
  {
    FailAllocation fail(1);
    EXPECT_EQ(img_resize_bl(&s, &d), -1);
  }
  EXPECT_EQ(dst, untouched);
  {
    FailAllocation fail(1);
    EXPECT_EQ(img_resize_nn(&s, &d), -1);
  }
  EXPECT_EQ(dst, untouched);
}

}  // namespace

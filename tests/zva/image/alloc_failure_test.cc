// Scratch allocations that fail: the primitive writes nothing and returns
// -1; a YUV420 resize whose chroma allocation fails keeps its resized luma.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "support/fail_alloc.h"
#include "zva/zva.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AllocationFailure, PrimitivesWriteNothing) {
  Bytes src(64 * 3, 9), dst(32 * 3, 0xEE);
  {
    test::FailAlloc fail(1);
    EXPECT_EQ(resize_bilinear_c1(src.data(), 8, 8, 8, dst.data(), 4, 4, 4), -1);
  }
  {
    test::FailAlloc fail(1);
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
    test::FailAlloc fail(2);  // the luma plane's scratch succeeds, the chroma one fails
    EXPECT_EQ(img_resize_bl(&s, &d), -1);
  }
  EXPECT_EQ(dst, want);

  const Bytes untouched(dst.size(), 0xEE);
  dst = untouched;
  {
    test::FailAlloc fail(1);
    EXPECT_EQ(img_resize_bl(&s, &d), -1);
  }
  EXPECT_EQ(dst, untouched);
  {
    test::FailAlloc fail(1);
    EXPECT_EQ(img_resize_nn(&s, &d), -1);
  }
  EXPECT_EQ(dst, untouched);
}

}  // namespace

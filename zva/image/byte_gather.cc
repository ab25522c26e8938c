#include "zva/image/byte_gather_internal.h"

#include <stdint.h>

namespace {

constexpr uint8_t kNotThisWindow = 0x80;

// The window start of the outputs [first, first + count): the smallest
// offset, moved left when the window would run past the row. Returns -1 when
// the outputs (with their extra byte) do not fit one window.
int64_t window_base(const int32_t *ofs, int32_t first, int32_t count, int32_t extra, int64_t row_bytes) {
  int64_t lo = INT64_MAX, hi = -1;
  for (int32_t i = first; i < first + count; ++i) {
    if (ofs[i] < lo) lo = ofs[i];
    if (ofs[i] + int64_t{extra} > hi) hi = ofs[i] + int64_t{extra};
  }
  const int64_t base = lo < row_bytes - kGatherBlock ? lo : row_bytes - kGatherBlock;
  return hi - base < kGatherBlock ? base : -1;
}

}  // namespace

size_t byte_gather_plan_bytes(int32_t n) {
  const size_t blocks = size_t(n) / kGatherBlock;
  return blocks * kGatherBlock * (sizeof(int32_t) + kGatherBlock);
}

ByteGatherPlan byte_gather_plan(const int32_t *ofs, int32_t n, int32_t extra, int64_t row_bytes, void *storage) {
  ByteGatherPlan plan;
  if (row_bytes < kGatherBlock || n < kGatherBlock) return plan;
  const int32_t blocks = n / kGatherBlock;
  // The fewest windows per block that fit every block; one window per output
  // always fits.
  int32_t groups = 1;
  for (; groups < kGatherBlock; groups *= 2) {
    const int32_t per = kGatherBlock / groups;
    bool fits = true;
    for (int32_t w = 0; fits && w < blocks * groups; ++w) fits = window_base(ofs, w * per, per, extra, row_bytes) >= 0;
    if (fits) break;
  }
  int32_t *base = static_cast<int32_t *>(storage);
  uint8_t *mask = reinterpret_cast<uint8_t *>(base + size_t(blocks) * kGatherBlock);
  const int32_t per = kGatherBlock / groups;
  for (int32_t w = 0; w < blocks * groups; ++w) {
    const int32_t b = w / groups, g = w % groups;
    base[w] = int32_t(window_base(ofs, w * per, per, extra, row_bytes));
    uint8_t *m = mask + size_t(w) * kGatherBlock;
    for (int32_t lane = 0; lane < kGatherBlock; ++lane)
      m[lane] = lane / per == g ? uint8_t(ofs[b * kGatherBlock + lane] - base[w]) : kNotThisWindow;
  }
  plan.blocks = blocks;
  plan.groups = groups;
  plan.base = base;
  plan.mask = mask;
  return plan;
}

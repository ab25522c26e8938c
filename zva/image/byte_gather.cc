#include "zva/image/byte_gather_internal.h"

#include <stdint.h>

namespace {

constexpr uint8_t kNotThisWindow = 0x80;

// The start of a window of `window` bytes for the outputs [first, first +
// count): the smallest offset, moved left when the window would run past the
// row. Returns -1 when the outputs (with their extra byte) do not fit it.
int64_t window_base(const int32_t *ofs, int32_t first, int32_t count, int32_t extra, int64_t row_bytes,
                    int32_t window = kGatherBlock) {
  // 32-bit extremes: 64-bit compares cost several instructions on 32-bit ARM.
  int32_t lo32 = ofs[first], hi32 = ofs[first];
  for (int32_t i = first + 1; i < first + count; ++i) {
    if (ofs[i] < lo32) lo32 = ofs[i];
    if (ofs[i] > hi32) hi32 = ofs[i];
  }
  const int64_t lo = lo32, hi = hi32 + int64_t{extra};
  const int64_t base = lo < row_bytes - window ? lo : row_bytes - window;
  return hi - base < window ? base : -1;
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

int64_t wide_window_base(const int32_t *ofs, int32_t first, int32_t extra, int64_t row_bytes) {
  return window_base(ofs, first, kWideGatherOutputs, extra, row_bytes, kWideGatherWindow);
}

size_t wide_gather_plan_bytes(int32_t n) {
  return size_t(n) / kWideGatherOutputs * (sizeof(int32_t) + kWideGatherOutputs);
}

WideGatherPlan wide_gather_plan(const int32_t *ofs, int32_t n, int64_t row_bytes, WideGatherOrder order,
                                void *storage) {
  WideGatherPlan plan;
  if (row_bytes < kWideGatherWindow || order == WideGatherOrder::kNone) return plan;
  const int32_t windows = n / kWideGatherOutputs;
  int32_t *base = static_cast<int32_t *>(storage);
  uint8_t *index = reinterpret_cast<uint8_t *>(base + windows);
  for (int32_t w = 0; w < windows; ++w) {
    const int32_t first = w * kWideGatherOutputs;
    const int64_t at = wide_window_base(ofs, first, 0, row_bytes);
    if (at < 0) return plan;
    base[w] = int32_t(at);
    for (int32_t i = 0; i < kWideGatherOutputs; ++i) {
      index[first + i] = wide_table_position(uint32_t(ofs[first + i] - base[w]), order);
    }
  }
  plan.windows = windows;
  plan.base = base;
  plan.index = index;
  return plan;
}

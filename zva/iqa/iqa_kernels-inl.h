// Vector kernels of the face quality assessment, compiled once per target by
// iqa_kernels.cc through foreach_target. Every kernel computes exactly the
// formula of its `_ref` twin in iqa_kernels_ref.cc; only the order in which
// pixels are visited differs.

// Per-target include guard (toggled by foreach_target).
#if defined(ZVA_IQA_IQA_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IQA_IQA_KERNELS_INL_H_
#undef ZVA_IQA_IQA_KERNELS_INL_H_
#else
#define ZVA_IQA_IQA_KERNELS_INL_H_
#endif

#include <stdint.h>
#include <string.h>

#include "hwy/highway.h"
#include "zva/iqa/iqa_internal.h"

HWY_BEFORE_NAMESPACE();
namespace iqa_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Luma-only resize column table, one vector of columns per step. The tables
// hold kOnlyYMaxDst entries, a multiple of every lane count, so the last
// vector never runs past them.
void OnlyYColTable(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx) {
  const hn::ScalableTag<uint32_t> d;
  const uint32_t n = static_cast<uint32_t>(hn::Lanes(d));
  const auto scale = hn::Set(d, xs);
  const auto last_col = hn::Set(d, src_width - 1);
  const auto frac_mask = hn::Set(d, (1u << kOnlyYFracBits) - 1);
  for (uint32_t dx = 0; dx < dst_width; dx += n) {
    const auto f = hn::Mul(hn::Iota(d, dx), scale);
    const auto col = hn::ShiftRight<kOnlyYFracBits>(f);
    const auto weight = hn::IfThenElseZero(hn::Lt(col, last_col), hn::And(f, frac_mask));
    hn::StoreU(col, d, sx + dx);
    hn::StoreU(weight, d, fx + dx);
  }
}

// One row of the luma-only resize, at most eight columns per step (wider
// gathers cost more than they save on rows as short as the face image's).
// Each lane gathers the four bytes at its source column s0: byte 0 is the
// left sample, byte 1 the right one (s0 + 1). Only columns whose four bytes
// lie inside the row (s0 + 4 <= the source width) are gathered; the last
// few, which sample the very end of the row, take the scalar formula.
void OnlyYRow(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width, uint32_t dst_width,
              const uint32_t *sx, const uint32_t *fx, uint8_t *out) {
  uint32_t dx = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::CappedTag<int32_t, 8> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const uint32_t n = static_cast<uint32_t>(hn::Lanes(d));
  uint32_t gathered = dst_width;
  while (gathered > 0 && uint64_t{sx[gathered - 1]} + 4 > src_width) --gathered;
  const auto low_byte = hn::Set(d, 0xFF);
  const auto row_weight = hn::Set(d, static_cast<int32_t>(wy));
  // Lerp of the two samples in the low bytes of each lane, weight f in 1/128.
  const auto lerp = [&](decltype(row_weight) words, decltype(row_weight) f) {
    const auto a = hn::And(words, low_byte), b = hn::And(hn::ShiftRight<8>(words), low_byte);
    return hn::Add(a, hn::ShiftRight<kOnlyYFracBits>(hn::Mul(f, hn::Sub(b, a))));
  };
  // Byte offsets, so the words need no alignment.
  const int32_t *base0 = reinterpret_cast<const int32_t *>(row0);
  const int32_t *base1 = reinterpret_cast<const int32_t *>(row1);
  for (; dx + n <= gathered; dx += n) {
    const auto offsets = hn::BitCast(d, hn::LoadU(du, sx + dx));
    const auto f = hn::BitCast(d, hn::LoadU(du, fx + dx));
    auto value = lerp(hn::GatherOffset(d, base0, offsets), f);
    if (wy != 0) {
      // A row weight of 0 multiplies bottom - top by 0: row1 is not read.
      const auto bottom = lerp(hn::GatherOffset(d, base1, offsets), f);
      value = hn::Add(value, hn::ShiftRight<kOnlyYFracBits>(hn::Mul(row_weight, hn::Sub(bottom, value))));
    }
    hn::StoreU(hn::DemoteTo(d8, value), d8, out + dx);
  }
#endif
  for (; dx < dst_width; ++dx) out[dx] = only_y_pixel(row0, row1, wy, src_width, sx, fx, dx);
}

// The nine weighted samples around columns x .. x + lanes - 1 of the middle
// row, summed in the lanes of D (wrapping at their width).
template <class D>
HWY_INLINE auto Response(D d, const uint8_t *const rows[3], size_t x, const int32_t *k) {
  const hn::Rebind<uint8_t, D> d8;
  using T = hn::TFromD<D>;
  auto sum = hn::Zero(d);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const auto px = hn::PromoteTo(d, hn::LoadU(d8, rows[i] + x + j - 1));
      sum = hn::Add(sum, hn::Mul(px, hn::Set(d, static_cast<T>(k[i * 3 + j]))));
    }
  }
  return sum;
}

#if HWY_TARGET != HWY_SCALAR
// Weights whose every possible sum over 8-bit samples lies in
// -32767 .. 32767: the 16-bit lanes then hold the exact sum (intermediate
// wrap-around cancels out modulo 2^16) and its absolute value.
bool FitsInt16(const int32_t *kernel) {
  int64_t pos = 0, neg = 0;
  for (int i = 0; i < 9; ++i) (kernel[i] > 0 ? pos : neg) += kernel[i];
  return pos * 255 <= 32767 && neg * 255 >= -32767;
}

// 16-bit lanes: as many output pixels per step as the vector holds int16
// (sixteen on a 256-bit unit), widened to 32 bits for the store.
struct Lanes16 {
  using D = hn::ScalableTag<int16_t>;
  static size_t lanes() { return hn::Lanes(D()); }
  static void Row(int32_t *out, const uint8_t *const rows[3], size_t x, const int32_t *k) {
    const D d;
    const hn::Half<D> dh;
    const hn::Repartition<int32_t, D> d32;
    const auto mag = hn::Abs(Response(d, rows, x, k));
    hn::StoreU(hn::PromoteTo(d32, hn::LowerHalf(dh, mag)), d32, out + x);
    hn::StoreU(hn::PromoteTo(d32, hn::UpperHalf(dh, mag)), d32, out + x + hn::Lanes(d32));
  }
};

#endif  // HWY_TARGET != HWY_SCALAR

// 32-bit lanes for any weights: multiply and add wrap modulo 2^32 like the
// reference, and Abs leaves INT32_MIN as it is.
struct Lanes32 {
  using D = hn::ScalableTag<int32_t>;
  static size_t lanes() { return hn::Lanes(D()); }
  static void Row(int32_t *out, const uint8_t *const rows[3], size_t x, const int32_t *k) {
    const D d;
    hn::StoreU(hn::Abs(Response(d, rows, x, k)), d, out + x);
  }
};

// Scalar form of one interior pixel, for rows narrower than one vector.
inline int32_t InteriorPixel(const uint8_t *const rows[3], size_t x, const int32_t *k) {
  uint32_t sum = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum += static_cast<uint32_t>(rows[i][x + j - 1]) * static_cast<uint32_t>(k[i * 3 + j]);
  return filter_wrapped_abs(sum);
}

// Columns 1 .. width - 2 of every interior row. A row of at least one vector
// ends with a vector aligned to its last interior column, overlapping the one
// before: the overlap is recomputed to the same values. Loads read columns
// x - 1 .. x + lanes, never outside the image.
template <class L>
void InteriorRows(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src, const int32_t *k) {
  const size_t n = L::lanes();
  const size_t end = width - 1;  // one past the last interior column
  for (uint32_t y = 1; y + 1 < height; ++y) {
    const uint8_t *middle = src + static_cast<size_t>(y) * width;
    const uint8_t *const rows[3] = {middle - width, middle, middle + width};
    int32_t *out = dst + static_cast<size_t>(y) * width;
    if (end - 1 >= n) {
      size_t x = 1;
      for (; x + n <= end; x += n) L::Row(out, rows, x, k);
      if (x < end) L::Row(out, rows, end - n, k);
    } else {
      for (size_t x = 1; x < end; ++x) out[x] = InteriorPixel(rows, x, k);
    }
  }
}

void FilterInterior(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src, const int32_t *kernel) {
#if HWY_TARGET == HWY_SCALAR
  // One lane: nothing to gain from narrower lanes (and no halves to split).
  InteriorRows<Lanes32>(dst, width, height, src, kernel);
#else
  if (FitsInt16(kernel))
    InteriorRows<Lanes16>(dst, width, height, src, kernel);
  else
    InteriorRows<Lanes32>(dst, width, height, src, kernel);
#endif
}

// Column sums of each half of the face image in 16-bit lanes (20 rows of at
// most 255 fit), then the four totals from the 2 x 40 column sums.
iqa_face_sums FaceSums(const uint8_t *face) {
  const hn::CappedTag<uint16_t, 8> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const size_t n = hn::Lanes(d);  // 8 on every vector unit; 40 is a multiple
  constexpr uint32_t kHalf = kIqaFaceSize / 2;
  uint16_t cols[2][kIqaFaceSize];
  for (uint32_t half = 0; half < 2; ++half) {
    for (size_t x = 0; x < kIqaFaceSize; x += n) {
      auto acc = hn::Zero(d);
      for (uint32_t y = half * kHalf; y < (half + 1) * kHalf; ++y)
        acc = hn::Add(acc, hn::PromoteTo(d, hn::LoadU(d8, face + y * kIqaFaceSize + x)));
      hn::StoreU(acc, d, cols[half] + x);
    }
  }
  iqa_face_sums s{};
  for (uint32_t x = 0; x < kIqaFaceSize; ++x) {
    s.top += cols[0][x];
    s.bottom += cols[1][x];
    (x < kHalf ? s.left : s.right) += cols[0][x] + cols[1][x];
  }
  return s;
}

}  // namespace HWY_NAMESPACE
}  // namespace iqa_kernels
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard

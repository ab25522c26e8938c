// Byte-lookup kernels of the nearest-neighbour resize and the lens remap,
// compiled once per vector target (included through hwy/foreach_target.h by
// nearest.cc). Results equal the scalar references of nearest_internal.h.

// Per-target include guard, toggled by foreach_target.
#if defined(ZVA_IMAGE_NEAREST_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZVA_IMAGE_NEAREST_INL_H_
#undef ZVA_IMAGE_NEAREST_INL_H_
#else
#define ZVA_IMAGE_NEAREST_INL_H_
#endif

#include <stddef.h>

#include "hwy/highway.h"
#include "zva/image/byte_gather-inl.h"
#include "zva/image/nearest_internal.h"

HWY_BEFORE_NAMESPACE();
namespace zva {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

template <int Groups>
HWY_INLINE void ResizeNnBlocks(const uint8_t *HWY_RESTRICT src, const ByteGatherPlan &p, uint8_t *HWY_RESTRICT dst) {
  const hn::FixedTag<uint8_t, 16> d8;
  const int32_t *HWY_RESTRICT base = p.base;
  const uint8_t *HWY_RESTRICT mask = p.mask;
  const int32_t blocks = p.blocks;
  for (int32_t b = 0; b < blocks; ++b) {
    auto out = hn::Zero(d8);
    for (int32_t g = 0; g < Groups; ++g) {
      const auto window = hn::LoadU(d8, src + base[b * Groups + g]);
      out = hn::Or(out, hn::TableLookupBytesOr0(window, hn::LoadU(d8, mask + size_t(b * Groups + g) * 16)));
    }
    hn::StoreU(out, d8, dst + size_t(b) * 16);
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

// Whole blocks through the plan's windows and shuffles, the rest through the
// table.
void ResizeNnRow(const uint8_t *src, const ByteGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
#if HWY_TARGET != HWY_SCALAR
  WithGatherGroups(plan.groups, [&](auto groups) { ResizeNnBlocks<groups.value>(src, plan, dst); });
  resize_nn_row_ref(src, ofs, dst, n, plan.blocks * kGatherBlock);
#else
  (void)plan;
  resize_nn_row_ref(src, ofs, dst, n);
#endif
}

// NEON looks up 8 bytes in a 32-byte table in one instruction (vtbl.8 with
// four registers on 32-bit ARM, tbl with two on 64-bit), which covers 8
// outputs of a downscale by up to about 4 with a single window: far fewer
// instructions than the 16-byte windows. Other targets keep those (x86's
// byte shuffle reads 16 bytes) and never get a wide plan.
WideGatherOrder ResizeNnWideOrder() {
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
  return kNeonTableOrder;
#else
  return WideGatherOrder::kNone;
#endif
}

void ResizeNnRowWide(const uint8_t *src, const WideGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n) {
  int32_t w = 0;
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
  const int32_t *HWY_RESTRICT base = plan.base;
  const uint8_t *HWY_RESTRICT index = plan.index;
  const int32_t windows = plan.windows;
  for (; w + 2 <= windows; w += 2) {
    const uint8x16_t pair = vld1q_u8(index + size_t(w) * kWideGatherOutputs);
    uint8_t *out = dst + size_t(w) * kWideGatherOutputs;
    vst1_u8(out, NeonLookup(NeonLoadTable(src + base[w]), vget_low_u8(pair)));
    vst1_u8(out + kWideGatherOutputs, NeonLookup(NeonLoadTable(src + base[w + 1]), vget_high_u8(pair)));
  }
  for (; w < windows; ++w)
    vst1_u8(dst + size_t(w) * kWideGatherOutputs,
            NeonLookup(NeonLoadTable(src + base[w]), vld1_u8(index + size_t(w) * kWideGatherOutputs)));
#else
  (void)plan;
#endif
  resize_nn_row_ref(src, ofs, dst, n, w * kWideGatherOutputs);
}

// SVE vectors have no size known at compile time (they cannot be held in
// arrays), and SVE gathers natively: it keeps the gather formulation.
#undef ZVA_REMAP_GATHERS
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 || HWY_TARGET == HWY_SVE2_128
#define ZVA_REMAP_GATHERS 1
#else
#define ZVA_REMAP_GATHERS 0
#endif

#if HWY_TARGET != HWY_SCALAR && !ZVA_REMAP_GATHERS

// Rows of the source one block of 16 outputs may draw from.
constexpr int32_t kRemapBlockRows = 3;

namespace remap {

using D16 = hn::FixedTag<int16_t, 8>;  // (u, v) pairs: lane 2i is u, 2i + 1 is v
using D32 = hn::FixedTag<int32_t, 4>;  // one entry per lane: v << 16 | u
using D8 = hn::FixedTag<uint8_t, 16>;
using V16 = hn::Vec<D16>;
using V32 = hn::Vec<D32>;

// The smallest (u, v) and the largest (u, v) of four entry vectors, packed
// in 64 bits as umin, vmin, -umax, -vmax (16 bits each, lowest first).
HWY_INLINE uint64_t Extremes(V16 lo, V16 neg_hi) {
  const D16 d16;
  const D32 d32;
  const hn::FixedTag<uint64_t, 2> d64;
  const auto pairs_lo = hn::BitCast(d16, hn::InterleaveLower(d32, hn::BitCast(d32, lo), hn::BitCast(d32, neg_hi)));
  const auto pairs_hi = hn::BitCast(d16, hn::InterleaveUpper(d32, hn::BitCast(d32, lo), hn::BitCast(d32, neg_hi)));
  const auto half = hn::Min(pairs_lo, pairs_hi);
  return hn::GetLane(hn::BitCast(d64, hn::Min(half, hn::BitCast(d16, hn::Shuffle01(hn::BitCast(d64, half))))));
}

// One index byte per entry from its lane L = (v - v0) << 16 | (u - c0), both
// parts small and non-negative: (u - c0) | (v - v0) << 4 is the low byte of
// L + (L >> 12). Lanes of `outside` give 0xFF.
HWY_INLINE hn::Vec<D8> IndexBytes(const V32 (&lane)[4], const V32 (&outside)[4]) {
  const D32 d32;
  const hn::FixedTag<uint16_t, 8> du16;
  const hn::FixedTag<uint16_t, 4> du16h;
  const hn::FixedTag<uint8_t, 8> d8h;
  const auto low = hn::Set(d32, 0xFF);
  hn::Vec<decltype(du16h)> w[4];
  for (int q = 0; q < 4; ++q)
    w[q] = hn::DemoteTo(du16h, hn::And(hn::Or(hn::Add(lane[q], hn::ShiftRight<12>(lane[q])), outside[q]), low));
  return hn::Combine(D8(), hn::DemoteTo(d8h, hn::BitCast(hn::FixedTag<int16_t, 8>(), hn::Combine(du16, w[3], w[2]))),
                     hn::DemoteTo(d8h, hn::BitCast(hn::FixedTag<int16_t, 8>(), hn::Combine(du16, w[1], w[0]))));
}

// The 16 bytes the index bytes pick from the rows v0 .. v0 + rows - 1,
// columns c0 .. c0 + 15; zero where an index is 0xFF.
HWY_INLINE hn::Vec<D8> Pick(const uint8_t *HWY_RESTRICT window, int32_t stride, int32_t rows, hn::Vec<D8> idx) {
  const D8 d8;
  const auto row_of = hn::And(idx, hn::Set(d8, 0xF0));
  const auto column = hn::And(idx, hn::Set(d8, 0x0F));
  const auto none = hn::Set(d8, 0x80);
  auto out = hn::TableLookupBytesOr0(hn::LoadU(d8, window), hn::IfThenElse(hn::Eq(row_of, hn::Zero(d8)), column, none));
  for (int32_t r = 1; r < rows; ++r) {
    const auto pick = hn::IfThenElse(hn::Eq(row_of, hn::Set(d8, uint8_t(r << 4))), column, none);
    out = hn::Or(out, hn::TableLookupBytesOr0(hn::LoadU(d8, window + ptrdiff_t(r) * stride), pick));
  }
  return out;
}

}  // namespace remap

// Remaps 16 outputs through byte shuffles of 16-byte windows of the source,
// without gathers: a lens table moves slowly along a row, so the entries of
// 16 neighbours mostly span fewer than 16 columns and at most
// kRemapBlockRows rows; each row then costs one window load and one
// shuffle. Returns false, writing nothing, for a block that does not fit;
// the caller remaps it otherwise. Needs 16 <= width <= INT16_MAX and
// height <= INT16_MAX.
HWY_INLINE bool RemapBlock16(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst,
                             const int16_t *HWY_RESTRICT map, int32_t width, int32_t height) {
  using namespace remap;  // NOLINT(google-build-using-namespace)
  const D16 d16;
  const D32 d32;
  const D8 d8;
  V16 e[4];
  for (int q = 0; q < 4; ++q) e[q] = hn::LoadU(d16, map + 8 * q);
  // All 16 inside the image, the common case: no masks.
  uint64_t ext = Extremes(hn::Min(hn::Min(e[0], e[1]), hn::Min(e[2], e[3])),
                          hn::Neg(hn::Max(hn::Max(e[0], e[1]), hn::Max(e[2], e[3]))));
  int32_t umin = int16_t(ext), vmin = int16_t(ext >> 16), umax = -int16_t(ext >> 32), vmax = -int16_t(ext >> 48);
  V32 outside[4];
  const bool all_inside = umin >= 0 && vmin >= 0 && umax < width && vmax < height;
  if (all_inside) {
    for (int q = 0; q < 4; ++q) outside[q] = hn::Zero(d32);
  } else {
    // Extremes of the inside entries only: u in [0, width), v in [0, height)
    // for both halves of the pixel's lane.
    const auto limit = hn::BitCast(d16, hn::Set(d32, int32_t(uint32_t(height) << 16 | uint32_t(width))));
    const auto minus1 = hn::Set(d16, -1);
    const auto far = hn::Set(d16, INT16_MAX);
    auto lo = far, neg_hi = far;
    for (int q = 0; q < 4; ++q) {
      const auto both = hn::And(hn::VecFromMask(d16, hn::Gt(e[q], minus1)), hn::VecFromMask(d16, hn::Lt(e[q], limit)));
      outside[q] = hn::VecFromMask(d32, hn::Ne(hn::BitCast(d32, both), hn::Set(d32, -1)));
      const auto in = hn::MaskFromVec(hn::BitCast(d16, hn::Not(outside[q])));
      lo = hn::Min(lo, hn::IfThenElse(in, e[q], far));
      neg_hi = hn::Min(neg_hi, hn::IfThenElse(in, hn::Neg(e[q]), far));
    }
    ext = Extremes(lo, neg_hi);
    umin = int16_t(ext), vmin = int16_t(ext >> 16), umax = -int16_t(ext >> 32), vmax = -int16_t(ext >> 48);
    if (umin == INT16_MAX) return true;  // nothing inside: every byte stays
  }
  if (umax - umin >= 16 || vmax - vmin >= kRemapBlockRows) return false;
  const int32_t c0 = umin < width - 16 ? umin : width - 16;
  const auto origin = hn::Set(d32, int32_t(uint32_t(vmin) << 16 | uint32_t(c0)));
  V32 lane[4];
  for (int q = 0; q < 4; ++q) lane[q] = hn::Sub(hn::BitCast(d32, e[q]), origin);
  const auto idx = IndexBytes(lane, outside);
  const auto out = Pick(src + ptrdiff_t(vmin) * width + c0, width, vmax - vmin + 1, idx);
  if (all_inside)
    hn::StoreU(out, d8, dst);
  else
    hn::StoreU(hn::IfThenElse(hn::Eq(idx, hn::Set(d8, 0xFF)), hn::LoadU(d8, dst), out), d8, dst);
  return true;
}

#endif  // HWY_TARGET != HWY_SCALAR && !ZVA_REMAP_GATHERS

#if ZVA_IS_NEON_TARGET(HWY_TARGET)

// Columns of one window row, and the most rows a block may span: an index
// byte holds 32 * row + column (row << 5 | position).
constexpr int32_t kRemapWideColumns = 32;
constexpr int32_t kRemapWideRows = 8;

// Index bytes of 8 entries: 32 * (v - v0) + the table position of column
// u - c0 of the window.
HWY_INLINE uint8x8_t RemapWideIndex(int16x8_t u, int16x8_t v, int16x8_t c0, int16x8_t v0) {
  const uint16x8_t column = vreinterpretq_u16_s16(vsubq_s16(u, c0));
  const uint16x8_t row = vreinterpretq_u16_s16(vsubq_s16(v, v0));
  return vmovn_u16(vsliq_n_u16(NeonTablePositions(column), row, 5));
}

// The block limits of one image, (u, v) in lanes 0 and 1.
struct RemapWideLimits {
  RemapWideLimits(int32_t width, int32_t height)
      : size(Pair(width, height)),
        spread(Pair(kRemapWideColumns - 1, kRemapWideRows - 1)),
        last_origin(Pair(width - kRemapWideColumns, INT16_MAX)) {}
  static int16x4_t Pair(int32_t u, int32_t v) {
    return vreinterpret_s16_u32(vdup_n_u32(uint32_t(v) << 16 | uint16_t(u)));
  }
  int16x4_t size, spread, last_origin;
};

// RemapBlock16 for NEON's 32-byte lookup, for the common block whose 16
// entries all lie inside the image: windows of 32 columns and up to 8 rows,
// each row one load and one lookup per 8 outputs that keeps the lanes of
// the other rows (no masks and no blend). Returns false, writing nothing,
// for a block with an entry outside or spread wider. Needs 32 <= width <=
// INT16_MAX.
HWY_INLINE bool RemapBlockWide(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst,
                               const int16_t *HWY_RESTRICT map, int32_t width, const RemapWideLimits &limits) {
  const int16x4_t size = limits.size, spread_limit = limits.spread, last_origin = limits.last_origin;
  const int16x8x2_t lo = vld2q_s16(map), hi = vld2q_s16(map + 16);  // val[0]: u, val[1]: v
  const int16x8_t u_min = vminq_s16(lo.val[0], hi.val[0]), u_max = vmaxq_s16(lo.val[0], hi.val[0]);
  const int16x8_t v_min = vminq_s16(lo.val[1], hi.val[1]), v_max = vmaxq_s16(lo.val[1], hi.val[1]);
  // Pairwise folds to (u, v) of the smallest and of the largest, 32 bits each.
  int16x4_t mins = vpmin_s16(vpmin_s16(vget_low_s16(u_min), vget_high_s16(u_min)),
                             vpmin_s16(vget_low_s16(v_min), vget_high_s16(v_min)));
  int16x4_t maxs = vpmax_s16(vpmax_s16(vget_low_s16(u_max), vget_high_s16(u_max)),
                             vpmax_s16(vget_low_s16(v_max), vget_high_s16(v_max)));
  mins = vpmin_s16(mins, mins);
  maxs = vpmax_s16(maxs, maxs);
  // Lanes 0 and 1 (u and v) of these have the sign bit set when the block
  // does not fit: an entry left of or above the image, one at or past its
  // width or height, or a spread of 32 columns or 8 rows or more.
  const int16x4_t span = vsub_s16(maxs, mins);
  const uint16x4_t too_far = vorr_u16(vcgt_s16(span, spread_limit), vcge_s16(maxs, size));
  if (vget_lane_u32(vreinterpret_u32_u16(vorr_u16(too_far, vreinterpret_u16_s16(mins))), 0) & 0x80008000u)
    return false;
  // The window's first column and row; the window stays inside the row.
  const uint32_t origin = vget_lane_u32(vreinterpret_u32_s16(vmin_s16(mins, last_origin)), 0);
  const int32_t c0 = int16_t(origin), vmin = int32_t(origin >> 16), vmax = vmin + vget_lane_s16(span, 1);
  const int16x8_t origin_u = vdupq_n_s16(int16_t(c0)), origin_v = vdupq_n_s16(int16_t(vmin));
  // Each further row lowers the indices by 32: the lanes of earlier rows
  // wrap past the table, those of later rows stay beyond it.
  uint8x8_t index_lo = RemapWideIndex(lo.val[0], lo.val[1], origin_u, origin_v);
  uint8x8_t index_hi = RemapWideIndex(hi.val[0], hi.val[1], origin_u, origin_v);
  const uint8_t *HWY_RESTRICT window = src + ptrdiff_t(vmin) * width + c0;
  NeonTable table = NeonLoadTable(window);
  uint8x8_t out_lo = NeonLookup(table, index_lo), out_hi = NeonLookup(table, index_hi);
  const uint8x8_t next_row = vdup_n_u8(kRemapWideColumns);
  // The second row (the common block spans one or two) apart from the loop,
  // where the lookup that keeps its output serves without register copies.
  if (vmin < vmax) {
    window += width;
    index_lo = vsub_u8(index_lo, next_row);
    index_hi = vsub_u8(index_hi, next_row);
    table = NeonLoadTable(window);
    out_lo = NeonLookupOr(out_lo, table, index_lo);
    out_hi = NeonLookupOr(out_hi, table, index_hi);
  }
  for (int32_t r = vmin + 1; r < vmax; ++r) {
    window += width;
    index_lo = vsub_u8(index_lo, next_row);
    index_hi = vsub_u8(index_hi, next_row);
    table = NeonLoadTable(window);
    // Lanes are valid in one row only and 0 in the others: or the rows'
    // lookups together (NeonLookupOr ties its output to an input, and the
    // compiler then copies registers around the loop).
    out_lo = vorr_u8(out_lo, NeonLookup(table, index_lo));
    out_hi = vorr_u8(out_hi, NeonLookup(table, index_hi));
  }
  vst1_u8(dst, out_lo);
  vst1_u8(dst + 8, out_hi);
  return true;
}

#endif  // ZVA_IS_NEON_TARGET(HWY_TARGET)

#if HWY_TARGET != HWY_SCALAR && !ZVA_REMAP_GATHERS

// Pixels k .. k + 15 through RemapBlock16, else the scalar lookup. Not
// inlined on NEON: beside RemapBlockWide, its registers would crowd the
// common path.
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
HWY_NOINLINE
#else
HWY_INLINE
#endif
void RemapBlockOtherwise(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst,
                                      const int16_t *HWY_RESTRICT map, uint32_t width, uint32_t height, size_t k) {
  if (!RemapBlock16(src, dst + k, map + 2 * k, int32_t(width), int32_t(height)))
    remap_ref(src, dst, map, width, height, k + 16, k);
}

#endif

#if ZVA_REMAP_GATHERS

// Entries are (u, v) int16 pairs, one 32-bit lane each. A gather reads the 4
// bytes at min(index, plane - 4) and shifts the wanted byte down, so it never
// reads past the plane; lanes whose entry is outside the image keep the
// destination byte. Needs a plane of 4 to 2^31 - 1 bytes.
void Remap(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst, const int16_t *HWY_RESTRICT map,
           uint32_t width, uint32_t height, size_t count) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const size_t lanes = hn::Lanes(d32);
  const int32_t *base = reinterpret_cast<const int32_t *>(src);
  const auto w = hn::Set(d32, static_cast<int32_t>(width));
  const auto h = hn::Set(d32, static_cast<int32_t>(height));
  const auto minus1 = hn::Set(d32, -1);
  const auto last4 = hn::Set(d32, static_cast<int32_t>(size_t{width} * height - 4));
  const auto byte = hn::Set(d32, 0xFF);
  size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    const auto e = hn::LoadU(d32, reinterpret_cast<const int32_t *>(map + 2 * k));
    const auto u = hn::ShiftRight<16>(hn::ShiftLeft<16>(e));
    const auto v = hn::ShiftRight<16>(e);
    const auto inside = hn::And(hn::And(hn::Gt(u, minus1), hn::Lt(u, w)), hn::And(hn::Gt(v, minus1), hn::Lt(v, h)));
    const auto index = hn::Add(hn::Mul(hn::IfThenElseZero(inside, v), w), hn::IfThenElseZero(inside, u));
    const auto at = hn::Min(index, last4);
    const auto px = hn::GatherOffset(d32, base, at);
    const auto sample = hn::And(hn::Shr(px, hn::ShiftLeft<3>(hn::Sub(index, at))), byte);
    const auto old = hn::PromoteTo(d32, hn::LoadU(d8, dst + k));
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElse(inside, sample, old)), d8, dst + k);
  }
  remap_ref(src, dst, map, width, height, count, k);
}


#else

// Blocks of 16 outputs through source windows (RemapBlockWide on NEON, else
// or failing that RemapBlock16); blocks that do not fit one window, and the
// tail, through the scalar lookup. Needs a
// plane of 4 to 2^31 - 1 bytes.
void Remap(const uint8_t *HWY_RESTRICT src, uint8_t *HWY_RESTRICT dst, const int16_t *HWY_RESTRICT map,
           uint32_t width, uint32_t height, size_t count) {
  size_t k = 0;
#if HWY_TARGET != HWY_SCALAR
  // The limits are compared in int16 lanes.
  if (width >= 16 && width <= INT16_MAX && height <= INT16_MAX) {
#if ZVA_IS_NEON_TARGET(HWY_TARGET)
    if (width >= uint32_t(kRemapWideColumns)) {
      const RemapWideLimits limits{int32_t(width), int32_t(height)};
      for (; k + 16 <= count; k += 16)
        if (!RemapBlockWide(src, dst + k, map + 2 * k, int32_t(width), limits))
          RemapBlockOtherwise(src, dst, map, width, height, k);
    }
#endif
    for (; k + 16 <= count; k += 16) RemapBlockOtherwise(src, dst, map, width, height, k);
  }
#endif
  remap_ref(src, dst, map, width, height, count, k);
}

#endif  // ZVA_REMAP_GATHERS

}  // namespace HWY_NAMESPACE
}  // namespace zva
HWY_AFTER_NAMESPACE();

#endif  // ZVA_IMAGE_NEAREST_INL_H_

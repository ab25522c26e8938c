// The bilinear resize family: one kernel over the channel count, the YUV420
// semi-planar and RGBA resizes built on it, and the validating entry.
#undef HWY_TARGET_INCLUDE
// Names this file so that foreach_target.h can include it again for each Highway target; the code
// under HWY_ONCE is compiled in one of those passes only.
#define HWY_TARGET_INCLUDE "zva/image/resize.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "zva/image/resize-inl.h"

#if HWY_ONCE
#include <stdlib.h>

#include <algorithm>

#include "zva/image/image_internal.h"
#include "zva/image/resize_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace zva {
// Each export builds a table of per-target function pointers, which HWY_DYNAMIC_DISPATCH indexes
// by the CPU's targets at run time.
HWY_EXPORT(ResizeHpass);
HWY_EXPORT(ResizeVpass);
HWY_EXPORT(DispatchedTarget);
HWY_EXPORT(WindowOrder);
}  // namespace zva

// The dispatch macros name a kernel as seen from its own namespace (the
// static-dispatch form of a single-target build as well).
using namespace zva;  // NOLINT(google-build-using-namespace)

const char *image_vector_target(void) {
  // Tests the same switch as resize_bilinear, so "scalar" is reported exactly when that function
  // takes the reference passes.
  return image_vector_enabled() ? HWY_DYNAMIC_DISPATCH(DispatchedTarget)() : "scalar";
}

void resize_hpass(const uint8_t *src, const ResizeHpassPlan &plan, int16_t *dst) {
  HWY_DYNAMIC_DISPATCH(ResizeHpass)(src, plan, dst);
}

void resize_vpass(const int16_t *rows0, const int16_t *rows1, int16_t b0, int16_t b1, uint8_t *dst, int32_t n) {
  HWY_DYNAMIC_DISPATCH(ResizeVpass)(rows0, rows1, b0, b1, dst, n);
}

WideGatherOrder resize_window_order() { return HWY_DYNAMIC_DISPATCH(WindowOrder)(); }

size_t resize_hpass_plan_bytes(int32_t dst_w, int32_t ch) {
  const size_t n = size_t(dst_w) * ch;
  // Each whole block takes one int32 window start and one record; n = 200 gives 25 blocks and 25 *
  // (4 + 48) = 1300 bytes.
  const size_t window = size_t(n / kWideGatherOutputs) * (sizeof(int32_t) + kWindowRecordBytes);
  // Per value: 4 bytes of offset, 2 + 2 for a0 and a1, and 4 for the a01 pair. The two kinds of
  // plan share the space after these tables, since at most one is kept, so the larger need is
  // enough.
  return n * (sizeof(int32_t) + 4 * sizeof(uint16_t)) + std::max(byte_gather_plan_bytes(int32_t(n)), window);
}

namespace {

// Plans every full block of the call in windows, or none when one block's
// neighbours do not fit a window (a downscale by about 4 or more) or the
// row is shorter than a window.
ResizeWindowPlan resize_window_plan(const int32_t *ofs, const uint16_t *a0, const uint16_t *a1, int32_t n, int32_t ch,
                                    int64_t row_bytes, WideGatherOrder order, void *storage) {
  ResizeWindowPlan p;
  const int32_t blocks = n / kWideGatherOutputs;
  // The default plan has blocks = 0, which tells resize_hpass_plan to fall back to the byte
  // gather.
  if (row_bytes < kWideGatherWindow || blocks == 0) return p;
  int32_t *base = static_cast<int32_t *>(storage);
  uint8_t *record = reinterpret_cast<uint8_t *>(base + blocks);
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t first = b * kWideGatherOutputs;
    const int64_t start = wide_window_base(ofs, first, ch, row_bytes);
    // One block that does not fit drops the whole plan. What was already written to storage is
    // abandoned, and p still says 0 blocks.
    if (start < 0) return p;
    base[b] = int32_t(start);
    uint8_t *r = record + size_t(b) * kWindowRecordBytes;
    for (int32_t k = 0; k < kWideGatherOutputs; ++k) {
      const int32_t i = first + k;
      r[k] = wide_table_position(uint32_t(ofs[i] - base[b]), order);
      // The right neighbour is the same channel of the next pixel, ch bytes on, and must lie in
      // the same window as the left one.
      r[8 + k] = wide_table_position(uint32_t(ofs[i] + ch - base[b]), order);
      uint8_t *parts = r + 16 + 4 * k;
      // Splitting at the shift loses nothing: the high part times 16 passes through the final >> 4
      // unchanged. A weight of 1500 becomes 93 and 12 (93 * 16 + 12), and the full weight 2048
      // becomes 128 and 0.
      parts[0] = uint8_t(a0[i] >> kResizeHpassShift);
      parts[1] = uint8_t(a1[i] >> kResizeHpassShift);
      parts[2] = uint8_t(a0[i] & ((1 << kResizeHpassShift) - 1));
      parts[3] = uint8_t(a1[i] & ((1 << kResizeHpassShift) - 1));
    }
  }
  // The fields are set only once every block has fitted, so a nonzero block count means a complete
  // plan.
  p.blocks = blocks;
  p.base = base;
  p.record = record;
  return p;
}

}  // namespace

// Expands the per-column tables to one entry per output value, then adds a window or gather plan
// behind them. The result points into storage, which must be aligned for int32, hold
// resize_hpass_plan_bytes(dst_w, ch) bytes and outlive the plan; xofs and alpha are not referenced
// afterwards.
ResizeHpassPlan resize_hpass_plan(const int32_t *xofs, const int16_t *alpha, int32_t src_w, int32_t dst_w, int32_t ch,
                                  void *storage) {
  ResizeHpassPlan p;
  p.n = dst_w * ch;
  p.ch = ch;
  int32_t *ofs = static_cast<int32_t *>(storage);
  uint16_t *a0 = reinterpret_cast<uint16_t *>(ofs + p.n);
  uint16_t *a1 = a0 + p.n;
  int16_t *a01 = reinterpret_cast<int16_t *>(a1 + p.n);
  for (int32_t dx = 0; dx < dst_w; ++dx)
    for (int32_t c = 0; c < ch; ++c) {
      const int32_t i = dx * ch + c;
      // xofs is already in bytes. With ch = 2 and xofs[3] = 10, values 6 and 7 start at bytes 10
      // and 11, and their right neighbours are at 12 and 13.
      ofs[i] = xofs[dx] + c;
      a0[i] = uint16_t(alpha[2 * dx]);
      a1[i] = uint16_t(alpha[2 * dx + 1]);
      a01[2 * i] = alpha[2 * dx];
      a01[2 * i + 1] = alpha[2 * dx + 1];
    }
  p.ofs = ofs;
  p.a0 = a0;
  p.a1 = a1;
  p.a01 = a01;
  void *rest = a01 + 2 * size_t(p.n);
  const int64_t row_bytes = int64_t{src_w} * ch;
  const WideGatherOrder order = resize_window_order();
  if (order != WideGatherOrder::kNone) p.window = resize_window_plan(ofs, a0, a1, p.n, ch, row_bytes, order, rest);
  // Reuses the storage a failed window plan may have written to, so this must come after the
  // window attempt.
  if (p.window.blocks == 0) p.gather = byte_gather_plan(ofs, p.n, ch, row_bytes, rest);
  return p;
}

namespace {

constexpr size_t kRowAlign = 128;

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// One scratch block per call: the column and row tables with their
// weights, the two int16 row buffers, each on a 128-byte boundary, and the
// vector pass's plan. From `kept` when the caller keeps one, else allocated
// and freed here.
template <int Ch>
int32_t resize_bilinear(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                        int32_t dh, int32_t dstride, image_scratch *kept = nullptr) {
  // Two source rows and columns are the minimum because the coefficient table clamps its last pair
  // to start at size - 2.
  if (!src || !dst || sw < 2 || sh < 2 || dw < 0 || dh < 0) return -1;
  // Column offsets and value counts are int32, so a row's byte length must fit too; the products
  // are formed in 64 bits to keep the test itself from wrapping.
  if (int64_t{sw} * Ch > INT32_MAX || int64_t{dw} * Ch > INT32_MAX) return -1;
  if (dw == 0 || dh == 0) return 0;
  const size_t row_values = size_t(dw) * Ch;
  // Each column and each row takes 8 bytes, an int32 offset and two int16 weights: 100 columns and
  // 50 rows need 1200, rounded up to 1280.
  const size_t tables = align_up((size_t(dw) + dh) * (sizeof(int32_t) + 2 * sizeof(int16_t)), kRowAlign);
  const size_t row_bytes = align_up(row_values * sizeof(int16_t), kRowAlign);
  // Read once, so that the plan space, the plan and both passes agree on the path.
  const bool vec = image_vector_enabled();
  const size_t plan_bytes = vec ? resize_hpass_plan_bytes(dw, Ch) : 0;
  // The extra kRowAlign covers the bytes skipped when the row buffers are moved up to a boundary,
  // as the block itself may start anywhere.
  const size_t scratch_bytes = tables + 2 * row_bytes + kRowAlign + plan_bytes;
  uint8_t *scratch =
      static_cast<uint8_t *>(kept != nullptr ? image_scratch_reserve(kept, scratch_bytes) : malloc(scratch_bytes));
  if (!scratch) return -1;
  // The int32 tables come before the int16 ones, so each is aligned without padding.
  int32_t *xofs = reinterpret_cast<int32_t *>(scratch);
  int32_t *yofs = xofs + dw;
  int16_t *alpha = reinterpret_cast<int16_t *>(yofs + dh);
  int16_t *beta = alpha + 2 * size_t(dw);
  uint8_t *rows = reinterpret_cast<uint8_t *>(align_up(reinterpret_cast<uintptr_t>(scratch + tables), kRowAlign));
  int16_t *rows0 = reinterpret_cast<int16_t *>(rows);
  int16_t *rows1 = reinterpret_cast<int16_t *>(rows + row_bytes);

  resize_coef_table(sw, dw, Ch, xofs, alpha);
  resize_coef_table(sh, dh, 1, yofs, beta);
  ResizeHpassPlan plan;
  if (vec) plan = resize_hpass_plan(xofs, alpha, sw, dw, Ch, rows + 2 * row_bytes);
  auto hpass = [&](int32_t sy, int16_t *out) {
    const uint8_t *s = src + ptrdiff_t(sy) * sstride;
    if (vec)
      resize_hpass(s, plan, out);
    else
      resize_hpass_ref<Ch>(s, xofs, alpha, out, dw);
  };

  // Offsets are never negative, so -2 matches neither sy nor sy - 1 and the first row fills both
  // buffers.
  int32_t prev = -2;
  for (int32_t dy = 0; dy < dh; ++dy) {
    const int32_t sy = yofs[dy];
    // The old lower row is the new upper one, so swapping the pointers saves a horizontal pass.
    // Scaling 4 rows to 8 gives yofs 0, 0, 0, 1, 1, 2, 2, 2 and needs only 4 passes.
    if (sy == prev + 1) {
      int16_t *t = rows0;
      rows0 = rows1;
      rows1 = t;
      hpass(sy + 1, rows1);
    } else if (sy != prev) {
      // A jump of two or more rows leaves nothing to reuse: 9 rows to 3 gives yofs 1, 4, 7. When
      // sy repeats, both buffers stay and only the weights change.
      hpass(sy, rows0);
      hpass(sy + 1, rows1);
    }
    prev = sy;
    uint8_t *d = dst + ptrdiff_t(dy) * dstride;
    const int16_t b0 = beta[2 * dy], b1 = beta[2 * dy + 1];
    if (vec)
      resize_vpass(rows0, rows1, b0, b1, d, int32_t(row_values));
    else
      resize_vpass_ref(rows0, rows1, b0, b1, d, int32_t(row_values));
  }
  if (kept == nullptr) free(scratch);
  return 0;
}

bool sizes_equal(const img_buf *a, const img_buf *b) { return a->width == b->width && a->height == b->height; }

// Reads both images, so callers must rule out null first.
bool any_zero_size(const img_buf *src, const img_buf *dst) {
  return dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0;
}

// The primitives take signed 32-bit sizes and strides.
bool fits_primitive(const img_buf *img, uint32_t ch) {
  return uint64_t{img->width} * ch <= INT32_MAX && img->height <= INT32_MAX && img->stride <= INT32_MAX;
}

// Records and sizes an image resize accepts; a resize (sizes differ) needs a
// source of at least min_src in both directions. Reports what it refuses.
bool resize_args_valid(const img_buf *src, const img_buf *dst, uint32_t min_src, uint32_t ch, const char *op) {
  // Equal sizes skip the minimum and the 32-bit limits because they lead to a plain copy: 1 x 1 to
  // 1 x 1 passes, 1 x 1 to 2 x 2 does not.
  if (src && dst && src->data && dst->data && !any_zero_size(src, dst) &&
      (sizes_equal(src, dst) ||
       (src->width >= min_src && src->height >= min_src && fits_primitive(src, ch) && fits_primitive(dst, ch))))
    return true;
  ZVA_LOG_AS(op, 3, ZVA_COLOR_ERROR, "Invalid args.");
  return false;
}

// img_resize_bl_yuv420sp with the scratch of both planes from `kept` (or
// their own when null).
int32_t resize_yuv420sp(const img_buf *src, img_buf *dst, image_scratch *kept) {
  // A resize runs the chroma plane at half size, which needs 2 x 2 pairs.
  if (!resize_args_valid(src, dst, 4, 1, "img_resize_bl_yuv420sp")) return -1;
  const uint8_t *src_uv = src->data + chroma_plane_offset(src->stride, src->height);
  uint8_t *dst_uv = dst->data + chroma_plane_offset(dst->stride, dst->height);
  if (sizes_equal(src, dst)) {
    copy_rows(src->data, src->stride, dst->data, dst->stride, dst->width, dst->height);
    // Chroma rows hold interleaved pairs, so they are as many bytes long as luma rows but half as
    // many; a one-row image has none.
    if (dst->height > 1) copy_rows(src_uv, src->stride, dst_uv, dst->stride, dst->width, dst->height / 2);
    return 0;
  }
  const int32_t r = resize_bilinear<1>(src->data, int32_t(src->width), int32_t(src->height), int32_t(src->stride),
                                       dst->data, int32_t(dst->width), int32_t(dst->height), int32_t(dst->stride), kept);
  // A failed luma resize returns before any chroma is written.
  if (r != 0) return r;
  // Widths now count pairs while strides stay in bytes. A destination one pixel wide or high has
  // no pairs, and the call returns 0 without writing chroma. A kept scratch is reused here, as
  // nothing from the luma pass is needed any more.
  return resize_bilinear<2>(src_uv, int32_t(src->width / 2), int32_t(src->height / 2), int32_t(src->stride), dst_uv,
                            int32_t(dst->width / 2), int32_t(dst->height / 2), int32_t(dst->stride), kept);
}

constexpr uint32_t kResizeMaxDstSize = 512;

// img_resize_bl's checks, then the YUV420 resize.
int32_t resize_bl(const img_buf *src, img_buf *dst, image_scratch *kept) {
  // The cap applies to the destination only, and to same-size copies as well: 512 is accepted, 513
  // refused.
  if (!src || !dst || dst->width == 0 || dst->width > kResizeMaxDstSize || dst->height == 0 ||
      dst->height > kResizeMaxDstSize || src->width == 0 || src->height == 0) {
    ZVA_LOG_AS("img_resize_bl", 3, ZVA_COLOR_ERROR, "Invalid args.");
    return -1;
  }
  return resize_yuv420sp(src, dst, kept);
}

}  // namespace

int32_t resize_bilinear_c1(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                           int32_t dh, int32_t dstride) {
  return resize_bilinear<1>(src, sw, sh, sstride, dst, dw, dh, dstride);
}

int32_t resize_bilinear_c2(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                           int32_t dh, int32_t dstride) {
  return resize_bilinear<2>(src, sw, sh, sstride, dst, dw, dh, dstride);
}

int32_t resize_bilinear_c4(const uint8_t *src, int32_t sw, int32_t sh, int32_t sstride, uint8_t *dst, int32_t dw,
                           int32_t dh, int32_t dstride) {
  return resize_bilinear<4>(src, sw, sh, sstride, dst, dw, dh, dstride);
}

// Unlike img_resize_bl, this entry does not apply kResizeMaxDstSize.
int32_t img_resize_bl_yuv420sp(const img_buf *src, img_buf *dst) { return resize_yuv420sp(src, dst, nullptr); }

int32_t img_resize_bl_rgba(const img_buf *src, img_buf *dst) {
  // A source of 2 x 2 is enough here, as there is no half-size plane.
  if (!resize_args_valid(src, dst, 2, 4, __func__)) return -1;
  if (sizes_equal(src, dst)) {
    copy_rows(src->data, src->stride, dst->data, dst->stride, size_t(dst->width) * 4, dst->height);
    return 0;
  }
  return resize_bilinear_c4(src->data, int32_t(src->width), int32_t(src->height), int32_t(src->stride), dst->data,
                            int32_t(dst->width), int32_t(dst->height), int32_t(dst->stride));
}

int32_t img_resize_bl(const img_buf *src, img_buf *dst) { return resize_bl(src, dst, nullptr); }

// The block stays with the caller for later calls. It holds the tables and row buffers while a
// resize runs, so concurrent calls need separate ones; null behaves like img_resize_bl.
int32_t img_resize_bl_kept(const img_buf *src, img_buf *dst, image_scratch *scratch) {
  return resize_bl(src, dst, scratch);
}

#endif  // HWY_ONCE

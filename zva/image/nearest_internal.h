// Kernels of the nearest-neighbour resize and the lens remap: byte lookups
// through a table, vector twins with their scalar references.
#ifndef ZVA_IMAGE_NEAREST_INTERNAL_H
#define ZVA_IMAGE_NEAREST_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zva/image/byte_gather_internal.h"

// dst[j] = src[ofs[j]] for j in [from, n).
inline void resize_nn_row_ref(const uint8_t *src, const int32_t *ofs, uint8_t *dst, int32_t n, int32_t from = 0) {
  for (int32_t j = from; j < n; ++j) dst[j] = src[ofs[j]];
}
// The same through the shuffle plan of ofs (byte_gather_plan, extra 0).
void resize_nn_row(const uint8_t *src, const ByteGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n);
// The same through a wide plan (wide_gather_plan), on targets whose lookup
// reads 32-byte tables; the table order of the running target, kNone if it
// has no such lookup.
void resize_nn_row_wide(const uint8_t *src, const WideGatherPlan &plan, const int32_t *ofs, uint8_t *dst, int32_t n);
WideGatherOrder resize_nn_wide_order();

// Remap of count pixels of a plane of width x height bytes (rows `width`
// apart): dst[k] = src[v * width + u] for the entry (u, v) of k when
// 0 <= u < width and 0 <= v < height, unchanged otherwise. map holds (u, v)
// int16 pairs.
// Pixels [from, count) only.
inline void remap_ref(const uint8_t *src, uint8_t *dst, const int16_t *map, uint32_t width, uint32_t height,
                      size_t count, size_t from = 0) {
  for (size_t k = from; k < count; ++k) {
    const int32_t u = map[2 * k], v = map[2 * k + 1];
    if (u >= 0 && v >= 0 && uint32_t(u) < width && uint32_t(v) < height) dst[k] = src[size_t(v) * width + u];
  }
}
void remap(const uint8_t *src, uint8_t *dst, const int16_t *map, uint32_t width, uint32_t height, size_t count);

#endif  // ZVA_IMAGE_NEAREST_INTERNAL_H

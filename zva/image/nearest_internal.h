// Kernels of the nearest-neighbour resize and the lens remap: byte lookups
// through a table, vector twins with their scalar references.
#ifndef ZVA_IMAGE_NEAREST_INTERNAL_H
#define ZVA_IMAGE_NEAREST_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

// dst[j] = src[ofs[j]] for j in [from, n).
inline void resize_nn_row_ref(const uint8_t *src, const int32_t *ofs, uint8_t *dst, int32_t n, int32_t from = 0) {
  for (int32_t j = from; j < n; ++j) dst[j] = src[ofs[j]];
}
// The same; the first vec_n entries (see resize_nn_vec_columns) go through
// 32-bit vector gathers.
void resize_nn_row(const uint8_t *src, const int32_t *ofs, uint8_t *dst, int32_t n, int32_t vec_n);
// The leading entries whose 4-byte gather stays inside a row of row_bytes.
int32_t resize_nn_vec_columns(const int32_t *ofs, int32_t n, int64_t row_bytes);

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

// The small single-precision matrix kit of the face alignment: index-offset
// containers (elements addressed from any base index, rows contiguous),
// the overflow-safe hypotenuse, the population deviation and dense product
// and transpose. The containers use malloc/free so that their failures can
// be injected and reported by the caller.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "zva/zva.h"

namespace {

// Address `offset` elements away from `base`, computed on integers: the
// index-offset containers hand out addresses outside their allocations by
// design, and only the shifted indices are ever dereferenced.
template <typename T>
T *shift(T *base, int64_t offset) {
  return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(offset * int64_t{sizeof(T)}));
}

}  // namespace

float *zva_dvector(int32_t nl, int32_t nh) {
  const int64_t count = int64_t{nh} - nl + 2;
  if (count < 1 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(float)) return nullptr;
  float *block = static_cast<float *>(malloc(static_cast<size_t>(count) * sizeof(float)));
  if (block == nullptr) return nullptr;
  return shift(block, -(int64_t{nl} - 1));
}

void free_dvector(float *v, int32_t nl) {
  if (v != nullptr) free(shift(v, int64_t{nl} - 1));
}

float **zva_dmatrix(int32_t nrl, int32_t nrh, int32_t ncl, int32_t nch) {
  const int64_t rows = int64_t{nrh} - nrl + 1, cols = int64_t{nch} - ncl + 1;
  if (rows < 1 || cols < 1) return nullptr;
  if (static_cast<uint64_t>(rows) > (SIZE_MAX / sizeof(float) - 1) / static_cast<uint64_t>(cols)) return nullptr;
  float **table = static_cast<float **>(malloc(static_cast<size_t>(rows + 1) * sizeof(float *)));
  if (table == nullptr) return nullptr;
  float *block = static_cast<float *>(malloc(static_cast<size_t>(rows * cols + 1) * sizeof(float)));
  if (block == nullptr) {
    free(table);
    return nullptr;
  }
  float **m = shift(table, -(int64_t{nrl} - 1));
  // Row nrl starts at element 1 of the block; each further row one row
  // length later.
  // m[nrl] is the table's second entry, as v[nl] is a vector's second element.
  for (int64_t r = 0; r < rows; ++r) table[r + 1] = shift(block, 1 + r * cols - ncl);
  return m;
}

void free_dmatrix(float **m, int32_t nrl) {
  if (m != nullptr) free(shift(m, int64_t{nrl} - 1));
}

float sqrt_sum_sq(float a, float b) {
  const float absa = fabsf(a), absb = fabsf(b);
  if (absa > absb) {
    const float r = absb / absa;
    return absa * sqrtf(1.0f + r * r);
  }
  if (absb == 0.0f) return 0.0f;
  const float r = absa / absb;
  return absb * sqrtf(1.0f + r * r);
}

int32_t cal_std(const float *x, int32_t n, float *out) {
  if (x == nullptr || out == nullptr) return -1;
  const float count = static_cast<float>(n);
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / count;
  float dev = 0.0f;
  for (int32_t i = 0; i < n; ++i) dev += (x[i] - mean) * (x[i] - mean);
  *out = sqrtf(dev / count);
  return 0;
}

int32_t zva_matrix_multiply(const float *a, const float *b, float *c, int32_t m, int32_t n, int32_t p) {
  if (a == nullptr || b == nullptr || c == nullptr) return -1;
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < p; ++j) {
      float *cij = c + static_cast<intptr_t>(i) * p + j;
      *cij = 0.0f;
      for (int32_t k = 0; k < n; ++k) *cij += a[static_cast<intptr_t>(i) * n + k] * b[static_cast<intptr_t>(k) * p + j];
    }
  }
  return 0;
}

int32_t zva_matrix_transpose(const float *a, float *b, int32_t rows, int32_t cols) {
  if (a == nullptr || b == nullptr) return -1;
  for (int32_t c = 0; c < cols; ++c)
    for (int32_t r = 0; r < rows; ++r) b[static_cast<intptr_t>(c) * rows + r] = a[static_cast<intptr_t>(r) * cols + c];
  return 0;
}

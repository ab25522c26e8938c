// Kernels of the face quality assessment and their scalar references. Each
// vector kernel (runtime-dispatched to the best unit of the machine) has a
// `_ref` twin computing the same formula one sample at a time; the two give
// identical results, which the tests check bit for bit.
#ifndef ZVA_IQA_IQA_INTERNAL_H
#define ZVA_IQA_IQA_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zva/zva.h"

// Face image measured by the assessment: kIqaFaceSize x kIqaFaceSize grey.
constexpr uint32_t kIqaFaceSize = 40;
constexpr uint32_t kIqaFacePixels = kIqaFaceSize * kIqaFaceSize;

// Luma-only resize: coordinates and weights in 1/128 pixel (7 fraction bits).
constexpr uint32_t kOnlyYFracBits = 7;
constexpr uint32_t kOnlyYMaxDst = 512;

// Column table of the luma-only resize for destination columns 0 ..
// dst_width - 1 (dst_width <= kOnlyYMaxDst). Both tables must hold
// kOnlyYMaxDst entries: the vector kernel may fill whole vectors past
// dst_width with values of no use. sx: source column;
// fx: weight of the column to its right, 0 .. 127, in 1/128 (0 at the last
// source column). xs is the scale in 1/128 pixel; f = xs * dx wraps modulo
// 2^32 like the reference.
void only_y_col_table(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx);
void only_y_col_table_ref(uint32_t xs, uint32_t src_width, uint32_t dst_width, uint32_t *sx, uint32_t *fx);

// a + floor(w * (b - a) / 128): the arithmetic shift of the signed product.
inline int32_t only_y_lerp(int32_t a, int32_t b, int32_t w) { return a + ((w * (b - a)) >> kOnlyYFracBits); }

// Destination pixel dx of a row from source rows row0/row1, row weight wy.
// Every interpolated value lies between its four samples, so fits 8 bits.
inline uint8_t only_y_pixel(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width,
                            const uint32_t *sx, const uint32_t *fx, uint32_t dx) {
  const uint32_t s0 = sx[dx], s1 = s0 + (s0 < src_width - 1);
  const int32_t f = static_cast<int32_t>(fx[dx]);
  const int32_t top = only_y_lerp(row0[s0], row0[s1], f);
  const int32_t bottom = only_y_lerp(row1[s0], row1[s1], f);
  return static_cast<uint8_t>(only_y_lerp(top, bottom, static_cast<int32_t>(wy)));
}

// One destination row of dst_width pixels from source rows row0 and row1
// (row1 may equal row0; wy 0 .. 127) with the column table above.
void only_y_row(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width, uint32_t dst_width,
                const uint32_t *sx, const uint32_t *fx, uint8_t *out);
void only_y_row_ref(const uint8_t *row0, const uint8_t *row1, uint32_t wy, uint32_t src_width, uint32_t dst_width,
                    const uint32_t *sx, const uint32_t *fx, uint8_t *out);

// The whole luma-only resize computed one pixel at a time, table included;
// same checks, messages and results as img_resize_bl_only_y.
int img_resize_bl_only_y_ref(img_buf *src, img_buf *dst);

// |sum| of a filter response taken modulo 2^32; INT32_MIN stays INT32_MIN.
inline int32_t filter_wrapped_abs(uint32_t sum) {
  const int32_t s = static_cast<int32_t>(sum);
  return s < 0 ? static_cast<int32_t>(0u - sum) : s;
}

// Interior of the edge filter: rows 1 .. height - 2, columns 1 .. width - 2
// of dst (width x height, packed) from src with the nine weights. Needs
// width, height >= 3. Sums modulo 2^32, then |sum| (INT32_MIN stays).
void filter_interior(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src, const int32_t *kernel);
void filter_interior_ref(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                         const int32_t *kernel);

// The whole edge filter by the replicated-border formula, pixel by pixel;
// same contract as zva_filter_cal_fast.
int32_t zva_filter_cal_ref(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                           const int32_t *kernel);

// Brightness sums of the 40 x 40 face image (packed rows): rows 0-19, rows
// 20-39, columns 0-19, columns 20-39.
struct iqa_face_sums {
  uint32_t top;
  uint32_t bottom;
  uint32_t left;
  uint32_t right;
};
iqa_face_sums face_sums(const uint8_t *face);
iqa_face_sums face_sums_ref(const uint8_t *face);

// Brightness figures of the face image: mean 0 .. 255 and the imbalance
// between its upper and lower half, both from the sums above.
struct iqa_statistic {
  uint32_t mean;
  uint32_t vertical_imbalance;
};
iqa_statistic zva_iqa_get_statistic(const iqa_face_sums &sums);

// The scores computed from figures alone (no pixels): exposed so that their
// scales can be checked value by value.
uint8_t iqa_brightness_score(uint32_t mean);
uint8_t iqa_symmetry_score(const iqa_face_sums &sums);
uint8_t iqa_pose_score(const float *angles);
uint8_t iqa_aspect_score(uint32_t face_w, uint32_t face_h);
uint8_t iqa_size_score(uint32_t face_w);
uint8_t iqa_sharpness_score(const int32_t *edges, const uint16_t (*points)[2], const iqa_statistic &stat);
uint8_t iqa_overall_score(const face_iqa_result &r);

#endif  // ZVA_IQA_IQA_INTERNAL_H

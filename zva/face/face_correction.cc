// Face correction: fits the similarity transform that carries five reference
// positions of the output onto five landmarks of the frame (least-squares
// rotation from the SVD of the 2x2 cross matrix of the normalised point
// sets), then warps the frame through it.
#include <math.h>

#include <utility>

#include "zva/face/face_correction_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr int kPoints = 5;
constexpr uint32_t kBorderBlack = 0x808000u;  // luma 0, both chroma 128
constexpr int32_t kBorderFill = 0;

// The 2x2 index-offset containers of the decomposition; each is released
// (block and row table, or vector) when the owner goes out of scope.
struct SvdWork {
  float **u = nullptr;      // p_lm_mul: the cross matrix, then U
  float *sigma = nullptr;   // singular values
  float **v = nullptr;      // p_vt: V
  SvdWork() = default;
  SvdWork(const SvdWork &) = delete;
  SvdWork &operator=(const SvdWork &) = delete;
  ~SvdWork() {
    release(u);
    free_dvector(sigma, 1);
    release(v);
  }
  static void release(float **m) {
    if (m == nullptr) return;
    free_dvector(m[1], 1);
    free_dmatrix(m, 1);
  }
};

// Mean of the x (axis 0) or y (axis 1) values: the integer sum times 0.2.
float mean_of(const uint16_t *pts, int axis) {
  int32_t sum = 0;
  for (int k = 0; k < kPoints; ++k) sum += pts[2 * k + axis];
  return static_cast<float>(sum) * 0.2f;
}

// Negates the second column of a dense row-major 2x2 matrix.
void negate_column2(float *x) {
  x[1] = -x[1];
  x[3] = -x[3];
}

}  // namespace

namespace zva {

void fcr_rotation(const float u_in[4], const float w_in[2], const float v_in[4], float rot[4]) {
  float u[4] = {u_in[0], u_in[1], u_in[2], u_in[3]};
  float v[4] = {v_in[0], v_in[1], v_in[2], v_in[3]};
  if (w_in[0] < w_in[1]) {
    std::swap(u[0], u[1]);
    std::swap(u[2], u[3]);
    std::swap(v[0], v[1]);
    std::swap(v[2], v[3]);
  }
  // The two sign rules fix the signs the decomposition gave its singular
  // vector pairs; negating a pair leaves U diag(w) V^T unchanged.
  int negatives = 0;
  for (float e : u) negatives += e < 0.0f;
  if (negatives != 1) {
    negate_column2(u);
    negate_column2(v);
  }
  if (u[0] * v[0] + u[1] * v[2] < 0.0f) {
    negate_column2(u);
    negate_column2(v);
  }
  float uv[4];
  zva_matrix_multiply(u, v, uv, 2, 2, 2);
  zva_matrix_transpose(uv, rot, 2, 2);
}

int32_t fcr_fit_similarity(const fcr_landmarks &lm, float affine[6]) {
  const float mx = mean_of(lm.src_pts, 0), my = mean_of(lm.src_pts, 1);
  const float rx = mean_of(lm.dst_pts, 0), ry = mean_of(lm.dst_pts, 1);
  float s[2 * kPoints], d[2 * kPoints];
  for (int k = 0; k < kPoints; ++k) {
    s[2 * k] = static_cast<float>(lm.src_pts[2 * k]) - mx;
    s[2 * k + 1] = static_cast<float>(lm.src_pts[2 * k + 1]) - my;
    d[2 * k] = static_cast<float>(lm.dst_pts[2 * k]) - rx;
    d[2 * k + 1] = static_cast<float>(lm.dst_pts[2 * k + 1]) - ry;
  }
  float sigma_s = 0.0f, sigma_d = 0.0f;
  cal_std(s, 2 * kPoints, &sigma_s);
  cal_std(d, 2 * kPoints, &sigma_d);
  // Five coinciding points leave the scale undefined.
  if (!(sigma_s > 0.0f) || !(sigma_d > 0.0f)) return -1;
  for (int i = 0; i < 2 * kPoints; ++i) {
    s[i] /= sigma_s;
    d[i] /= sigma_d;
  }
  float dt[2 * kPoints], cross[4];
  zva_matrix_transpose(d, dt, kPoints, 2);
  zva_matrix_multiply(dt, s, cross, 2, kPoints, 2);

  SvdWork work;
  work.u = zva_dmatrix(1, 2, 1, 2);
  if (work.u == nullptr) {
    ZVA_LOG_AS("fcr_face_correction", 3, ZVA_COLOR_ERROR, "zva_dmatrix p_lm_mul failed");
    return -1;
  }
  work.sigma = zva_dvector(1, 2);
  if (work.sigma == nullptr) {
    ZVA_LOG_AS("fcr_face_correction", 3, ZVA_COLOR_ERROR, "zva_dvector sigma failed");
    return -1;
  }
  work.v = zva_dmatrix(1, 2, 1, 2);
  if (work.v == nullptr) {
    ZVA_LOG_AS("fcr_face_correction", 3, ZVA_COLOR_ERROR, "zva_dmatrix p_vt failed");
    return -1;
  }
  float **u = work.u, **v = work.v;
  float *w = work.sigma;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) u[i + 1][j + 1] = cross[2 * i + j];
  // A failed decomposition leaves U and V undefined: nothing is warped.
  if (cal_svd(u, 2, 2, w, v) != 0) return -1;

  const float ud[4] = {u[1][1], u[1][2], u[2][1], u[2][2]};
  const float wd[2] = {w[1], w[2]};
  const float vd[4] = {v[1][1], v[1][2], v[2][1], v[2][2]};
  float rot[4];
  fcr_rotation(ud, wd, vd, rot);

  const float scale = sigma_s / sigma_d;
  const float l11 = scale * rot[0], l12 = scale * rot[1], l21 = scale * rot[2], l22 = scale * rot[3];
  affine[0] = l11;
  affine[1] = l12;
  affine[2] = mx - (l11 * rx + l12 * ry);
  affine[3] = l21;
  affine[4] = l22;
  affine[5] = my - (l21 * rx + l22 * ry);
  return 0;
}

}  // namespace zva

int32_t fcr_face_correction(const img_buf *src, img_buf *dst, fcr_landmarks lm) {
  if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return -1;
  float affine[6];
  if (zva::fcr_fit_similarity(lm, affine) != 0) return -1;
  return warpaffine_bilinear_yuv420sp(src, dst, affine, kBorderFill, kBorderBlack);
}

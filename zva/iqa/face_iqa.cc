// Face image-quality assessment: crop the face around its landmarks, scale
// it to 40 x 40 grey, measure edges and brightness, and turn these and the
// pose and size figures into scores 0 .. 100. Runs on the caller's thread and
// keeps no state; the two blocks it allocates are freed before it returns.
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "zva/iqa/iqa_internal.h"
#include "zva/zva.h"
#include "zva/zva_convert_internal.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr int32_t kIqaFail = 255;
constexpr uint32_t kCropMargin = 13;  // pixels around the landmarks
constexpr int32_t kLaplacian[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
// Grey weights in 1/128.
constexpr uint32_t kGreyWeights[3] = {38, 75, 15};
constexpr uint32_t kGreyShift = 7;
constexpr int32_t kEdgeCap = 255;
constexpr uint32_t kImbalanceLimit = 23;
constexpr uint32_t kLandmarks = 5;

// Working block of one call: the edge values, then the face image.
struct iqa_work {
  int32_t edges[kIqaFacePixels];
  uint8_t face[kIqaFacePixels];
};
static_assert(sizeof(iqa_work) == 8000);

// Crop window of one axis: the landmarks plus the margin, inside 0 .. S - 1.
struct axis_window {
  uint32_t first;
  uint32_t count;
};

axis_window crop_axis(const uint16_t (*points)[2], int axis, uint32_t size) {
  uint32_t lo = size, hi = 0;
  for (uint32_t k = 0; k < kLandmarks; ++k) {
    lo = std::min<uint32_t>(lo, points[k][axis]);
    hi = std::max<uint32_t>(hi, points[k][axis]);
  }
  const uint32_t first = lo < kCropMargin ? 0 : lo - kCropMargin;
  const uint32_t last = std::min(hi + kCropMargin, size - 1);
  return {first, last - first + 1};
}

// Three-byte pixels to grey, in place (sample k is written after bytes
// 3k .. 3k + 2 were read).
void grey_from_three_bytes(uint8_t *pixels, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const uint8_t *p = pixels + 3 * k;
    pixels[k] = static_cast<uint8_t>((kGreyWeights[0] * p[0] + kGreyWeights[1] * p[1] + kGreyWeights[2] * p[2]) >>
                                     kGreyShift);
  }
}

// Cropping and scaling into work->face; on success moves the landmarks into
// the face image. Returns 0, or kIqaFail with the crop buffer released.
int32_t zva_iqa_img_preprocess(uint8_t *image, uint8_t single_channel, uint32_t size, uint16_t (*points)[2],
                               iqa_work *work) {
  if (image == nullptr) {
    ZVA_ERR("Input is NULL!!\n");
    return kIqaFail;
  }
  const axis_window cols = crop_axis(points, 0, size), rows = crop_axis(points, 1, size);
  const uint32_t bpp = single_channel != 0 ? 1 : 3;
  const size_t pixels = static_cast<size_t>(cols.count) * rows.count;
  uint8_t *crop = static_cast<uint8_t *>(malloc(pixels * bpp));
  if (crop == nullptr) {
    ZVA_ERR("zva_iqa crop_img malloc failed.");
    return kIqaFail;
  }
  img_buf whole{image, size * bpp, size, size};
  img_buf window{crop, cols.count * bpp, cols.count, rows.count};
  // The window lies inside the image by construction; the crop refuses only
  // images too large for its signed 16-bit origin.
  if (img_crop_zva_iqa(&window, (rows.first << 16) | cols.first, &whole, static_cast<int32_t>(bpp)) != 0) {
    free(crop);
    return kIqaFail;
  }
  if (bpp == 3) grey_from_three_bytes(crop, pixels);
  window.stride = cols.count;
  img_buf face{work->face, kIqaFaceSize, kIqaFaceSize, kIqaFaceSize};
  if (img_resize_bl_only_y(&window, &face) != 0) {
    free(crop);
    return kIqaFail;
  }
  // Landmarks beyond the image's right or bottom edge lie beyond the crop;
  // they are kept on the face image's last column or row.
  const float fx = static_cast<float>(kIqaFaceSize) / static_cast<float>(cols.count);
  const float fy = static_cast<float>(kIqaFaceSize) / static_cast<float>(rows.count);
  for (uint32_t k = 0; k < kLandmarks; ++k) {
    const float x = static_cast<float>(points[k][0] - cols.first) * fx;
    const float y = static_cast<float>(points[k][1] - rows.first) * fy;
    points[k][0] = std::min<uint16_t>(saturating_truncate<uint16_t>(x), kIqaFaceSize - 1);
    points[k][1] = std::min<uint16_t>(saturating_truncate<uint16_t>(y), kIqaFaceSize - 1);
  }
  free(crop);
  return 0;
}

// Inclusive range lo .. hi of one axis of a feature window.
struct span {
  uint32_t lo;
  uint32_t hi;
};

// The usual window shape: v - below .. v + above, the upper end 39 when v
// exceeds top_after; near_lo .. near_hi when v <= near.
span feature_span(uint32_t v, uint32_t near, uint32_t near_hi, uint32_t below, uint32_t above, uint32_t top_after) {
  if (v <= near) return {0, near_hi};
  return {v - below, v > top_after ? kIqaFaceSize - 1 : v + above};
}

// Marks the pixels inside the eye, nose and mouth windows of the moved
// landmarks (all 0 .. 39).
void mark_feature_windows(const uint16_t (*p)[2], bool *inside) {
  span cols[4], rows[4];
  cols[0] = feature_span(p[0][0], 9, 15, 9, 6, 33);
  rows[0] = feature_span(p[0][1], 5, 10, 5, 5, 34);
  const uint32_t x2 = p[1][0];
  cols[1] = x2 > 30 ? span{24, 39} : x2 <= 6 ? span{0, x2 + 9} : span{x2 - 6, x2 + 9};
  rows[1] = feature_span(p[1][1], 5, 10, 5, 5, 34);
  cols[2] = feature_span(p[2][0], 7, 15, 7, 8, 31);
  rows[2] = feature_span(p[2][1], 15, 20, 15, 5, 34);
  cols[3] = {std::min(p[3][0], p[4][0]), std::min<uint32_t>(std::max(p[3][0], p[4][0]), kIqaFaceSize - 1)};
  const uint32_t s = p[3][1] + p[4][1], m = s / 2;
  rows[3] = s <= 11 ? span{0, 10} : span{m - 5, m > 34 ? kIqaFaceSize - 1 : m + 5};
  for (int w = 0; w < 4; ++w) {
    for (uint32_t y = rows[w].lo; y <= std::min(rows[w].hi, kIqaFaceSize - 1); ++y)
      for (uint32_t x = cols[w].lo; x <= std::min(cols[w].hi, kIqaFaceSize - 1); ++x)
        inside[y * kIqaFaceSize + x] = true;
  }
}

}  // namespace

iqa_statistic zva_iqa_get_statistic(const iqa_face_sums &sums) {
  const uint32_t diff = sums.top > sums.bottom ? sums.top - sums.bottom : sums.bottom - sums.top;
  return {(sums.top + sums.bottom) / kIqaFacePixels, 2 * diff / kIqaFacePixels};
}

uint8_t iqa_sharpness_score(const int32_t *edges, const uint16_t (*points)[2], const iqa_statistic &stat) {
  bool inside[kIqaFacePixels] = {};
  mark_feature_windows(points, inside);
  int64_t sum[2] = {0, 0};  // outside, inside
  int32_t count[2] = {0, 0};
  for (uint32_t i = 0; i < kIqaFacePixels; ++i) {
    sum[inside[i]] += std::min(edges[i], kEdgeCap);
    ++count[inside[i]];
  }
  const int32_t mean_out = static_cast<int32_t>(sum[0] / (count[0] < 2 ? 1 : count[0]));
  const int32_t mean_in = static_cast<int32_t>(sum[1] / (count[1] < 2 ? 1 : count[1]));
  // Lighting too different between the upper and lower half to compare the
  // regions: the feature edges alone count.
  const int32_t n = stat.vertical_imbalance > kImbalanceLimit ? mean_in / 4 : mean_in - mean_out;
  const int32_t d = static_cast<int32_t>(stat.mean / 5 + 40);
  if (n <= 10) return static_cast<uint8_t>(1000 / d);
  return static_cast<uint8_t>(std::min(100, 100 * n / d));
}

uint8_t iqa_brightness_score(uint32_t mean) {
  const float q = mean >= 120 ? 135.0f : -120.0f;
  return saturating_truncate<uint8_t>((1.0f - static_cast<float>(static_cast<int32_t>(mean) - 120) / q) * 100.0f);
}

uint8_t iqa_symmetry_score(const iqa_face_sums &sums) {
  const uint32_t d = (sums.right > sums.left ? sums.right - sums.left : sums.left - sums.right) / 800;
  if (d >= 129) return 0;
  return saturating_truncate<uint8_t>((1.0f - static_cast<float>(d) / 128.0f) * 100.0f);
}

namespace {

// |angle| in whole degrees, kept to 16 bits; a non-finite angle counts as
// the largest (it cannot be a usable pose).
double pose_degrees(float angle) {
  if (!isfinite(angle)) return 65535;
  return saturating_truncate<uint16_t>(fabs(static_cast<double>(angle)));
}

double positive_or_zero(double v) { return v > 0 ? v : 0; }

}  // namespace

uint8_t iqa_pose_score(const float *angles) {
  const double a = pose_degrees(angles[0]), c = pose_degrees(angles[1]);
  const double s0 = saturating_truncate<uint32_t>(positive_or_zero(100 - 1.25 * a - 0.025 * (a * a)));
  const double s1 = saturating_truncate<uint32_t>(positive_or_zero(100 - 1.1429 * c - 0.1429 * (c * c)));
  return saturating_truncate<uint8_t>((1 - 0.9) * std::max(s0, s1) + 0.9 * std::min(s0, s1));
}

uint8_t iqa_aspect_score(uint32_t face_w, uint32_t face_h) {
  const float ratio = static_cast<float>(face_h) / static_cast<float>(face_w);
  if (!(ratio >= 0.7 && ratio <= 1.6)) return 0;
  return saturating_truncate<uint8_t>((1 - fabs(ratio - 1.15) / (1.6 - 1.15)) * 100);
}

uint8_t iqa_size_score(uint32_t face_w) {
  const double w = face_w;
  double score;
  if (face_w <= 40)
    score = 0.1 * w;
  else if (face_w <= 200)
    score = 0.225 * w - 5;
  else if (face_w <= 600)
    score = 0.1 * w + 20;
  else if (face_w <= 920)
    score = 0.0625 * w + 42.5;
  else if (face_w <= 1080)
    score = 448.5 - 0.406 * w;
  else
    score = 23 - 0.012 * w;
  return std::min<uint8_t>(saturating_truncate<uint8_t>(score), 100);
}

uint8_t iqa_overall_score(const face_iqa_result &r) {
  const uint32_t lo = std::min(r.sharpness, r.pose), hi = std::max(r.sharpness, r.pose);
  uint32_t q = saturating_truncate<uint32_t>(0.6 * lo + 0.2 * hi + 0.05 * r.aspect + 0.05 * r.symmetry + 0.1 * r.brightness);
  const uint32_t weakest = std::min<uint32_t>(lo, r.brightness);
  if (weakest <= 30) q = (weakest + q) / 2;
  if (r.aspect <= 10) q = (q + 2u * r.aspect) / 3;
  return saturating_truncate<uint8_t>(0.6 * q + 0.4 * r.size);
}

extern "C" ZVA_API int32_t zva_iqa(uint8_t *image, uint8_t single_channel, uint32_t face_w, uint32_t face_h,
                                   uint32_t image_size, uint32_t check, uint16_t (*landmarks)[2], float *angles,
                                   face_iqa_result *result) {
  if (angles == nullptr || landmarks == nullptr || result == nullptr || image_size == 0 || face_w == 0 ||
      check == 0 || face_h == 0) {
    ZVA_ERR("Input is NULL!!\n");
    return kIqaFail;
  }
  result->sharpness = result->pose = result->brightness = result->symmetry = 0;
  result->aspect = result->size = result->overall = 0;
  iqa_work *work = static_cast<iqa_work *>(malloc(sizeof(iqa_work)));
  if (work == nullptr) return kIqaFail;
  if (zva_iqa_img_preprocess(image, single_channel, image_size, landmarks, work) != 0) {
    free(work);
    return kIqaFail;
  }
  const iqa_face_sums sums = face_sums(work->face);
  const iqa_statistic stat = zva_iqa_get_statistic(sums);
  zva_filter_cal_fast(work->edges, kIqaFaceSize, kIqaFaceSize, work->face, kLaplacian);
  face_iqa_result scores = *result;
  scores.sharpness = iqa_sharpness_score(work->edges, landmarks, stat);
  scores.brightness = iqa_brightness_score(stat.mean);
  scores.symmetry = iqa_symmetry_score(sums);
  scores.pose = iqa_pose_score(angles);
  scores.aspect = iqa_aspect_score(face_w, face_h);
  scores.size = iqa_size_score(face_w);
  scores.overall = iqa_overall_score(scores);
  *result = scores;
  free(work);
  return 0;
}

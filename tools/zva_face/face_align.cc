/*
 * Turns five landmarks of a face into an upright crop in which they land near five reference
 * positions. align_face rounds both point sets to whole pixels, fits a similarity to them for
 * later use, and hands the same rounded points to the accelerator's face correction, which fills
 * the output frame. The fitted matrix maps output pixels to picture positions; to_picture applies
 * it and to_aligned inverts it. The reference comes from standard_reference or from elsewhere, and
 * check_reference can test it before there is a picture.
 */
#include "zva_face/face_align.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "zva/face/face_correction_internal.h"
#include "zva/zva.h"

namespace face_tool {

namespace {

// The five-point reference of 112 x 112 arcface crops.
constexpr FivePoints kArcface112 = {38.2946, 51.6963, 73.5318, 51.5014, 56.0252,
                                    71.7366, 41.5493, 92.3655, 70.7299, 92.2041};
// The reference's face fits a band 96 pixels wide and 112 high.
constexpr double kFaceBandWidth = 96.0, kFaceBandHeight = 112.0, kArcfaceCentre = 56.0;

std::string point_text(double x, double y) {
  char buf[64];
  snprintf(buf, sizeof buf, "(%g, %g)", x, y);
  return buf;
}

// Whole pixels, as the correction takes them; -1 marks a value no picture holds.
long whole_pixel(double v) { return v > -0.5 && v < 65535.5 ? std::lround(v) : -1; }

// Compares the points after rounding, so landmarks less than a pixel apart can count as one:
// (10.2, 20.4) and (9.8, 20.1) both become (10, 20).
bool all_coincide(const uint16_t *pts) {
  for (int k = 1; k < kLandmarks; ++k)
    if (pts[2 * k] != pts[0] || pts[2 * k + 1] != pts[1]) return false;
  return true;
}

// Rounds the points into `pts`, refusing any that falls outside width x height.
bool to_pixels(const FivePoints &points, int width, int height, const char *what, const char *where,
               uint16_t *pts, std::string *error) {
  // The test is made on the rounded value. With a width of 112, -0.4 becomes 0 and 111.4 becomes
  // 111, and both pass, while 111.5 becomes 112 and is refused. NaN fails both comparisons in
  // whole_pixel and comes back as -1.
  for (int k = 0; k < kLandmarks; ++k) {
    const double x = points[2 * k], y = points[2 * k + 1];
    const long px = whole_pixel(x), py = whole_pixel(y);
    if (px < 0 || py < 0 || px >= width || py >= height) {
      *error = std::string(what) + " " + std::to_string(k + 1) + " " + point_text(x, y) + " lies outside the " +
               std::to_string(width) + " x " + std::to_string(height) + " " + where;
      return false;
    }
    // The cast cannot cut anything off: whole_pixel returns at most 65535, and negative values
    // were refused above.
    pts[2 * k] = static_cast<uint16_t>(px);
    pts[2 * k + 1] = static_cast<uint16_t>(py);
  }
  return true;
}

}  // namespace

FivePoints standard_reference(int width, int height) {
  // The smaller ratio wins, so the band fits in both directions. For 192 x 112 the ratios are 2
  // and 1, s is 1, and the first x moves from 38.2946 to (38.2946 - 56) * 1 + 96 = 78.2946.
  const double s = std::min(width / kFaceBandWidth, height / kFaceBandHeight);
  FivePoints out;
  for (int k = 0; k < kLandmarks; ++k) {
    out[2 * k] = (kArcface112[2 * k] - kArcfaceCentre) * s + width / 2.0;
    out[2 * k + 1] = (kArcface112[2 * k + 1] - kArcfaceCentre) * s + height / 2.0;
  }
  return out;
}

bool check_reference(const FivePoints &reference, int width, int height, std::string *error) {
  // The rounded points are thrown away. Using the same to_pixels as align_face means that a
  // reference passing here also passes the range check there for the same output size.
  uint16_t pts[2 * kLandmarks];
  if (!to_pixels(reference, width, height, "reference point", "output", pts, error)) return false;
  if (all_coincide(pts)) {
    *error = "the five reference points coincide";
    return false;
  }
  return true;
}

bool align_face(tools::Nv12Frame &frame, const FivePoints &landmarks, const OutputGeometry &geometry,
                AlignedFace *out, std::string *error) {
  fcr_landmarks lm{};
  if (!to_pixels(landmarks, frame.width, frame.height, "landmark", "picture", lm.src_pts, error) ||
      !to_pixels(geometry.reference, geometry.width, geometry.height, "reference point", "output", lm.dst_pts,
                 error))
    return false;
  if (all_coincide(lm.src_pts)) {
    *error = "the five landmarks coincide at " + point_text(lm.src_pts[0], lm.src_pts[1]) +
             ", so no scale can be fitted to them";
    return false;
  }
  // The matrix is kept for mapping positions between the two images; the correction below is given
  // the points, not this matrix. Coinciding landmarks had to be refused before this fit.
  if (zva::fcr_fit_similarity(lm, out->affine) != 0) {
    *error = "no transform fits the landmarks";
    return false;
  }
  out->image.width = geometry.width;
  out->image.height = geometry.height;
  // NV12 takes one luma byte per pixel plus half as many chroma bytes: 112 x 112 gives 12544 +
  // 6272 = 18816. The cast comes first so that the product is computed in size_t.
  out->image.bytes.assign(static_cast<size_t>(geometry.width) * geometry.height * 3 / 2, 0);
  const img_buf src{frame.luma(), static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.width),
                    static_cast<uint32_t>(frame.height)};
  img_buf dst{out->image.luma(), static_cast<uint32_t>(geometry.width), static_cast<uint32_t>(geometry.width),
              static_cast<uint32_t>(geometry.height)};
  if (fcr_face_correction(&src, &dst, lm) != 0) {
    *error = "the face correction failed";
    return false;
  }
  return true;
}

// The matrix is stored row by row, with the offsets in elements 2 and 5. With {2, 0, 10, 0, 2, 20}
// the output position (5, 5) lies at (20, 30) in the picture.
void to_picture(const float affine[6], double x, double y, double *px, double *py) {
  *px = affine[0] * x + affine[1] * y + affine[2];
  *py = affine[3] * x + affine[4] * y + affine[5];
}

void to_aligned(const float affine[6], double x, double y, double *ax, double *ay) {
  // A similarity with a non-zero scale, so the linear part is invertible.
  const double det = static_cast<double>(affine[0]) * affine[4] - static_cast<double>(affine[1]) * affine[3];
  // The offset is taken off before the inverse of the 2 x 2 part is applied. With {2, 0, 10, 0, 2,
  // 20} and (20, 30), dx and dy are 10, det is 4, and both results are 2 * 10 / 4 = 5.
  const double dx = x - affine[2], dy = y - affine[5];
  *ax = (affine[4] * dx - affine[1] * dy) / det;
  *ay = (-affine[3] * dx + affine[0] * dy) / det;
}

}  // namespace face_tool

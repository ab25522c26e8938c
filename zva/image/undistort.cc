// Lens undistortion: the mapping table of the radial-tangential and fisheye
// models, and the per-frame remap of the luma plane through it.
//
// The table formulas fix where single and double precision are used, so that
// the same lens gives the same table everywhere; keep the order of the terms.
#include <math.h>

#include "zva/image/nearest_internal.h"
#include "zva/zva.h"

namespace {

// Stored for a coordinate that does not fit 16 bits: negative, so the remap
// skips the pixel.
constexpr int16_t kMapOutside = INT16_MIN;

int16_t map_coord(double pos) {
  const double t = trunc(pos);
  if (!(t >= INT16_MIN && t <= INT16_MAX)) return kMapOutside;  // also NaN
  return static_cast<int16_t>(t);
}

// The focal length used to project back: truncated to an integer, taken as
// a signed 16-bit value.
float projection_focal(double f) {
  const double t = trunc(f);
  if (!(t >= INT32_MIN && t <= INT32_MAX)) return 0.0f;
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(t))));
}

}  // namespace

int32_t calc_mapping_table(uint8_t fisheye, const camera_matrix *cam, const dist_coeffs *dist, undistort_map *map,
                           uint32_t width, uint32_t height) {
  if (!cam || !dist || !map) return 0;
  const double fx = cam->m[0], cx = cam->m[2], fy = cam->m[4], cy = cam->m[5];
  const double k1 = dist->k[0], k2 = dist->k[1], k3 = dist->k[2], k4 = dist->k[3];
  const float proj_x = projection_focal(fx), proj_y = projection_focal(fy);
  for (uint32_t i = 0; i < height; ++i) {
    const float y = static_cast<float>((i - cy) / fy);
    for (uint32_t j = 0; j < width; ++j) {
      const float x = static_cast<float>((j - cx) / fx);
      float u, v;
      if (!fisheye) {
        const double p1 = k3, p2 = k4;  // (k1, k2, p1, p2) in this model
        const float r2 = x * x + y * y;
        const double radial = 1.0 + k1 * r2 + k2 * static_cast<float>(r2 * r2);
        const float tx = r2 + 2.0f * (x * x);
        const float ty = r2 + 2.0f * (y * y);
        const double xd = 2.0 * p1 * x * y + radial * x + p2 * tx;
        const double yd = radial * y + p1 * ty + 2.0 * p2 * x * y;
        u = static_cast<float>(xd) * proj_x;
        v = static_cast<float>(yd) * proj_y;
      } else {
        const float r = sqrtf(x * x + y * y);
        if (r == 0.0f) {
          // The limit of theta_d / r is 1: the principal point maps to itself.
          u = x * proj_x;
          v = y * proj_y;
        } else {
          const float theta = static_cast<float>(atan(static_cast<double>(r)));
          const float t2 = theta * theta;
          const float t4 = t2 * t2;
          const float t6 = t4 * t2;
          const float t8 = t4 * t4;
          const float theta_d = static_cast<float>((1.0 + k1 * t2 + k2 * t4 + k3 * t6 + k4 * t8) * theta);
          u = ((x * theta_d) / r) * proj_x;
          v = ((y * theta_d) / r) * proj_y;
        }
      }
      undistort_map &e = map[size_t(i) * width + j];
      e.u = map_coord(static_cast<double>(u) + cx);
      e.v = map_coord(static_cast<double>(v) + cy);
    }
  }
  return 0;
}

int32_t undistort_img(const uint8_t *src, uint8_t *dst, const undistort_map *map, uint32_t width, uint32_t height) {
  if (!src || !dst) return -1;
  const size_t count = size_t(width) * height;
  if (count == 0) return 0;
  if (!map) return -1;
  static_assert(sizeof(undistort_map) == 2 * sizeof(int16_t), "entries are (u, v) int16 pairs");
  remap(src, dst, reinterpret_cast<const int16_t *>(map), width, height, count);
  return 0;
}

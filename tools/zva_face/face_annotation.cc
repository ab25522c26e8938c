#include "zva_face/face_annotation.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "zva_face/face_align.h"

namespace face_tool {

namespace {

constexpr uint8_t kLandmarkColours[kLandmarks][3] = {
    {255, 40, 40}, {40, 255, 40}, {60, 120, 255}, {255, 230, 0}, {255, 0, 255}};
constexpr uint8_t kSquareColour[3] = {0, 230, 230};

void paint(tools::RgbPicture *p, long x, long y, const uint8_t rgb[3]) {
  if (x < 0 || y < 0 || x >= p->width || y >= p->height) return;
  memcpy(&p->bytes[(static_cast<size_t>(y) * p->width + x) * 3], rgb, 3);
}

void disc(tools::RgbPicture *p, double cx, double cy, int radius, const uint8_t rgb[3]) {
  const long x0 = std::lround(cx), y0 = std::lround(cy);
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx)
      if (dx * dx + dy * dy <= radius * radius) paint(p, x0 + dx, y0 + dy, rgb);
}

// A line `width` pixels wide, drawn as discs along it; clipped to the picture.
void line(tools::RgbPicture *p, double x1, double y1, double x2, double y2, int width, const uint8_t rgb[3]) {
  // Far-off ends (a huge fitted square) would only cost time outside the picture.
  const double limit = 4.0 * std::max(p->width, p->height);
  x1 = std::clamp(x1, -limit, limit), x2 = std::clamp(x2, -limit, limit);
  y1 = std::clamp(y1, -limit, limit), y2 = std::clamp(y2, -limit, limit);
  const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x2 - x1), std::fabs(y2 - y1)))) + 1;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    disc(p, x1 + (x2 - x1) * t, y1 + (y2 - y1) * t, width / 2, rgb);
  }
}

}  // namespace

bool write_face_annotation(const std::string &path, const tools::Nv12Frame &frame, const std::vector<FaceMarks> &faces,
                           std::string *error) {
  tools::RgbPicture picture = tools::nv12_to_rgb(frame);
  const int thin = std::max(1, std::min(picture.width, picture.height) / 300);
  for (const FaceMarks &f : faces) {
    if (f.fitted) {
      const double corners[4][2] = {{0, 0}, {double(f.width), 0}, {double(f.width), double(f.height)},
                                    {0, double(f.height)}};
      double px[4], py[4];
      for (int c = 0; c < 4; ++c) to_picture(f.affine, corners[c][0], corners[c][1], &px[c], &py[c]);
      for (int c = 0; c < 4; ++c)
        line(&picture, px[c], py[c], px[(c + 1) % 4], py[(c + 1) % 4], c == 0 ? 3 * thin : thin, kSquareColour);
    }
    for (int k = 0; k < kLandmarks; ++k)
      disc(&picture, f.landmarks[2 * k], f.landmarks[2 * k + 1], 2 * thin, kLandmarkColours[k]);
  }
  return tools::write_png(path, picture, error);
}

}  // namespace face_tool

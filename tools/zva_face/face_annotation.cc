/*
 * Draws on an RGB copy of the frame and writes it as a PNG, leaving the frame itself unchanged.
 * For a fitted face the four corners of the output are carried into the picture with to_picture,
 * joined by lines and given a label; the landmarks are drawn for refused faces too. Lines are rows
 * of filled squares, so clipping is left to fill_rect, and coordinates are clamped before they
 * become integers.
 */
#include "zva_face/face_annotation.h"

#include <algorithm>
#include <cmath>

#include "common/annotate.h"
#include "common/font.h"
#include "zva_face/face_align.h"

namespace face_tool {

namespace {

constexpr uint8_t kLandmarkColours[kLandmarks][3] = {
    {255, 40, 40}, {40, 255, 40}, {60, 120, 255}, {255, 230, 0}, {255, 0, 255}};
constexpr uint8_t kSquareColour[3] = {0, 230, 230};
constexpr uint8_t kLabelText[3] = {0, 0, 0};

// A filled square of side 2 * half + 1 about (x, y), clipped to the picture.
void dot(tools::RgbPicture *p, double x, double y, int half, const uint8_t rgb[3]) {
  // Far-off points (a huge fitted square) only cost time outside the picture.
  const double limit = 4.0 * std::max(p->width, p->height);
  // Clamping comes before the conversion because a huge double does not fit an int. The limit is
  // four times the longer side, so a clamped point still lies well outside the picture.
  const int cx = static_cast<int>(std::lround(std::clamp(x, -limit, limit)));
  const int cy = static_cast<int>(std::lround(std::clamp(y, -limit, limit)));
  tools::fill_rect(p, {cx - half, cy - half, cx + half, cy + half}, rgb);
}

void line(tools::RgbPicture *p, double x1, double y1, double x2, double y2, int half, const uint8_t rgb[3]) {
  const double limit = 4.0 * std::max(p->width, p->height);
  // One step covers less than a pixel along the longer axis, so short lines have no gaps: (0,0) to
  // (30,10) takes 31 steps. The cap bounds the work for a huge square, at 8001 steps in a 1000 x
  // 500 picture. The added 1 keeps the division below from being by zero when both ends are equal.
  const double length = std::min(std::max(std::fabs(x2 - x1), std::fabs(y2 - y1)), 2 * limit);
  const int steps = static_cast<int>(std::ceil(length)) + 1;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    dot(p, x1 + (x2 - x1) * t, y1 + (y2 - y1) * t, half, rgb);
  }
}

// "face K" above the top-left of the square's bounding box.
void label(tools::RgbPicture *p, const double px[4], const double py[4], size_t k) {
  const double limit = 4.0 * std::max(p->width, p->height);
  auto at = [&](double v) { return static_cast<int>(std::lround(std::clamp(v, -limit, limit))); };
  // The square may be rotated, so its first corner need not be the leftmost or topmost one; the
  // extremes are taken over the four.
  const tools::PixelBox box{at(*std::min_element(px, px + 4)), at(*std::min_element(py, py + 4)),
                            at(*std::max_element(px, px + 4)), at(*std::max_element(py, py + 4))};
  const std::string text = "face " + std::to_string(k);
  const tools::LabelLayout l = tools::label_layout(p->width, p->height, box, text);
  tools::fill_rect(p, l.rect, kSquareColour);
  tools::draw_text(p, l.text_x, l.text_y, text, l.scale, kLabelText);
}

}  // namespace

bool write_face_annotation(const std::string &path, const tools::Nv12Frame &frame, const std::vector<FaceMarks> &faces,
                           std::string *error) {
  tools::RgbPicture picture = tools::nv12_to_rgb(frame);
  const int scale = tools::annotation_scale(picture.width, picture.height);
  for (size_t k = 0; k < faces.size(); ++k) {
    const FaceMarks &f = faces[k];
    if (f.fitted) {
      const double corners[4][2] = {{0, 0}, {double(f.width), 0}, {double(f.width), double(f.height)},
                                    {0, double(f.height)}};
      double px[4], py[4];
      for (int c = 0; c < 4; ++c) to_picture(f.affine, corners[c][0], corners[c][1], &px[c], &py[c]);
      // The corners run round the output from its top left, so side 0 is the top edge, and % 4
      // joins the last corner to the first. At scale 2 the top edge is 5 pixels thick and the
      // others 3.
      for (int c = 0; c < 4; ++c)
        line(&picture, px[c], py[c], px[(c + 1) % 4], py[(c + 1) % 4], c == 0 ? scale : scale / 2, kSquareColour);
      label(&picture, px, py, k);
    }
    // Drawn after the outline and label, so this face's own square does not hide its landmarks.
    for (int k5 = 0; k5 < kLandmarks; ++k5)
      dot(&picture, f.landmarks[2 * k5], f.landmarks[2 * k5 + 1], scale + 1, kLandmarkColours[k5]);
  }
  return tools::write_png(path, picture, error);
}

}  // namespace face_tool

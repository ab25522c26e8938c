/*
 * Paints a luma texture once, at construction, then for each requested frame copies it and stamps
 * flat bright rectangles on top. Positions follow from the frame index alone and rendering changes
 * no member, so frames can be made in any order and repeated exactly. Where objects overlap, the
 * later one covers the earlier, but both boxes are returned.
 */
#include "common/camera.h"

#include <string.h>

#include <algorithm>

namespace tools {

namespace {

// Folds a position moving at constant speed into [0, span]: the object
// bounces off the frame's edges.
int bounce(int start, int speed, int index, int span) {
  if (span <= 0) return 0;
  // The way out and back is 2 * span long: with span 100, start 90 and speed 23, frame 1 gives
  // 113, which folds to 87.
  const long period = 2L * span;
  long p = (static_cast<long>(start) + static_cast<long>(speed) * index) % period;
  // The remainder of a negative position is negative, so it is shifted into the period before
  // folding.
  if (p < 0) p += period;
  return static_cast<int>(p <= span ? p : period - p);
}

}  // namespace

SyntheticCamera::SyntheticCamera(int width, int height, int objects) : width_(width), height_(height) {
  background_.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Soft diagonal stripes plus a checker of 32-pixel tiles.
      const int stripes = ((x + y) / 24) % 2 == 0 ? 20 : 0;
      const int tiles = ((x / 32) + (y / 32)) % 2 == 0 ? 25 : 0;
      // At most 60 + 20 + 25 + 10 = 115, which stays under kBackgroundMaxLuma.
      background_[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(60 + stripes + tiles + (x * 13 + y * 7) % 11);
    }
  }
  const int sizes[][2] = {{240, 160}, {180, 240}, {300, 200}, {160, 160}, {220, 120}};
  const int speeds[][2] = {{23, 11}, {-17, 19}, {13, -9}, {-29, -13}, {19, 23}};
  for (int i = 0; i < objects; ++i) {
    const int k = i % 5;
    const int w = std::min(sizes[k][0] * width / 1920 + 8, width / 2);
    const int h = std::min(sizes[k][1] * height / 1080 + 8, height / 2);
    movers_.push_back({w, h, (i * 397 + 50) % std::max(1, width - w), (i * 211 + 40) % std::max(1, height - h),
                       speeds[k][0], speeds[k][1]});
  }
}

std::vector<PixelBox> SyntheticCamera::render(int index, Nv12Frame *frame) const {
  frame->width = width_;
  frame->height = height_;
  frame->bytes.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
  memcpy(frame->luma(), background_.data(), background_.size());
  memset(frame->chroma(), 128, static_cast<size_t>(width_) * height_ / 2);
  std::vector<PixelBox> boxes;
  for (size_t i = 0; i < movers_.size(); ++i) {
    const Mover &m = movers_[i];
    // Even corners line up with the 2x2 chroma blocks; rounding down stays in the frame because
    // bounce never returns less than 0.
    const int x = bounce(m.x0, m.dx, index, width_ - m.w) & ~1;
    const int y = bounce(m.y0, m.dy, index, height_ - m.h) & ~1;
    for (int row = y; row < y + m.h; ++row) memset(frame->luma() + static_cast<size_t>(row) * width_ + x, kObjectLuma, m.w);
    // Colour the object (chroma of its 2x2 blocks) so the pictures tell them apart.
    const uint8_t u = static_cast<uint8_t>(70 + 40 * (i % 3)), v = static_cast<uint8_t>(180 - 30 * (i % 4));
    // With U and V interleaved, a chroma row has as many bytes as a luma row, so the even column x
    // is also the offset of its U byte.
    for (int row = y / 2; row < (y + m.h) / 2; ++row) {
      uint8_t *uv = frame->chroma() + static_cast<size_t>(row) * width_;
      for (int col = x & ~1; col < x + m.w - 1; col += 2) {
        uv[col] = u;
        uv[col + 1] = v;
      }
    }
    boxes.push_back({x, y, x + m.w - 1, y + m.h - 1});
  }
  return boxes;
}

}  // namespace tools

// The simulator's synthetic detector: bright rectangles of the input luma
// become one prediction each, encoded in the output layout of the network
// type so that the type's decoder returns the rectangle.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "accel_sim_model.h"
#include "accel_sim_payload.h"

namespace accel_sim {

namespace {

// Anchor widths and heights of the first anchor of each YOLOv5 layer, in
// input pixels (the decoder's built-in table).
constexpr float kYolov5Anchor0[3][2] = {{10, 13}, {30, 61}, {116, 90}};
// Logit magnitude of a certain yes or no: sigmoid(8) = 0.99966.
constexpr float kSure = 8.0f;

struct Rect {
  float x1, y1, x2, y2;  // pixels; x2 and y2 one past the last bright pixel
};

// Bounding rectangles of the 4-connected regions whose luma >= threshold.
std::vector<Rect> bright_regions(const uint8_t *luma, uint32_t width, uint32_t height, uint32_t stride, int threshold) {
  std::vector<Rect> rects;
  if (luma == nullptr || width == 0 || height == 0) return rects;
  std::vector<uint8_t> seen(size_t{width} * height, 0);
  std::vector<uint32_t> stack;
  auto bright = [&](uint32_t x, uint32_t y) { return luma[size_t{y} * stride + x] >= threshold; };
  for (uint32_t y0 = 0; y0 < height; ++y0) {
    for (uint32_t x0 = 0; x0 < width; ++x0) {
      if (seen[size_t{y0} * width + x0] || !bright(x0, y0)) continue;
      uint32_t minx = x0, maxx = x0, miny = y0, maxy = y0;
      stack.assign(1, y0 * width + x0);
      seen[size_t{y0} * width + x0] = 1;
      while (!stack.empty()) {
        const uint32_t at = stack.back();
        stack.pop_back();
        const uint32_t x = at % width, y = at / width;
        minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
        const int64_t next[4][2] = {{x - 1LL, y}, {x + 1LL, y}, {x, y - 1LL}, {x, y + 1LL}};
        for (const auto &n : next) {
          if (n[0] < 0 || n[1] < 0 || n[0] >= width || n[1] >= height) continue;
          const size_t i = size_t(n[1]) * width + size_t(n[0]);
          if (seen[i] || !bright(uint32_t(n[0]), uint32_t(n[1]))) continue;
          seen[i] = 1;
          stack.push_back(static_cast<uint32_t>(i));
        }
      }
      rects.push_back(Rect{float(minx), float(miny), float(maxx + 1), float(maxy + 1)});
    }
  }
  return rects;
}

float logit(float p) { return logf(p / (1.0f - p)); }

}  // namespace

void detect_into(const Model &model, const accel_sim_layer &layer, const uint8_t *luma, uint32_t width,
                 uint32_t height, uint32_t stride, uint8_t *out) {
  const size_t elements = size_t(layer_bytes(layer) / accel_sim_element_size(layer.fmt));
  const uint32_t classes = model.header.class_num;
  const std::vector<Rect> rects = bright_regions(luma, width, height, stride, layer.params[0]);
  const float s = float(layer.params[1]);
  const uint32_t fmt = layer.fmt;

  if (layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV3) {
    // Planar: [anchor][channel][cell]; empty cells say a sure "no".
    const uint32_t lw = layer.width, lh = layer.height, cells = lw * lh, per = classes + 5;
    for (size_t i = 0; i < elements; ++i) {
      const size_t ch = (i / cells) % per;
      store_fixed(out, fmt, i, ch >= 4 ? -kSure : 0.0f);
    }
    const float netw = float(lw) * s, neth = float(lh) * s;
    for (const Rect &r : rects) {
      const float cx = (r.x1 + r.x2) / 2 / netw * lw, cy = (r.y1 + r.y2) / 2 / neth * lh;
      const uint32_t col = std::min(uint32_t(cx), lw - 1), row = std::min(uint32_t(cy), lh - 1);
      const size_t base = size_t(row) * lw + col;
      if (base + size_t(per) * cells > elements) continue;
      store_fixed(out, fmt, base, logit(std::clamp(cx - col, 0.01f, 0.99f)));
      store_fixed(out, fmt, base + cells, logit(std::clamp(cy - row, 0.01f, 0.99f)));
      store_fixed(out, fmt, base + 2 * cells, logf((r.x2 - r.x1) / float(layer.params[3])));
      store_fixed(out, fmt, base + 3 * cells, logf((r.y2 - r.y1) / float(layer.params[4])));
      store_fixed(out, fmt, base + 4 * cells, kSure);
      store_fixed(out, fmt, base + 5 * cells, kSure);
    }
    return;
  }

  for (size_t i = 0; i < elements; ++i) store_fixed(out, fmt, i, 0.0f);
  const uint32_t cols = uint32_t(float(width) / s), rows = uint32_t(float(height) / s);
  if (cols == 0 || rows == 0) return;
  for (const Rect &r : rects) {
    const float cx = (r.x1 + r.x2) / 2, cy = (r.y1 + r.y2) / 2;
    const uint32_t x = std::min(uint32_t(cx / s), cols - 1), y = std::min(uint32_t(cy / s), rows - 1);
    if (layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV5) {
      // [anchor][row][col][tx ty tw th obj classes], anchor 0 only.
      const int row_of_table = std::clamp(layer.params[2], 0, 2);
      const float aw = kYolov5Anchor0[row_of_table][0], ah = kYolov5Anchor0[row_of_table][1];
      const size_t base = (size_t(y) * cols + x) * (classes + 5);
      if (base + classes + 5 > elements) continue;
      store_fixed(out, fmt, base + 0, (cx / s - float(x) + 0.5f) / 2);
      store_fixed(out, fmt, base + 1, (cy / s - float(y) + 0.5f) / 2);
      store_fixed(out, fmt, base + 2, sqrtf((r.x2 - r.x1) / (4 * aw)));
      store_fixed(out, fmt, base + 3, sqrtf((r.y2 - r.y1) / (4 * ah)));
      store_fixed(out, fmt, base + 4, 1.0f);
      store_fixed(out, fmt, base + 5, 1.0f);
    } else {
      // [row][col][l t r b classes], distances from the cell centre in strides.
      const size_t base = (size_t(y) * cols + x) * (classes + 4);
      if (base + classes + 4 > elements) continue;
      store_fixed(out, fmt, base + 0, float(x) + 0.5f - r.x1 / s);
      store_fixed(out, fmt, base + 1, float(y) + 0.5f - r.y1 / s);
      store_fixed(out, fmt, base + 2, r.x2 / s - (float(x) + 0.5f));
      store_fixed(out, fmt, base + 3, r.y2 / s - (float(y) + 0.5f));
      store_fixed(out, fmt, base + 4, 1.0f);
    }
  }
}

}  // namespace accel_sim

#include "common/annotate.h"

#include <stdlib.h>

#include <algorithm>

#include "common/font.h"

namespace tools {

namespace {

// Each hue in a light and a dark form; the one further in brightness from
// the pixels around the box is drawn.
struct Hue {
  uint8_t light[3];
  uint8_t dark[3];
};
constexpr Hue kHues[] = {
    {{255, 150, 150}, {150, 0, 0}},  {{150, 255, 150}, {0, 100, 0}}, {{150, 200, 255}, {0, 0, 170}},
    {{255, 255, 120}, {90, 70, 0}},  {{255, 160, 255}, {120, 0, 120}}, {{140, 255, 255}, {0, 90, 90}},
};
constexpr uint8_t kBlack[3] = {0, 0, 0};
constexpr uint8_t kWhite[3] = {255, 255, 255};
constexpr int kSurroundPixels = 8;  // how far around the box is looked at

// Mean brightness of the band just outside the box, where the label goes
// and against which the outline is seen; the box's own edge when the box
// fills the picture.
int surrounding_luma(const RgbPicture &picture, const PixelBox &box) {
  long long sum = 0, count = 0;
  auto add = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
    sum += luma_of(&picture.bytes[(static_cast<size_t>(y) * picture.width + x) * 3]);
    ++count;
  };
  for (int d = 1; d <= kSurroundPixels; ++d) {
    for (int x = box.x1 - d; x <= box.x2 + d; ++x) {
      add(x, box.y1 - d);
      add(x, box.y2 + d);
    }
    for (int y = box.y1 - d + 1; y < box.y2 + d; ++y) {
      add(box.x1 - d, y);
      add(box.x2 + d, y);
    }
  }
  if (count == 0) {
    for (int x = box.x1; x <= box.x2; ++x) {
      add(x, box.y1);
      add(x, box.y2);
    }
  }
  return count == 0 ? 128 : static_cast<int>(sum / count);
}

const uint8_t *contrasting(const Hue &hue, int around) {
  return abs(luma_of(hue.light) - around) >= abs(luma_of(hue.dark) - around) ? hue.light : hue.dark;
}

}  // namespace

int luma_of(const uint8_t rgb[3]) { return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000; }

int annotation_scale(int width, int height) { return std::max(1, std::min(width, height) / 300); }

LabelLayout label_layout(int width, int height, const PixelBox &box, const std::string &label) {
  LabelLayout l{};
  l.scale = annotation_scale(width, height);
  const int pad = l.scale;
  const int w = text_width(label, l.scale) + 2 * pad;
  const int h = text_height(l.scale) + 2 * pad;
  const int x = std::max(0, std::min(box.x1, width - w));
  const int y = box.y1 - h >= 0 ? box.y1 - h : std::max(0, std::min(box.y1, height - h));
  l.rect = {x, y, x + w - 1, y + h - 1};
  l.text_x = x + pad;
  l.text_y = y + pad;
  return l;
}

void draw_labelled_boxes(RgbPicture *picture, const std::vector<LabelledBox> &boxes) {
  const int thickness = std::max(2, annotation_scale(picture->width, picture->height));
  // Colours are chosen on the picture as it came, so that one box's label
  // does not decide the colour of the next.
  std::vector<const uint8_t *> colours;
  for (const LabelledBox &b : boxes) {
    const Hue &hue = kHues[static_cast<size_t>(std::max(0, b.colour_index)) % (sizeof kHues / sizeof kHues[0])];
    colours.push_back(contrasting(hue, surrounding_luma(*picture, b.box)));
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    const LabelledBox &b = boxes[i];
    const uint8_t *colour = colours[i];
    draw_box(picture, b.box, colour, thickness);
    if (b.label.empty()) continue;
    const LabelLayout l = label_layout(picture->width, picture->height, b.box, b.label);
    fill_rect(picture, l.rect, colour);
    const int fill = luma_of(colour);
    draw_text(picture, l.text_x, l.text_y, b.label, l.scale, fill >= 128 ? kBlack : kWhite);
  }
}

}  // namespace tools

// Labelled boxes on pictures: an outline around each box and, beside it, a
// filled label with its text, in a colour chosen to stand out from the
// picture around that box.
#ifndef TOOLS_COMMON_ANNOTATE_H
#define TOOLS_COMMON_ANNOTATE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common/picture.h"

namespace tools {

struct LabelledBox {
  PixelBox box;
  std::string label;  // "person 0.93"
  int colour_index;   // the same index gives the same hue (a class)
};

// Where a label goes: above the box's top-left corner, or just inside the
// box when there is no room above; moved left to stay within the picture.
struct LabelLayout {
  PixelBox rect;   // the filled part
  int scale;       // size of a font dot in pixels
  int text_x, text_y;
};

// The size of a font dot and the width of outlines for a picture: larger
// pictures get larger text, so a label stays readable once the picture is
// shown scaled down.
int annotation_scale(int width, int height);
LabelLayout label_layout(int width, int height, const PixelBox &box, const std::string &label);

// Draws every box, its outline and its label.
void draw_labelled_boxes(RgbPicture *picture, const std::vector<LabelledBox> &boxes);

// Perceived brightness (BT.601 weights), 0 to 255.
int luma_of(const uint8_t rgb[3]);

}  // namespace tools

#endif  // TOOLS_COMMON_ANNOTATE_H

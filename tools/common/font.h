// A small bitmap font of the project's own for labels on pictures: every
// printable ASCII character in a cell of 5 x 7 dots, drawn at a whole-number
// scale.
#ifndef TOOLS_COMMON_FONT_H
#define TOOLS_COMMON_FONT_H

#include <stdint.h>

#include <string>

#include "common/picture.h"

namespace tools {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;  // one dot between characters

// The dots of a character, kGlyphWidth x kGlyphHeight, row by row: '#' set,
// '.' clear. A character outside printable ASCII is drawn as '?'.
const char *glyph_dots(char c);

// Width and height in pixels of a text drawn at `scale`.
int text_width(const std::string &text, int scale);
inline int text_height(int scale) { return kGlyphHeight * scale; }

// Draws the set dots of the text with its top-left corner at (x, y), each dot
// a scale x scale square, clipped to the picture.
void draw_text(RgbPicture *picture, int x, int y, const std::string &text, int scale, const uint8_t rgb[3]);

}  // namespace tools

#endif  // TOOLS_COMMON_FONT_H

/*
 * Turns the pixels of a drawn label back into text by sampling each glyph dot and looking the
 * pattern up in the font. The caller supplies the layout and the number of characters.
 */
#include "label_reader.h"

#include "common/font.h"

namespace tools_test {

const uint8_t *pixel(const tools::RgbPicture &p, int x, int y) {
  return &p.bytes[(static_cast<size_t>(y) * p.width + x) * 3];
}

std::string read_label(const tools::RgbPicture &p, const tools::LabelLayout &l, size_t length) {
  // The label's top-left corner must be bare fill, since every dot is judged against it.
  const uint8_t *fill = pixel(p, l.rect.x1, l.rect.y1);
  auto is_fill = [fill](const uint8_t *q) { return q[0] == fill[0] && q[1] == fill[1] && q[2] == fill[2]; };
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    std::string dots;
    const int left = l.text_x + static_cast<int>(i) * tools::kGlyphAdvance * l.scale;
    // Samples the middle of each dot: at scale 3 the offset is 1, at scale 1 it is 0.
    for (int row = 0; row < tools::kGlyphHeight; ++row)
      for (int col = 0; col < tools::kGlyphWidth; ++col)
        dots += is_fill(pixel(p, left + col * l.scale + l.scale / 2, l.text_y + row * l.scale + l.scale / 2)) ? '.'
                                                                                                              : '#';
    char found = '\x01';
    for (char c = ' '; c <= '~'; ++c)
      if (dots == tools::glyph_dots(c)) found = c;
    text += found;
  }
  return text;
}

}  // namespace tools_test

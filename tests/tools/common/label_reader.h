// Reads the text of a drawn label back from the pixels, for tests of every
// program that annotates pictures.
#ifndef TESTS_TOOLS_COMMON_LABEL_READER_H
#define TESTS_TOOLS_COMMON_LABEL_READER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/annotate.h"
#include "common/picture.h"

namespace tools_test {

const uint8_t *pixel(const tools::RgbPicture &p, int x, int y);

// Each character cell of the label is compared with every glyph of the font,
// a dot being set where the pixel differs from the label's fill; a cell that
// matches no glyph reads as '\x01'.
std::string read_label(const tools::RgbPicture &p, const tools::LabelLayout &l, size_t length);

}  // namespace tools_test

#endif  // TESTS_TOOLS_COMMON_LABEL_READER_H

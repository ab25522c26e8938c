// Labelled boxes read back from the pixels: the text in the project's font,
// where the label sits, and colours that stand out from the picture around
// each box.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/annotate.h"
#include "common/font.h"
#include "common/picture.h"
#include "label_reader.h"

namespace {

tools::RgbPicture plain(int w, int h, uint8_t grey) {
  return {w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, grey)};
}

using tools_test::pixel;
using tools_test::read_label;

bool same(const uint8_t *a, const uint8_t *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

TEST(Font, EveryPrintableCharacterHasAGlyphOfItsOwn) {
  std::vector<std::string> seen;
  for (char c = ' '; c <= '~'; ++c) {
    const std::string dots = tools::glyph_dots(c);
    ASSERT_EQ(dots.size(), static_cast<size_t>(tools::kGlyphWidth * tools::kGlyphHeight)) << c;
    EXPECT_EQ(dots.find_first_not_of("#."), std::string::npos) << c;
    for (const std::string &other : seen) EXPECT_NE(dots, other) << "'" << c << "' looks like another character";
    seen.push_back(dots);
    EXPECT_EQ(dots.find('#') == std::string::npos, c == ' ') << c;
  }
  EXPECT_STREQ(tools::glyph_dots('\n'), tools::glyph_dots('?'));
  EXPECT_STREQ(tools::glyph_dots('\xe9'), tools::glyph_dots('?'));
  EXPECT_EQ(tools::text_width("ab", 3), (2 * tools::kGlyphAdvance - 1) * 3);
  EXPECT_EQ(tools::text_width("", 3), 0);
}

TEST(Annotate, LabelsReadBackAtEveryScale) {
  const struct {
    int w, h;
    std::string label;
  } kCases[] = {
      {320, 240, "person 0.93"},
      {1920, 1080, "7 1.00"},
      {640, 640, "Q@{|}~ g_j 0.50"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    tools::RgbPicture p = plain(c.w, c.h, 90);
    const tools::PixelBox box{c.w / 4, c.h / 2, c.w / 2, c.h - 10};
    tools::draw_labelled_boxes(&p, {{box, c.label, 0}});
    const tools::LabelLayout l = tools::label_layout(c.w, c.h, box, c.label);
    EXPECT_EQ(l.scale, tools::annotation_scale(c.w, c.h));
    EXPECT_EQ(l.rect.y2, box.y1 - 1) << "the label sits on the box";
    EXPECT_EQ(l.rect.x1, box.x1);
    EXPECT_EQ(read_label(p, l, c.label.size()), c.label);
  }
  EXPECT_EQ(tools::annotation_scale(320, 240), 1);
  EXPECT_EQ(tools::annotation_scale(1920, 1080), 3);
}

TEST(Annotate, LabelsStayInsideThePicture) {
  const std::string label = "car 0.81";
  // At the top edge the label goes inside the box; at the right edge it is
  // moved left; a box at the bottom-right corner keeps its label in view.
  const struct {
    tools::PixelBox box;
    bool inside_box;
  } kCases[] = {
      {{40, 0, 200, 100}, true},
      {{300, 100, 319, 200}, false},
      {{310, 2, 319, 239}, true},
  };
  for (const auto &c : kCases) {
    const tools::LabelLayout l = tools::label_layout(320, 240, c.box, label);
    EXPECT_GE(l.rect.x1, 0);
    EXPECT_GE(l.rect.y1, 0);
    EXPECT_LE(l.rect.x2, 319);
    EXPECT_LE(l.rect.y2, 239);
    EXPECT_EQ(l.rect.y1 >= c.box.y1, c.inside_box) << c.box.x1 << "," << c.box.y1;
    tools::RgbPicture p = plain(320, 240, 60);
    tools::draw_labelled_boxes(&p, {{c.box, label, 2}});
    EXPECT_EQ(read_label(p, l, label.size()), label);
  }
}

TEST(Annotate, ColoursStandOutFromThePictureAroundEachBox) {
  // A bright picture with one dark region: the box in the dark region is
  // drawn light, the box on the bright part dark, whatever their class.
  tools::RgbPicture p = plain(400, 300, 235);
  tools::fill_rect(&p, {0, 0, 199, 299}, std::vector<uint8_t>{20, 20, 20}.data());
  const tools::PixelBox in_dark{40, 80, 150, 200}, in_light{250, 80, 360, 200};
  for (int colour = 0; colour < 8; ++colour) {
    SCOPED_TRACE(colour);
    tools::RgbPicture q = p;
    tools::draw_labelled_boxes(&q, {{in_dark, "a", colour}, {in_light, "b", colour}});
    const int dark_side = tools::luma_of(pixel(q, in_dark.x1, 150));
    const int light_side = tools::luma_of(pixel(q, in_light.x1, 150));
    EXPECT_GE(dark_side - 20, 100) << "a light outline on the dark part";
    EXPECT_GE(235 - light_side, 100) << "a dark outline on the light part";
    // The label is filled with the outline's colour, its text contrasts.
    const tools::LabelLayout l = tools::label_layout(400, 300, in_dark, "a");
    EXPECT_TRUE(same(pixel(q, l.rect.x1, l.rect.y1), pixel(q, in_dark.x1, 150)));
    EXPECT_EQ(read_label(q, l, 1), "a");
  }
}

TEST(Annotate, TheColourFollowsThePictureOutsideTheBoxNotTheObject) {
  // A bright object on a dark ground, its box tight around it: the label sits
  // on the ground, so box and label are drawn light.
  tools::RgbPicture p = plain(320, 240, 30);
  const tools::PixelBox box{100, 80, 220, 200};
  tools::fill_rect(&p, box, std::vector<uint8_t>{245, 245, 245}.data());
  tools::draw_labelled_boxes(&p, {{box, "x", 0}});
  EXPECT_GE(tools::luma_of(pixel(p, box.x1, 150)), 120);
}

TEST(Annotate, OutlinesAreDrawnWhereTheBoxIs) {
  tools::RgbPicture p = plain(320, 240, 128);
  const tools::PixelBox box{50, 60, 150, 160};
  tools::draw_labelled_boxes(&p, {{box, "", 1}});
  const uint8_t grey[3] = {128, 128, 128};
  EXPECT_FALSE(same(pixel(p, 50, 100), grey));
  EXPECT_FALSE(same(pixel(p, 150, 100), grey));
  EXPECT_FALSE(same(pixel(p, 100, 60), grey));
  EXPECT_FALSE(same(pixel(p, 100, 160), grey));
  EXPECT_TRUE(same(pixel(p, 100, 100), grey)) << "the inside stays as it was";
  EXPECT_TRUE(same(pixel(p, 49, 100), grey));
  EXPECT_TRUE(same(pixel(p, 100, 50), grey)) << "no label without a text";
}

}  // namespace

// Pictures for the host tools: NV12 frames, conversions, boxes and files.
#ifndef TOOLS_COMMON_PICTURE_H
#define TOOLS_COMMON_PICTURE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tools {

// An NV12 frame: luma plane of width x height, then interleaved chroma of
// height/2 rows; stride equals width. Width and height are even.
struct Nv12Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // width * height * 3 / 2

  uint8_t *luma() { return bytes.data(); }
  uint8_t *chroma() { return bytes.data() + static_cast<size_t>(width) * height; }
};

// A box in pixels of the frame.
struct PixelBox {
  int x1, y1, x2, y2;
};

// An 8-bit RGB picture, three bytes per pixel, rows packed.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

// Transparent pixels of a picture with an alpha channel are shown over this
// neutral grey, so that they neither vanish into black nor glare white.
constexpr uint8_t kTransparentBackground = 128;

// Reads a PNG or JPEG file; an alpha channel is composited over
// kTransparentBackground. On failure returns false and says why in `error`.
bool load_picture(const std::string &path, RgbPicture *out, std::string *error);
// Reads raw NV12 of the given size; the file must hold exactly one frame.
bool load_nv12(const std::string &path, int width, int height, Nv12Frame *out, std::string *error);

// BT.601 studio-range conversions. An odd width or height is cut to even.
Nv12Frame rgb_to_nv12(const RgbPicture &rgb);
RgbPicture nv12_to_rgb(const Nv12Frame &frame);

// Draws a rectangle outline `thickness` pixels wide, clipped to the picture.
void draw_box(RgbPicture *picture, const PixelBox &box, const uint8_t rgb[3], int thickness = 3);
// Fills the box (corners included), clipped to the picture.
void fill_rect(RgbPicture *picture, const PixelBox &box, const uint8_t rgb[3]);

bool write_png(const std::string &path, const RgbPicture &picture, std::string *error);

}  // namespace tools

#endif  // TOOLS_COMMON_PICTURE_H

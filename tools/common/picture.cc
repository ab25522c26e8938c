/*
 * Loads pictures from image files or raw NV12, converts between RGB and NV12, draws rectangles and
 * writes PNG. RGB rows are packed at three bytes a pixel without padding. An NV12 frame is a
 * full-size luma plane followed by a half-height plane of interleaved U and V, one pair for each 2
 * x 2 block, so its sides must be even. The loaders and write_png return false with a message in
 * *error.
 */
#include "common/picture.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace tools {

namespace {

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

bool load_picture(const std::string &path, RgbPicture *out, std::string *error) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  int w = 0, h = 0, channels = 0;
  // Asking for 4 channels gives RGBA whatever the file holds, so one loop below serves grey,
  // opaque and transparent pictures.
  unsigned char *pixels = stbi_load_from_file(file, &w, &h, &channels, 4);
  fclose(file);
  if (pixels == nullptr) {
    *error = path + ": not a readable PNG or JPEG image (" + stbi_failure_reason() + ")";
    return false;
  }
  if (w < 2 || h < 2) {
    stbi_image_free(pixels);
    *error = path + ": image is smaller than 2 x 2 pixels";
    return false;
  }
  out->width = w;
  out->height = h;
  out->bytes.resize(static_cast<size_t>(w) * h * 3);
  const size_t count = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *p = pixels + i * 4;
    // Blends the pixel over the background. Adding 127 rounds to the nearest value, and alpha 255
    // keeps the colour exactly: 200 gives 51127 / 255 = 200.
    const int alpha = p[3];
    for (int c = 0; c < 3; ++c)
      out->bytes[i * 3 + c] =
          static_cast<uint8_t>((p[c] * alpha + kTransparentBackground * (255 - alpha) + 127) / 255);
  }
  stbi_image_free(pixels);
  return true;
}

bool load_nv12(const std::string &path, int width, int height, Nv12Frame *out, std::string *error) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) {
    *error = "raw NV12 needs an even size of at least 2 x 2";
    return false;
  }
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // One luma byte per pixel plus half as many chroma bytes: 640 x 480 needs 460800.
  const size_t expected = static_cast<size_t>(width) * height * 3 / 2;
  out->width = width;
  out->height = height;
  out->bytes.assign(expected, 0);
  const size_t got = fread(out->bytes.data(), 1, expected, file);
  // One more read tells a longer file from an exact one. On failure, out already has the new size
  // and whatever was read.
  const bool longer = fgetc(file) != EOF;
  fclose(file);
  if (got != expected || longer) {
    *error = path + ": holds " + (longer ? "more" : std::to_string(got)) + " bytes, a " + std::to_string(width) +
             " x " + std::to_string(height) + " NV12 frame is " + std::to_string(expected);
    return false;
  }
  return true;
}

Nv12Frame rgb_to_nv12(const RgbPicture &rgb) {
  Nv12Frame frame;
  // An odd last column or row is dropped: 641 becomes 640. Source offsets below still use
  // rgb.width, the real row length.
  frame.width = rgb.width & ~1;
  frame.height = rgb.height & ~1;
  frame.bytes.assign(static_cast<size_t>(frame.width) * frame.height * 3 / 2, 128);
  uint8_t *y_plane = frame.luma();
  uint8_t *uv_plane = frame.chroma();
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t *p = &rgb.bytes[(static_cast<size_t>(y) * rgb.width + x) * 3];
      // Fixed-point weights scaled by 256, with 128 added for rounding. White gives (56100 + 128)
      // >> 8 = 219, plus 16 = 235; black gives 16.
      y_plane[static_cast<size_t>(y) * frame.width + x] =
          clamp_byte(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
      // Chroma comes from the top-left pixel of each block, not from an average. As x is even, it
      // is also the byte offset of the pair in its row.
      if ((x & 1) == 0 && (y & 1) == 0) {
        uint8_t *uv = &uv_plane[static_cast<size_t>(y / 2) * frame.width + x];
        uv[0] = clamp_byte(((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8) + 128);
        uv[1] = clamp_byte(((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128);
      }
    }
  }
  return frame;
}

RgbPicture nv12_to_rgb(const Nv12Frame &frame) {
  RgbPicture rgb;
  rgb.width = frame.width;
  rgb.height = frame.height;
  rgb.bytes.resize(static_cast<size_t>(rgb.width) * rgb.height * 3);
  const uint8_t *y_plane = frame.bytes.data();
  const uint8_t *uv_plane = y_plane + static_cast<size_t>(frame.width) * frame.height;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      // The reverse scaling: luma 235 gives c = 219, and (298 * 219 + 128) >> 8 = 255 without
      // colour. Brighter luma overshoots, hence the clamping.
      const int c = y_plane[static_cast<size_t>(y) * frame.width + x] - 16;
      // Halving y and clearing the low bit of x make the four pixels of a block share one pair.
      const uint8_t *uv = &uv_plane[static_cast<size_t>(y / 2) * frame.width + (x & ~1)];
      const int d = uv[0] - 128, e = uv[1] - 128;
      uint8_t *p = &rgb.bytes[(static_cast<size_t>(y) * rgb.width + x) * 3];
      p[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
      p[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
      p[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
    }
  }
  return rgb;
}

void draw_box(RgbPicture *picture, const PixelBox &box, const uint8_t rgb[3], int thickness) {
  // Clips pixel by pixel, so a box may lie partly or wholly outside the picture.
  auto paint = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= picture->width || y >= picture->height) return;
    memcpy(&picture->bytes[(static_cast<size_t>(y) * picture->width + x) * 3], rgb, 3);
  };
  // The corners are inclusive and the border grows inwards: with y1 = 10 and thickness 2, the top
  // edge fills rows 10 and 11.
  for (int t = 0; t < thickness; ++t) {
    for (int x = box.x1; x <= box.x2; ++x) {
      paint(x, box.y1 + t);
      paint(x, box.y2 - t);
    }
    for (int y = box.y1; y <= box.y2; ++y) {
      paint(box.x1 + t, y);
      paint(box.x2 - t, y);
    }
  }
}

void fill_rect(RgbPicture *picture, const PixelBox &box, const uint8_t rgb[3]) {
  // Clipping first keeps the writes in range: at width 100, x2 = 120 becomes 99. A box wholly
  // outside leaves an empty range and paints nothing.
  const int x1 = std::max(box.x1, 0), x2 = std::min(box.x2, picture->width - 1);
  const int y1 = std::max(box.y1, 0), y2 = std::min(box.y2, picture->height - 1);
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x) memcpy(&picture->bytes[(static_cast<size_t>(y) * picture->width + x) * 3], rgb, 3);
}

bool write_png(const std::string &path, const RgbPicture &picture, std::string *error) {
  // The last argument is the row length in bytes, which matches the unpadded rows; a result of 0
  // means failure.
  if (stbi_write_png(path.c_str(), picture.width, picture.height, 3, picture.bytes.data(), picture.width * 3) == 0) {
    *error = path + ": cannot write the PNG file";
    return false;
  }
  return true;
}

}  // namespace tools

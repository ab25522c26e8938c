// A synthetic camera: bright objects moving over a textured background.
#ifndef TOOLS_COMMON_CAMERA_H
#define TOOLS_COMMON_CAMERA_H

#include <vector>

#include "common/picture.h"

namespace tools {

class SyntheticCamera {
 public:
  // Background luma stays below 130; objects are flat luma 235, so any
  // detector of bright regions sees exactly the objects.
  static constexpr int kBackgroundMaxLuma = 130;
  static constexpr int kObjectLuma = 235;

  SyntheticCamera(int width, int height, int objects);

  // Renders frame `index` and returns where its objects are.
  std::vector<PixelBox> render(int index, Nv12Frame *frame) const;

 private:
  struct Mover {
    int w, h;         // size in pixels
    int x0, y0;       // position at frame 0
    int dx, dy;       // pixels per frame
  };
  int width_, height_;
  std::vector<Mover> movers_;
  std::vector<uint8_t> background_;  // luma texture, width x height
};

}  // namespace tools

#endif  // TOOLS_COMMON_CAMERA_H

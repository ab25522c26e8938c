// zva-face as a user runs it: faces aligned onto the reference positions
// (read back from the PNG it writes), the device's quality scores, feature
// similarities, and a clear error with a non-zero exit for input it refuses.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/picture.h"
#include "support/tool_run.h"

namespace {

using test_support::ToolRun;

constexpr double kPi = 3.14159265358979323846;
constexpr const char *kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The landmarks of the astronaut's face, read off the photograph: eyes,
// nose tip, mouth corners.
constexpr double kAstronautFace[10] = {205, 100, 245, 104, 225, 126, 203, 141, 242, 143};

// The common 112 x 112 five-point reference.
constexpr double kArcface[10] = {38.2946, 51.6963, 73.5318, 51.5014, 56.0252,
                                 71.7366, 41.5493, 92.3655, 70.7299, 92.2041};

using Points = std::vector<double>;  // x1, y1, ..., x5, y5

std::string points_json(const Points &p) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < p.size(); ++i) {
    snprintf(buf, sizeof buf, "%s%.10g", i ? "," : "", p[i]);
    s += buf;
  }
  return s + "]";
}

// The luma-like grey of an RGB pixel of a tool's output.
double grey_at(const tools::RgbPicture &p, int x, int y) {
  const uint8_t *px = &p.bytes[(static_cast<size_t>(y) * p.width + x) * 3];
  return (px[0] + px[1] + px[2]) / 3.0;
}

// A point p of the output, placed in the picture by a turn about the
// output's centre, a scale and a move of that centre to (cx, cy).
struct Placement {
  double degrees, scale, cx, cy;
  void apply(double x, double y, int out_w, int out_h, double *px, double *py) const {
    const double a = degrees * kPi / 180, dx = x - out_w / 2.0, dy = y - out_h / 2.0;
    *px = scale * (std::cos(a) * dx - std::sin(a) * dy) + cx;
    *py = scale * (std::sin(a) * dx + std::cos(a) * dy) + cy;
  }
};

class ZvaFace : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/zva_face_test_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  ToolRun run(const std::vector<std::string> &args) { return test_support::run_tool(ZVA_FACE, args); }

  std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }

  std::string write_picture(const std::string &name, const tools::RgbPicture &picture) {
    const std::string path = dir_ + "/" + name;
    std::string error;
    EXPECT_TRUE(tools::write_png(path, picture, &error)) << error;
    return path;
  }

  tools::RgbPicture read_picture(const std::string &path) {
    tools::RgbPicture p;
    std::string error;
    EXPECT_TRUE(tools::load_picture(path, &p, &error)) << error;
    return p;
  }

  // A landmark file naming `picture` with the given faces.
  std::string landmarks_for(const std::string &picture, const std::vector<Points> &faces,
                            const std::string &extra = "") {
    std::string json = "{\"file\": \"" + picture + "\", \"faces\": [";
    for (size_t i = 0; i < faces.size(); ++i) json += (i ? ", " : "") + points_json(faces[i]);
    return write_file(picture + ".json", json + "]" + extra + "}\n");
  }

  std::string dir_;
};

// A grey face-like oval with five bright dots at whole-pixel landmarks.
tools::RgbPicture synthetic_face(int w, int h, const Points &landmarks, double scale) {
  tools::RgbPicture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 50)};
  double cx = 0, cy = 0;
  for (int k = 0; k < 5; ++k) cx += landmarks[2 * k] / 5, cy += landmarks[2 * k + 1] / 5;
  const double rx = 55 * scale, ry = 70 * scale;
  const int dot = static_cast<int>(std::ceil(1.8 * scale));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t v = 50;
      if ((x - cx) * (x - cx) / (rx * rx) + (y - cy) * (y - cy) / (ry * ry) <= 1) v = 130;
      for (int k = 0; k < 5; ++k) {
        const double dx = x - landmarks[2 * k], dy = y - landmarks[2 * k + 1];
        if (dx * dx + dy * dy <= dot * dot) v = 250;
      }
      for (int c = 0; c < 3; ++c) p.bytes[(static_cast<size_t>(y) * w + x) * 3 + c] = v;
    }
  }
  return p;
}

// The brightness-weighted centre of the bright pixels within 4 pixels of (x, y).
void bright_centre(const tools::RgbPicture &p, int x, int y, double *cx, double *cy) {
  double sum = 0, sx = 0, sy = 0;
  for (int yy = std::max(0, y - 4); yy <= std::min(p.height - 1, y + 4); ++yy) {
    for (int xx = std::max(0, x - 4); xx <= std::min(p.width - 1, x + 4); ++xx) {
      const double w = std::max(0.0, grey_at(p, xx, yy) - 190);
      sum += w, sx += w * xx, sy += w * yy;
    }
  }
  *cx = sum > 0 ? sx / sum : -100;
  *cy = sum > 0 ? sy / sum : -100;
}

TEST_F(ZvaFace, AlignedLandmarksLandWithinOnePixelOfTheReference) {
  struct Case {
    const char *name;
    int out_w, out_h;
    Points reference;  // empty: the standard reference for the size
    Placement placement;
  } cases[] = {
      {"112 x 112, turned 20 degrees, doubled", 112, 112, {}, {20, 2.0, 300, 220}},
      {"112 x 112, turned -35 degrees", 112, 112, {}, {-35, 1.3, 200, 260}},
      {"96 x 112, the standard points 8 pixels left", 96, 112, {}, {10, 3.0, 320, 240}},
      {"224 x 224, a face smaller than the output", 224, 224, {}, {-15, 0.9, 400, 200}},
      {"160 x 128 with its own reference", 160, 128, {50, 40, 110, 40, 80, 70, 55, 100, 105, 100}, {60, 1.5, 320, 240}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Points reference = c.reference;
    std::vector<std::string> args = {"align", "--size", std::to_string(c.out_w) + "x" + std::to_string(c.out_h)};
    if (reference.empty()) {
      // The standard points, scaled by min(w / 96, h / 112) about the centre.
      const double s = std::min(c.out_w / 96.0, c.out_h / 112.0);
      for (int k = 0; k < 10; ++k) reference.push_back((kArcface[k] - 56) * s + (k % 2 ? c.out_h : c.out_w) / 2.0);
    } else {
      args.push_back("--reference");
      args.push_back(write_file("reference.json", points_json(reference)));
    }
    Points landmarks;
    for (int k = 0; k < 5; ++k) {
      double x, y;
      c.placement.apply(reference[2 * k], reference[2 * k + 1], c.out_w, c.out_h, &x, &y);
      landmarks.push_back(std::round(x));
      landmarks.push_back(std::round(y));
    }
    const std::string picture = write_picture("face.png", synthetic_face(640, 480, landmarks, c.placement.scale));
    args.insert(args.end(), {"--landmarks", landmarks_for("face.png", {landmarks}), "--out", dir_ + "/out", picture});
    const ToolRun r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string aligned = dir_ + "/out/face.png.face0.png";
    EXPECT_NE(r.out.find("\"aligned\":\"" + aligned + "\""), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const tools::RgbPicture out = read_picture(aligned);
    ASSERT_EQ(out.width, c.out_w);
    ASSERT_EQ(out.height, c.out_h);
    for (int k = 0; k < 5; ++k) {
      // The correction takes whole pixels, so the rounded reference is its aim.
      const int ex = static_cast<int>(std::lround(reference[2 * k]));
      const int ey = static_cast<int>(std::lround(reference[2 * k + 1]));
      double x, y;
      bright_centre(out, ex, ey, &x, &y);
      EXPECT_LE(std::hypot(x - ex, y - ey), 1.0) << "landmark " << k + 1 << " at " << x << "," << y << ", reference "
                                                 << ex << "," << ey;
    }
  }
}

}  // namespace

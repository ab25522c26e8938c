// zva-face as a user runs it: faces aligned onto the reference positions
// (read back from the PNG it writes), the device's quality scores, feature
// similarities, and a clear error with a non-zero exit for input it refuses.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/picture.h"
#include "run_tool.h"

namespace {

using tools_test::ToolRun;

// Runs zva-face with its three commands on generated input and checks the exit code, the JSON
// lines, the messages and the pictures it writes. Geometry is tested backwards: known output
// points are placed into a picture by a turn, a scale and a move, dots are painted there, and
// after alignment the dots must be back where they started. Landmark files are written beside the
// pictures they name, because names in them are relative. A second fixture does the same with a
// real photograph and is skipped where that is not installed.
constexpr double kPi = 3.14159265358979323846;
constexpr const char *kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The landmarks of the astronaut's face, read off the photograph: eyes,
// nose tip, mouth corners.
constexpr double kAstronautFace[10] = {205, 100, 245, 104, 225, 126, 203, 141, 242, 143};

// The common 112 x 112 five-point reference.
constexpr double kArcface[10] = {38.2946, 51.6963, 73.5318, 51.5014, 56.0252,
                                 71.7366, 41.5493, 92.3655, 70.7299, 92.2041};

using Points = std::vector<double>;  // x1, y1, ..., x5, y5

// Takes however many numbers it is given, so that tests can also write a face with nine of them.
std::string points_json(const Points &p) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < p.size(); ++i) {
    // Ten significant digits keep fractions exact enough, while whole numbers appear without a
    // decimal point: 205 gives "205".
    snprintf(buf, sizeof buf, "%s%.10g", i ? "," : "", p[i]);
    s += buf;
  }
  return s + "]";
}

// The luma-like grey of an RGB pixel of a tool's output.
double grey_at(const tools::RgbPicture &p, int x, int y) {
  const uint8_t *px = &p.bytes[(static_cast<size_t>(y) * p.width + x) * 3];
  // A plain mean of the three channels, so on the grey test pictures it returns the painted value
  // itself: 50, 130 or 250.
  return (px[0] + px[1] + px[2]) / 3.0;
}

// A point p of the output, placed in the picture by a turn about the
// output's centre, a scale and a move of that centre to (cx, cy).
struct Placement {
  // The order of the figures in the test table: {20, 2.0, 300, 220} turns by 20 degrees, doubles,
  // and puts the output's centre at (300, 220).
  double degrees, scale, cx, cy;
  void apply(double x, double y, int out_w, int out_h, double *px, double *py) const {
    // Offsets are taken from the centre first, so the centre is unmoved by turn and scale. As y
    // grows downwards, a positive angle turns clockwise on the screen. With {20, 2.0, 300, 220}
    // and a 112 x 112 output, the corner (0, 0) has offsets of -56 and lands at about (233.1,
    // 76.5).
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

  // The working folder matters just to tests that pass relative paths; the others use absolute
  // ones.
  ToolRun run(const std::vector<std::string> &args, const std::string &cwd = "") {
    return tools_test::run_tool(ZVA_FACE, args, cwd);
  }

  std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    // The failure is recorded above; returning here avoids writing through a null pointer.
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

  // If loading fails, the failure is recorded and the picture comes back as load_picture left it,
  // so check its size before reading pixels.
  tools::RgbPicture read_picture(const std::string &path) {
    tools::RgbPicture p;
    std::string error;
    EXPECT_TRUE(tools::load_picture(path, &p, &error)) << error;
    return p;
  }

  // A landmark file naming `picture` with the given faces.
  std::string landmarks_for(const std::string &picture, const std::vector<Points> &faces,
                            const std::string &extra = "") {
    // The picture is named without a folder, which works because this file is written into the
    // same folder as the picture.
    std::string json = "{\"file\": \"" + picture + "\", \"faces\": [";
    for (size_t i = 0; i < faces.size(); ++i) {
      if (i != 0) json += ", ";
      json += points_json(faces[i]);
    }
    // The running number gives each call a file of its own, such as "small.png.1.json" and
    // "small.png.2.json". Tables of cases create their files before the first run, so with one
    // shared name just the last would remain. `extra` lands after the faces array inside the
    // object and must therefore begin with a comma.
    return write_file(picture + "." + std::to_string(++landmark_files_) + ".json", json + "]" + extra + "}\n");
  }

  // A call the tool refuses: its exit status and a piece of its message.
  struct Refusal {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    const char *error;
  };
  // Besides the code and the message, standard output has to stay empty: a refused call prints no
  // partial result.
  void expect_refused(const Refusal &c) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }

  std::string dir_;
  // googletest builds a new fixture for each test, so the count starts again at 0 in each of them.
  int landmark_files_ = 0;
};

// A grey face-like oval with five bright dots at whole-pixel landmarks.
tools::RgbPicture synthetic_face(int w, int h, const Points &landmarks, double scale) {
  tools::RgbPicture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 50)};
  double cx = 0, cy = 0;
  // The oval is centred on the mean of the five landmarks, so it follows the face when the
  // landmarks are turned.
  for (int k = 0; k < 5; ++k) cx += landmarks[2 * k] / 5, cy += landmarks[2 * k + 1] / 5;
  const double rx = 55 * scale, ry = 70 * scale;
  // The radius grows with the scale so that a dot is still about two pixels wide from its centre
  // once the face is brought to output size. Rounding up gives 3 for a scale of 1.3 and 6 for 3.0.
  const int dot = static_cast<int>(std::ceil(1.8 * scale));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t v = 50;
      if ((x - cx) * (x - cx) / (rx * rx) + (y - cy) * (y - cy) / (ry * ry) <= 1) v = 130;
      // Runs after the oval's test so that the dots overwrite it. Their value of 250 is what
      // bright_centre looks for later.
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
  // The window is cut at the picture's edges, so a reference point near the border reads no pixel
  // outside.
  for (int yy = std::max(0, y - 4); yy <= std::min(p.height - 1, y + 4); ++yy) {
    for (int xx = std::max(0, x - 4); xx <= std::min(p.width - 1, x + 4); ++xx) {
      // 190 is midway between the oval at 130 and the dots at 250. Face and background get no
      // weight, a full dot pixel gets 60, and a pixel softened by resampling gets something
      // between, which gives a centre finer than one pixel.
      const double w = std::max(0.0, grey_at(p, xx, yy) - 190);
      // With nothing brighter than 190 in the window the sum stays 0 and the result is (-100,
      // -100), which fails any distance check instead of dividing by zero.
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
      // Odd positions are y values and use half the height, even ones are x values and use half
      // the width. For 96 x 112 the scale is 1 and the first x becomes 38.2946 - 56 + 48 =
      // 30.2946.
      for (int k = 0; k < 10; ++k) reference.push_back((kArcface[k] - 56) * s + (k % 2 ? c.out_h : c.out_w) / 2.0);
    } else {
      args.push_back("--reference");
      args.push_back(write_file("reference.json", points_json(reference)));
    }
    Points landmarks;
    for (int k = 0; k < 5; ++k) {
      double x, y;
      // Goes from the output to the picture, the opposite way to the tool. Aligning has to undo
      // this.
      c.placement.apply(reference[2 * k], reference[2 * k + 1], c.out_w, c.out_h, &x, &y);
      // Rounded because landmarks and dots are to sit on whole pixels. This shifts a point by up
      // to half a pixel each way, part of what the one-pixel limit below allows for.
      landmarks.push_back(std::round(x));
      landmarks.push_back(std::round(y));
    }
    const std::string picture = write_picture("face.png", synthetic_face(640, 480, landmarks, c.placement.scale));
    // The names are the same in each case, so the picture and the results of the case before are
    // overwritten.
    args.insert(args.end(), {"--landmarks", landmarks_for("face.png", {landmarks}), "--out", dir_ + "/out",
                             "--annotate", dir_ + "/marked", picture});
    const ToolRun r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The name is made of the picture's stem, the number of the face counted from 0, and the
    // ending.
    const std::string aligned = dir_ + "/out/face.face0.png";
    EXPECT_NE(r.out.find("\"aligned\":\"" + aligned + "\""), std::string::npos) << r.out;
    // One line for the one face; a second would mean something else was reported as well.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const tools::RgbPicture out = read_picture(aligned);
    ASSERT_EQ(out.width, c.out_w);
    ASSERT_EQ(out.height, c.out_h);
    for (int k = 0; k < 5; ++k) {
      // The correction takes whole pixels, so the rounded reference is its aim.
      const int ex = static_cast<int>(std::lround(reference[2 * k]));
      const int ey = static_cast<int>(std::lround(reference[2 * k + 1]));
      double x, y;
      // Searches the aligned picture near the aim, not the whole of it, so a dot more than a few
      // pixels off counts as not found or as too far away.
      bright_centre(out, ex, ey, &x, &y);
      EXPECT_LE(std::hypot(x - ex, y - ey), 1.0) << "landmark " << k + 1 << " at " << x << "," << y << ", reference "
                                                 << ex << "," << ey;
    }
    // The annotation outlines the output square where it lies in the picture
    // (the fitted square, within a pixel of the placement).
    const tools::RgbPicture marked = read_picture(dir_ + "/marked/face.png");
    // The first element spells out std::pair so that the type of the list is known; the bare
    // braces after it take the same type.
    for (const auto &corner : {std::pair{0, 0}, {c.out_w, 0}, {c.out_w, c.out_h}, {0, c.out_h}}) {
      double x, y;
      c.placement.apply(corner.first, corner.second, c.out_w, c.out_h, &x, &y);
      bool outlined = false;
      // A field of 3 x 3 pixels about the rounded corner, which allows the outline to be one pixel
      // off.
      for (long yy = std::lround(y) - 1; yy <= std::lround(y) + 1; ++yy)
        for (long xx = std::lround(x) - 1; xx <= std::lround(x) + 1; ++xx) {
          const uint8_t *px = &marked.bytes[(static_cast<size_t>(yy) * marked.width + xx) * 3];
          // Little red with strong green and blue. The painted picture has equal channels
          // throughout, so such a colour can only have been drawn by the tool.
          outlined |= px[0] < 60 && px[1] > 200 && px[2] > 200;
        }
      EXPECT_TRUE(outlined) << "corner " << corner.first << "," << corner.second << " at " << x << "," << y;
    }
  }
}

TEST_F(ZvaFace, RefusedInputsGiveAClearMessageAndANonZeroExit) {
  const Points good = {20, 24, 44, 24, 32, 36, 22, 48, 42, 48};
  // At a scale of 0.4 the oval is 22 pixels to each side and 28 up and down.
  const std::string pic = write_picture("small.png", synthetic_face(64, 64, good, 0.4));
  const std::string lm = landmarks_for("small.png", {good});
  // Building the table writes its files, each under its own name, before the first call. Exit code
  // 1 stands for input that cannot be used and 2 for a wrong command line. Messages count faces
  // from 0 but landmarks from 1, so (70, 48) is landmark 5, beyond the last column 63. For
  // "gone.png" an entry does exist, so that case gets past the lookup and fails on the file
  // itself.
  const Refusal cases[] = {
      {"a landmark outside the picture",
       {"align", "--landmarks", landmarks_for("small.png", {{20, 24, 44, 24, 32, 36, 22, 48, 70, 48}}), "--out", dir_,
        pic},
       1, "small.png: face 0: landmark 5 (70, 48) lies outside the 64 x 64 picture"},
      {"a landmark left of the picture",
       {"quality", "--landmarks", landmarks_for("small.png", {{-3, 24, 44, 24, 32, 36, 22, 48, 42, 48}}), pic}, 1,
       "landmark 1 (-3, 24) lies outside"},
      {"five identical points",
       {"align", "--landmarks", landmarks_for("small.png", {{30, 30, 30, 30, 30, 30, 30, 30, 30, 30}}), "--out", dir_,
        pic},
       1, "the five landmarks coincide at (30, 30)"},
      {"a picture the landmark files do not name",
       {"align", "--landmarks", lm, "--out", dir_, write_picture("other.png", synthetic_face(64, 64, good, 0.4))}, 1,
       "other.png: no landmarks for it"},
      {"a missing picture",
       {"align", "--landmarks", landmarks_for("gone.png", {good}), "--out", dir_, dir_ + "/gone.png"}, 1,
       "gone.png: No such file or directory"},
      {"a missing landmark file", {"align", "--landmarks", dir_ + "/none.json", "--out", dir_, pic}, 1,
       "none.json: No such file or directory"},
      {"landmarks that are not JSON",
       {"align", "--landmarks", write_file("bad.json", "{\"file\": \"small.png\",\n \"faces\": [[1, 2 3]]}"), "--out",
        dir_, pic},
       1, "bad.json: line 2: not valid JSON"},
      {"nine numbers for a face",
       {"align", "--landmarks", landmarks_for("small.png", {{20, 24, 44, 24, 32, 36, 22, 48, 42}}), "--out", dir_, pic},
       1, "small.png: face 0: its landmarks (x1,y1, ..., x5,y5) needs 10 numbers, has 9"},
      {"a reference outside the output",
       {"align", "--reference", write_file("ref.json", "[38,51,73,51,56,71,41,92,70,120]"), "--landmarks", lm, "--out",
        dir_, pic},
       1, "ref.json: reference point 5 (70, 120) lies outside the 112 x 112 output"},
      {"an odd size", {"align", "--size", "111x112", "--landmarks", lm, "--out", dir_, pic}, 2,
       "--size: 111x112 has an odd side"},
      {"quality on a size that is not square", {"quality", "--size", "96x112", "--landmarks", lm, pic}, 2,
       "quality needs a square --size"},
      {"align without --out", {"align", "--landmarks", lm, pic}, 2, "align needs --out DIR"},
      {"an unknown option", {"align", "--bogus", "--landmarks", lm, pic}, 2, "unknown option --bogus"},
      {"an option without its value", {"quality", pic, "--landmarks"}, 2, "option --landmarks needs a value"},
      {"an unknown command", {"straighten", pic}, 2, "unknown command straighten"},
      {"no command", {"--landmarks", lm}, 2, "no command: align, quality or compare"},
      {"a size that is no number", {"align", "--size", "112xabc", "--landmarks", lm, "--out", dir_, pic}, 2,
       "--size: '112xabc' is not WIDTHxHEIGHT"},
      {"an option of another command", {"align", "--feature-len", "512", "--landmarks", lm, "--out", dir_, pic}, 2,
       "--feature-len is for compare only"},
  };
  for (const Refusal &c : cases) expect_refused(c);
}

TEST_F(ZvaFace, AFaceThatIsRefusedDoesNotStopTheOthers) {
  const Points good = {200, 180, 260, 180, 230, 215, 205, 250, 255, 250};
  const std::string pic = write_picture("two.png", synthetic_face(480, 400, good, 1.5));
  // The face that must be refused comes first, so the second one is reached only if the tool
  // carries on.
  const std::string lm = landmarks_for("two.png", {{30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, good});
  const ToolRun r = run({"align", "--landmarks", lm, "--out", dir_ + "/out", "--annotate", dir_ + "/marked", pic});
  // One refused face is enough for exit code 1, even though the other was aligned and written.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("two.png: face 0: the five landmarks coincide"), std::string::npos) << r.err;
  // A face keeps its place in the list: the good one stays number 1, in the line and in the file
  // name, although number 0 gave no result.
  EXPECT_NE(r.out.find("\"face\":1,\"aligned\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"face\":0"), std::string::npos) << r.out;
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/out/two.face1.png").c_str(), &st), 0);
  // The annotation shows the refused face's landmarks too (red first dot).
  const tools::RgbPicture annotated = read_picture(dir_ + "/marked/two.png");
  // The first landmark of the refused face is at (30, 30), where the picture is plain grey unless
  // something was drawn.
  const uint8_t *px = &annotated.bytes[(30u * annotated.width + 30) * 3];
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[1], 100);
}

TEST_F(ZvaFace, AnAnnotationNeverReplacesItsPicture) {
  const Points face = {200, 180, 260, 180, 230, 215, 205, 250, 255, 250};
  const tools::RgbPicture original = synthetic_face(480, 400, face, 1.5);
  const std::string pic = write_picture("same.png", original);
  // Annotations go by the picture's own name, so giving the picture's folder makes the target the
  // picture itself.
  const ToolRun r = run({"quality", "--landmarks", landmarks_for("same.png", {face}), "--annotate", dir_, pic});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(dir_ + "/same.png: not written, it is the picture " + pic + "; give --annotate another folder"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"scores\""), std::string::npos) << "the face is still assessed\n" << r.out;
  // Compares the decoded pixels, which shows that nothing was drawn into the file.
  EXPECT_EQ(read_picture(pic).bytes, original.bytes);
  // Nor does an aligned face replace another picture of the run.
  const std::string x = write_picture("x.png", original);
  // This is exactly the name the crop of face 0 of x.png would get in the same folder.
  const std::string named = write_picture("x.face0.png", original);
  // The second picture has an entry with no faces. It is thus part of the run, and protected as
  // such, without a crop of its own.
  const std::string lm = write_file("both.jsonl", "{\"file\":\"x.png\",\"faces\":[" + points_json(face) +
                                                      "]}\n{\"file\":\"x.face0.png\",\"faces\":[]}\n");
  const ToolRun a = run({"align", "--landmarks", lm, "--out", dir_, x, named});
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_NE(a.err.find(dir_ + "/x.face0.png: not written, it is the picture " + named + "; give --out another folder"),
            std::string::npos)
      << a.err;
  EXPECT_EQ(read_picture(named).bytes, original.bytes);
}

TEST_F(ZvaFace, QualityTakesTheDetectorsBoxAndPose) {
  const Points face = {200, 180, 260, 180, 230, 215, 205, 250, 255, 250};
  const std::string pic = write_picture("posed.png", synthetic_face(480, 400, face, 1.5));
  // `extra` is added to the landmark entry and `expect` must occur in the output. Sizes are
  // differences of the corners: [150, 120, 250, 235] is 100 wide and 115 high, and 262 - 150 gives
  // the width of 112. Two angles are accepted and printed with a third of 0. A box whose left and
  // right edges agree has no width; it still gets a line, with status 255, but the run exits with
  // 1.
  struct Case {
    const char *extra;
    const char *expect;
    int exit_code;
  } cases[] = {
      // The scores of these figures are the assessment's own: pose 68 for a
      // turn of 20 degrees, aspect 99 for 115 / 100, size 20 for a face 112 wide.
      {", \"boxes\": [[150, 120, 250, 235]], \"angles\": [[20, 0, 5]]", "\"pose\":68", 0},
      {", \"boxes\": [[150, 120, 250, 235]], \"angles\": [[20, 0, 5]]", "\"aspect\":99", 0},
      {", \"boxes\": [[150, 120, 250, 235]], \"angles\": [[20, 0]]", "\"face_size\":[100,115],\"angles\":[20,0,0]",
       0},
      {", \"boxes\": [[150, 120, 262, 240]]", "\"size\":20", 0},
      {"", "\"pose\":100", 0},
      {", \"boxes\": [[150, 120, 150, 235]]", "\"status\":255,\"reason\":\"the face box has no width\"", 1},
  };
  for (const Case &c : cases) {
    const ToolRun r = run({"quality", "--landmarks", landmarks_for("posed.png", {face}, c.extra), pic});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.extra << ": " << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.extra << ": " << r.out;
  }
}

TEST_F(ZvaFace, OptionsFollowTheProjectsConventions) {
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: zva-face align --landmarks FILE", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  or:  zva-face compare [--feature-len N] A.bin B.bin"), std::string::npos);
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("zva-face (", 0), 0u) << version.out;

  // "--" ends the options: a picture whose name starts with a dash.
  const Points face = {200, 180, 260, 180, 230, 215, 205, 250, 255, 250};
  write_picture("-dash.png", synthetic_face(480, 400, face, 1.5));
  const std::string lm = landmarks_for("-dash.png", {face});
  // Runs inside the test's folder because the argument itself must begin with a dash, which an
  // absolute path never does. The output folder is relative as well, and the line repeats it as it
  // was given.
  const ToolRun dashed = run({"align", "--landmarks", lm, "--out", "out", "--", "-dash.png"}, dir_);
  EXPECT_EQ(dashed.exit_code, 0) << dashed.err;
  EXPECT_NE(dashed.out.find("\"aligned\":\"out/-dash.face0.png\""), std::string::npos) << dashed.out;
}

TEST_F(ZvaFace, TakesOneLandmarkFilePerPicture) {
  const Points face = {200, 180, 260, 180, 230, 215, 205, 250, 255, 250};
  std::vector<std::string> args = {"align", "--out", dir_ + "/out"};
  for (const char *name : {"first.png", "second.png"}) {
    args.push_back(write_picture(name, synthetic_face(480, 400, face, 1.5)));
    // Pretty-printed, as a person writes a file for one picture.
    const std::string lm = write_file(std::string(name) + ".json", "{\n  \"file\": \"" + std::string(name) +
                                                                       "\",\n  \"faces\": [\n    " +
                                                                       points_json(face) + "\n  ]\n}\n");
    // Inserted straight after the command word, so the files end up in the reverse order of the
    // pictures. The run succeeds only if they are matched by the name inside each file and not by
    // their position.
    args.insert(args.begin() + 1, {"--landmarks", lm});
  }
  const ToolRun r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first.face0.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("second.face0.png"), std::string::npos) << r.out;
}

// A feature file of raw floats.
std::string floats_bytes(const std::vector<float> &v) {
  // Copies the floats as they lie in memory, four bytes each in the machine's byte order, without
  // a header: 512 of them make 2048 bytes.
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float));
}

// n floats, zero but for the given leading values.
std::vector<float> feature(size_t n, std::vector<float> lead) {
  // Fills up with zeros to n values; a longer lead would be cut to n.
  lead.resize(n, 0.0f);
  return lead;
}

TEST_F(ZvaFace, CompareGivesTheLibrarysSimilarity) {
  const std::string a = write_file("a.bin", floats_bytes(feature(512, {1})));
  // 0.6 and 0.8 give a length of 1, and the product with the first vector is simply 0.6.
  const std::string b = write_file("b.bin", floats_bytes(feature(512, {0.6f, 0.8f})));
  const std::string opposite = write_file("opposite.bin", floats_bytes(feature(512, {-1})));
  const std::string pa = write_file("pa.bin", floats_bytes(feature(1536, {0, 0, 1})));
  // Points the same way as the vector above but with a quarter of its length. The expected
  // similarity is 0.25, so the product is not divided by the lengths; a cosine would be 1.
  const std::string pb = write_file("pb.bin", floats_bytes(feature(1536, {0, 0, 0.25f})));
  // A gallery is several features one after another in one file, here 3 x 2048 bytes. Against the
  // first vector they give 1, 0 and 0.5, in file order.
  std::vector<float> three = feature(512, {1});
  const std::vector<float> second = feature(512, {0, 1}), third = feature(512, {0.5f});
  three.insert(three.end(), second.begin(), second.end());
  three.insert(three.end(), third.begin(), third.end());
  const std::string gallery = write_file("gallery.bin", floats_bytes(three));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<const char *> lines;
  } cases[] = {
      {"two faces", {"compare", a, b}, {"\"kind\":\"face\",\"similarity\":0.6,\"norms\":[1,1]"}},
      {"opposite faces are clamped to 0", {"compare", a, opposite}, {"\"similarity\":0,"}},
      {"two persons", {"compare", pa, pb}, {"\"kind\":\"person\",\"similarity\":0.25,\"norms\":[1,0.25]"}},
      {"one face against three",
       {"compare", "--feature-len", "512", a, gallery},
       {"\"index\":0,\"kind\":\"face\",\"similarity\":1,", "\"index\":1,\"kind\":\"face\",\"similarity\":0,",
        "\"index\":2,\"kind\":\"face\",\"similarity\":0.5,"}},
  };
  for (const Case &c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    // One line for each comparison, so the number of newlines must equal the number of expected
    // pieces.
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines.size()) << c.name << r.out;
    for (const char *line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST_F(ZvaFace, CompareRefusesFilesThatAreNotFeatures) {
  const std::string a = write_file("a.bin", floats_bytes(feature(512, {1})));
  const std::string person = write_file("p.bin", floats_bytes(feature(1536, {1})));
  // One byte short of the 2048 of a face feature.
  const std::string odd = write_file("odd.bin", std::string(2047, '\0'));
  const std::string nan = write_file("nan.bin", floats_bytes(feature(512, {NAN})));
  // The feature lengths show where a fault is noticed. 2048 is the size of a face feature in
  // bytes, not floats, and is refused as an option with 2. 1536 is a valid length, so that call
  // fails later with 1, because 2048 bytes are less than the 6144 such a feature takes.
  const Refusal cases[] = {
      {"a file of the wrong size", {"compare", a, odd}, 1,
       "odd.bin: holds 2047 bytes, a feature file holds 2048 bytes (a face feature) or 6144 bytes"},
      {"a face against a person", {"compare", a, person}, 1, "a.bin holds a face feature, " },
      {"a missing file", {"compare", a, dir_ + "/none.bin"}, 1, "none.bin: No such file or directory"},
      {"a length in bytes", {"compare", "--feature-len", "2048", a, a}, 2, "it counts floats, not bytes"},
      {"a length the library does not compare", {"compare", "--feature-len", "100", a, a}, 2,
       "--feature-len: '100' is not 512 (a face feature) or 1536 (a person feature)"},
      {"a length that is not a number", {"compare", "--feature-len", "5l2", a, a}, 2,
       "--feature-len: '5l2' is not a whole number"},
      {"a whole number of features only", {"compare", "--feature-len", "1536", a, a}, 1,
       "not a whole number of 1536-float features"},
      {"one file", {"compare", a}, 2, "compare takes two feature files"},
      {"an option of the pictures", {"compare", "--out", dir_, a, a}, 2, "compare takes only --feature-len"},
  };
  for (const Refusal &c : cases) expect_refused(c);
  // NaN has no place in JSON: the line says null, and the exit says it failed.
  const ToolRun r = run({"compare", a, nan});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"similarity\":null"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("values that are not numbers (NaN)"), std::string::npos) << r.err;
}

// The astronaut photograph turned by `degrees` about (cx, cy), bilinearly.
tools::RgbPicture turned(const tools::RgbPicture &src, double degrees, double cx, double cy) {
  // Starts out black; pixels whose source lies outside the photograph stay so.
  tools::RgbPicture out{src.width, src.height, std::vector<uint8_t>(src.bytes.size(), 0)};
  const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The source position that lands on (x, y).
      const double sx = c * (x - cx) + s * (y - cy) + cx, sy = -s * (x - cx) + c * (y - cy) + cy;
      // floor and not a plain cast: a cast turns -0.5 into 0 and would let positions just outside
      // pass the check below.
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      // Interpolating needs the neighbour to the right and the one below, so positions on the last
      // column or row are left out too.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= src.width || y0 + 1 >= src.height) continue;
      const double fx = sx - x0, fy = sy - y0;
      for (int ch = 0; ch < 3; ++ch) {
        auto at = [&](int xx, int yy) { return src.bytes[(static_cast<size_t>(yy) * src.width + xx) * 3 + ch]; };
        // Mixes along x in both rows, then between the rows. With fx = 0.25 the left pixel counts
        // 0.75 and the right 0.25. The weights add up to 1, so the result stays within 0 to 255.
        const double v = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
        out.bytes[(static_cast<size_t>(y) * out.width + x) * 3 + ch] = static_cast<uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

Points turned_points(const double *p, double degrees, double cx, double cy) {
  const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
  Points out;
  for (int k = 0; k < 5; ++k) {
    // The forward turn, opposite in sign to the lookup in `turned`, so a landmark moves along with
    // the picture if angle and centre agree. For 25 degrees about (224, 122) the eye at (205, 100)
    // goes to about (216.1, 94.0).
    out.push_back(c * (p[2 * k] - cx) - s * (p[2 * k + 1] - cy) + cx);
    out.push_back(s * (p[2 * k] - cx) + c * (p[2 * k + 1] - cy) + cy);
  }
  return out;
}

// Mean absolute grey difference of two same-sized pictures over their middle.
double middle_difference(const tools::RgbPicture &a, const tools::RgbPicture &b) {
  double sum = 0;
  int n = 0;
  // Leaves out a quarter on each side; for a 112 x 112 face rows and columns 28 to 83 are
  // compared. This keeps to the face and away from the background. Both pictures must have the
  // same size, as one pair of limits serves for both.
  for (int y = a.height / 4; y < a.height * 3 / 4; ++y)
    for (int x = a.width / 4; x < a.width * 3 / 4; ++x, ++n) sum += std::fabs(grey_at(a, x, y) - grey_at(b, x, y));
  return sum / n;
}

class RealPhotograph : public ZvaFace {
 protected:
  void SetUp() override {
    // tools/setup-deps.sh installs python3-skimage, which ships the photograph.
    if (access(kAstronaut, R_OK) != 0)
      GTEST_SKIP() << kAstronaut << " is missing: install Debian's python3-skimage (tools/setup-deps.sh does)";
    // The base class is called after the check, so a skipped test creates no folder. It has to
    // come before the test writes anything, since it sets dir_.
    ZvaFace::SetUp();
    photo_ = read_picture(kAstronaut);
  }
  tools::RgbPicture photo_;
};

TEST_F(RealPhotograph, AlignmentUndoesATurnOfTheFace) {
  const Points upright(kAstronautFace, kAstronautFace + 10);
  // Angle and centre must be the same as in the call that turns the photograph two lines below, or
  // the landmarks would miss the face.
  const Points after_turn = turned_points(kAstronautFace, 25, 224, 122);
  const std::string straight = write_picture("straight.png", photo_);
  const std::string tilted = write_picture("tilted.png", turned(photo_, 25, 224, 122));
  // The tilted picture is given two faces: number 0 with landmarks that follow the turn, number 1
  // with the upright ones as a counter-example.
  const std::string lm = write_file("faces.jsonl", "{\"file\":\"straight.png\",\"faces\":[" + points_json(upright) +
                                                       "]}\n{\"file\":\"tilted.png\",\"faces\":[" +
                                                       points_json(after_turn) + "," + points_json(upright) + "]}\n");
  const ToolRun r = run({"align", "--landmarks", lm, "--out", dir_ + "/out", "--annotate", dir_ + "/ann", straight,
                         tilted});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const tools::RgbPicture a = read_picture(dir_ + "/out/straight.face0.png");
  const tools::RgbPicture b = read_picture(dir_ + "/out/tilted.face0.png");
  // The tilted picture's second face carries the upright landmarks: a crop
  // that is not turned back.
  const tools::RgbPicture wrong = read_picture(dir_ + "/out/tilted.face1.png");
  const double same = middle_difference(a, b), differs = middle_difference(a, wrong);
  EXPECT_LT(same, 6.0) << "the turned face, aligned, matches the upright one";
  // Measured against the first difference rather than a fixed figure. It guards against a
  // comparison so blunt that two different crops would also look alike.
  EXPECT_GT(differs, 3 * same) << "a crop that is not turned back does not";
  const tools::RgbPicture annotated = read_picture(dir_ + "/ann/tilted.png");
  EXPECT_EQ(annotated.width, photo_.width);
}

TEST_F(RealPhotograph, QualityScoresTheFaceAndFallsForABlurredCopy) {
  tools::RgbPicture blurred = photo_;
  for (int pass = 0; pass < 3; ++pass) {
    // Each pass reads from a copy. Reading from the picture being written would mix pixels already
    // blurred in this pass into their neighbours.
    const tools::RgbPicture src = blurred;
    // Two pixels are left at each edge so that the 5 x 5 window stays inside; that border keeps
    // its sharp values.
    for (int y = 2; y < src.height - 2; ++y)
      for (int x = 2; x < src.width - 2; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          int sum = 0;
          for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) sum += src.bytes[(static_cast<size_t>(y + dy) * src.width + x + dx) * 3 + ch];
          // The mean of 25 bytes is at most 6375 / 25 = 255, so it fits into a byte.
          blurred.bytes[(static_cast<size_t>(y) * src.width + x) * 3 + ch] = static_cast<uint8_t>(sum / 25);
        }
  }
  const std::string sharp = write_picture("sharp.png", photo_);
  const std::string soft = write_picture("soft.png", blurred);
  const Points face(kAstronautFace, kAstronautFace + 10);
  // The same landmarks serve for both pictures, as blurring moves nothing. Differences in the
  // scores then come from the blur alone.
  const std::string lm = write_file("faces.jsonl", "{\"file\":\"sharp.png\",\"faces\":[" + points_json(face) +
                                                       "]}\n{\"file\":\"soft.png\",\"faces\":[" + points_json(face) +
                                                       "]}\n");
  const ToolRun r = run({"quality", "--landmarks", lm, sharp, soft});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Row 0 is the sharp picture and row 1 the blurred one, following the order of the arguments.
  // The columns follow the keys of the pattern below, from sharpness at 0 to overall at 6.
  int scores[2][7];
  const char *line = r.out.c_str();
  for (auto &s : scores) {
    // Searches on from where the last search stopped. The null check matters, as the pointer is
    // handed to sscanf next.
    line = strstr(line, "\"scores\":");
    ASSERT_NE(line, nullptr) << r.out;
    // The keys in the pattern must match letter by letter, so a result of 7 also confirms their
    // names and order.
    ASSERT_EQ(sscanf(line,
                     "\"scores\":{\"sharpness\":%d,\"pose\":%d,\"brightness\":%d,\"symmetry\":%d,\"aspect\":%d,"
                     "\"size\":%d,\"overall\":%d}",
                     &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]),
              7)
        << r.out;
    // Moves past the start of the key just found; otherwise the second round would read the first
    // picture's scores again.
    ++line;
    for (int v : s) EXPECT_TRUE(v >= 0 && v <= 100) << r.out;
  }
  EXPECT_NE(r.out.find("\"status\":0"), std::string::npos) << r.out;
  EXPECT_GT(scores[0][0], scores[1][0]) << "sharpness\n" << r.out;
  EXPECT_GT(scores[0][6], scores[1][6]) << "overall\n" << r.out;
}

}  // namespace

// Landmark files: what an integrator's face detector says about each picture.
//
// A file holds one or more JSON objects, one after the other (a JSON lines
// file, or a single object, pretty-printed or not):
//   {"file": "pic.png", "faces": [[x1,y1, ..., x5,y5], ...],
//    "boxes": [[x1,y1,x2,y2], ...], "angles": [[yaw,pitch,roll], ...]}
// Points are in pixels of the picture, in the order the reference uses (the
// standard one: eye on the picture's left, eye on its right, nose tip, mouth
// corner on the left, on the right). "boxes" (the detector's face box) and
// "angles" (head pose in degrees) are optional; when present they hold one
// entry per face.
#ifndef TOOLS_ZVA_FACE_LANDMARK_FILE_H
#define TOOLS_ZVA_FACE_LANDMARK_FILE_H

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace face_tool {

constexpr int kLandmarks = 5;

// Five (x, y) points, x of point k at 2k and y at 2k + 1.
using FivePoints = std::array<double, 2 * kLandmarks>;

struct FaceBox {
  double x1, y1, x2, y2;
};

struct FaceInput {
  FivePoints points;
  std::optional<FaceBox> box;
  std::optional<std::array<double, 3>> angles;
};

struct PictureFaces {
  std::string file;        // as written in the landmark file
  std::string source;      // the landmark file it came from, for messages
  std::string resolved;    // `file` relative to the landmark file's folder
  std::vector<FaceInput> faces;
};

// Appends every entry of the landmark file at `path` to `out`. On a fault
// returns false and says where in `error` ("FILE: line N: ...").
bool read_landmark_file(const std::string &path, std::vector<PictureFaces> *out, std::string *error);

// Parses JSON text holding entries as read_landmark_file does; `source` names
// it in messages and relative "file" names are taken from its folder.
bool parse_landmark_text(const std::string &text, const std::string &source, std::vector<PictureFaces> *out,
                         std::string *error);

// The entry for the picture named `picture` on the command line: the one
// whose "file" is written the same way, or names the same file once taken
// relative to its landmark file's folder. None when no entry names it; an
// error when two do.
const PictureFaces *find_entry(const std::vector<PictureFaces> &entries, const std::string &picture,
                               std::string *error);

// A reference file: one JSON array of ten numbers, the five positions
// (x1,y1, ..., x5,y5) in pixels of the output image.
bool read_reference_file(const std::string &path, FivePoints *out, std::string *error);

}  // namespace face_tool

#endif  // TOOLS_ZVA_FACE_LANDMARK_FILE_H

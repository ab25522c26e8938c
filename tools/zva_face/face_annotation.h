// The picture with what the alignment saw: each face's landmarks and the
// output square fitted to them.
#ifndef TOOLS_ZVA_FACE_FACE_ANNOTATION_H
#define TOOLS_ZVA_FACE_FACE_ANNOTATION_H

#include <string>
#include <vector>

#include "common/picture.h"
#include "zva_face/landmark_file.h"

namespace face_tool {

struct FaceMarks {
  FivePoints landmarks;
  bool fitted = false;    // false for a refused face: its landmarks only
  float affine[6] = {};   // output pixel -> picture position
  int width = 0, height = 0;  // of the output
};

// Draws the landmarks as dots, one colour per landmark (1 red, 2 green,
// 3 blue, 4 yellow, 5 magenta), and the output's outline in cyan, with a
// thicker top edge so the face's upright direction shows, labelled "face K".
bool write_face_annotation(const std::string &path, const tools::Nv12Frame &frame, const std::vector<FaceMarks> &faces,
                           std::string *error);

}  // namespace face_tool

#endif  // TOOLS_ZVA_FACE_FACE_ANNOTATION_H

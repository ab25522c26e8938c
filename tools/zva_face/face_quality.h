// The device's face quality score of an aligned face, through zva_face_iqa.
#ifndef TOOLS_ZVA_FACE_FACE_QUALITY_H
#define TOOLS_ZVA_FACE_FACE_QUALITY_H

#include <stdint.h>

#include <array>
#include <string>

#include "zva/zva.h"
#include "zva_face/face_align.h"
#include "zva_face/landmark_file.h"

namespace face_tool {

struct QualityReport {
  int status = 0;          // zva_face_iqa's result: 0, or 255 when it refused the face
  face_iqa_result scores{};
  uint32_t face_w = 0, face_h = 0;  // the face's size in the picture, as assessed
  std::array<double, 3> angles{};   // the head pose, as assessed
  std::string reason;      // why the assessment refused the face
};

// Assesses the aligned face (square, one luma byte per pixel) with the face's
// landmarks moved into it. The face's size in the picture comes from the
// detector's box when the input has one, otherwise from the side of the
// picture area the aligned image covers; the pose from the input's angles,
// otherwise 0 (upright, facing the camera).
QualityReport assess_face(AlignedFace &face, const FaceInput &input);

}  // namespace face_tool

#endif  // TOOLS_ZVA_FACE_FACE_QUALITY_H

// Alignment of one face: the output geometry with its five reference
// positions, and the face correction of a picture by five landmarks.
#ifndef TOOLS_ZVA_FACE_FACE_ALIGN_H
#define TOOLS_ZVA_FACE_FACE_ALIGN_H

#include <string>

#include "common/picture.h"
#include "zva_face/landmark_file.h"

namespace face_tool {

// The aligned image's size and where the five landmarks should land in it.
struct OutputGeometry {
  int width = 112;
  int height = 112;
  FivePoints reference;
};

// The common 112 x 112 arcface reference, scaled for other sizes so that the
// face keeps its proportions: by min(width / 96, height / 112), about the
// image's centre. 112 x 112 gives the reference itself, 96 x 112 the same
// points 8 pixels to the left (the usual 96 x 112 reference), 224 x 224 the
// doubled points.
FivePoints standard_reference(int width, int height);

// Refuses a reference that leaves the output or whose points coincide.
bool check_reference(const FivePoints &reference, int width, int height, std::string *error);

struct AlignedFace {
  tools::Nv12Frame image;  // geometry.width x geometry.height
  float affine[6];         // output pixel -> picture position, the warp's layout
};

// Aligns the face whose landmarks are given in pixels of `frame` through
// fcr_face_correction. Refuses, with the reason in `error`, landmarks outside
// the frame and landmarks that coincide (no scale can be fitted to them).
bool align_face(tools::Nv12Frame &frame, const FivePoints &landmarks, const OutputGeometry &geometry,
                AlignedFace *out, std::string *error);

// Where the picture position (x, y) lies in the aligned image.
void to_aligned(const float affine[6], double x, double y, double *ax, double *ay);
// Where the aligned image's position (x, y) lies in the picture.
void to_picture(const float affine[6], double x, double y, double *px, double *py);

}  // namespace face_tool

#endif  // TOOLS_ZVA_FACE_FACE_ALIGN_H

/*
 * Builds one request for the quality assessment from an aligned face and the input it came from,
 * and turns the answer into a report. The face's size is measured in the picture, not in the crop,
 * while the landmarks are moved into the crop's coordinates. The size and pose that were used are
 * kept in the report, also when the face is refused.
 */
#include "zva_face/face_quality.h"

#include <algorithm>
#include <cmath>

namespace face_tool {

namespace {

// Zero stands for unusable: negative, NaN and huge values give 0, as does a size that rounds down
// such as 0.4. refusal_reason reads that 0 as a missing width or height.
uint32_t whole_size(double v) { return v > 0 && v < 1e9 ? static_cast<uint32_t>(std::lround(v)) : 0; }

// zva_face_iqa says only 255; the request it refused says why.
std::string refusal_reason(const face_iqa_req &req) {
  if (req.face_w == 0) return "the face box has no width";
  if (req.face_h == 0) return "the face box has no height";
  return "the assessment could not crop or scale the face";
}

}  // namespace

QualityReport assess_face(AlignedFace &face, const FaceInput &input) {
  QualityReport report;
  const int side = face.image.width;
  if (input.box) {
    report.face_w = whole_size(input.box->x2 - input.box->x1);
    report.face_h = whole_size(input.box->y2 - input.box->y1);
  } else {
    // The length of the matrix's first column is the number of picture pixels per output pixel,
    // whatever the rotation. With 3 and 4 in it the scale is 5, and a 112-pixel side covers 560
    // pixels.
    const double scale = std::hypot(face.affine[0], face.affine[3]);
    report.face_w = whole_size(scale * face.image.width);
    report.face_h = whole_size(scale * face.image.height);
  }
  if (input.angles) report.angles = *input.angles;

  face_iqa_req req{};
  req.image = face.image.luma();
  req.image_size = static_cast<uint32_t>(side);
  req.check = 1;
  req.face_w = report.face_w;
  req.face_h = report.face_h;
  req.single_channel = 1;
  for (int k = 0; k < 3; ++k) req.angles[k] = static_cast<float>(report.angles[k]);
  for (int k = 0; k < kLandmarks; ++k) {
    double x, y;
    to_aligned(face.affine, input.points[2 * k], input.points[2 * k + 1], &x, &y);
    // A landmark mapped back through the fit can fall just outside the crop, and a negative value
    // would wrap round in uint16_t.
    req.landmarks[k][0] = static_cast<uint16_t>(std::clamp<long>(std::lround(x), 0, side - 1));
    req.landmarks[k][1] = static_cast<uint16_t>(std::clamp<long>(std::lround(y), 0, side - 1));
  }
  report.status = zva_face_iqa(&req);
  report.scores = req.result;
  if (report.status != 0) report.reason = refusal_reason(req);
  return report;
}

}  // namespace face_tool

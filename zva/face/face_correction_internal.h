// Internals of the face correction, reachable by tests through the static
// library.
#ifndef ZVA_FACE_FACE_CORRECTION_INTERNAL_H
#define ZVA_FACE_FACE_CORRECTION_INTERNAL_H

#include "zva/zva.h"

namespace zva {

// The rotation R = (U V)^T of a decomposition of the 2x2 cross matrix, after
// ordering the singular values (largest first) and fixing the signs of the
// singular vector pairs. u, v, rot are dense row-major 2x2; w the two
// singular values in the decomposition's order.
void fcr_rotation(const float u[4], const float w[2], const float v[4], float rot[4]);

// Fits the affine matrix (output pixel -> source position, the layout of the
// warp) that carries lm.dst_pts onto lm.src_pts. Returns 0; -1 on five
// coinciding landmarks or reference positions, or when the decomposition's
// containers cannot be allocated (reported).
int32_t fcr_fit_similarity(const fcr_landmarks &lm, float affine[6]);

}  // namespace zva

#endif  // ZVA_FACE_FACE_CORRECTION_INTERNAL_H

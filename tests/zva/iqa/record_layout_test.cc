// The quality request and result keep the layout that hosts compiled against.
#include <stddef.h>

#include "zva/zva.h"

// Alignment 1 rules out padding, so the seven fields checked below fill bytes 5 to 11 and end the
// record.
static_assert(sizeof(face_iqa_result) == 12 && alignof(face_iqa_result) == 1);
static_assert(offsetof(face_iqa_result, sharpness) == 5 && offsetof(face_iqa_result, pose) == 6 &&
              offsetof(face_iqa_result, brightness) == 7 && offsetof(face_iqa_result, symmetry) == 8 &&
              offsetof(face_iqa_result, aspect) == 9 && offsetof(face_iqa_result, size) == 10 &&
              offsetof(face_iqa_result, overall) == 11);

// Offsets are written relative to the leading pointer, so that one set of checks serves 32-bit and
// 64-bit builds.
constexpr size_t kPtr = sizeof(void *);
static_assert(offsetof(face_iqa_req, image) == 0);
static_assert(offsetof(face_iqa_req, image_size) == kPtr && offsetof(face_iqa_req, check) == kPtr + 4 &&
              offsetof(face_iqa_req, face_w) == kPtr + 8 && offsetof(face_iqa_req, face_h) == kPtr + 12);
static_assert(offsetof(face_iqa_req, result) == kPtr + 16 && offsetof(face_iqa_req, angles) == kPtr + 28 &&
              offsetof(face_iqa_req, landmarks) == kPtr + 40 && offsetof(face_iqa_req, single_channel) == kPtr + 60);
// The last field starts at kPtr + 60, which is 68 or 64, and four more bytes end the record at 72
// or 68.
static_assert(sizeof(face_iqa_req) == (kPtr == 8 ? 72 : 68));

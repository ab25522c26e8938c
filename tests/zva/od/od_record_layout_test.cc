// The detection task records keep the layout that hosts compiled against.
#include <stddef.h>

#include "zva/zva.h"

// Box 16 bytes, then score, class_id and valid at 4 bytes each: 28 without padding.
static_assert(sizeof(od_obj) == 28);
static_assert(offsetof(od_obj, box) == 0 && offsetof(od_obj, score) == 16);
static_assert(offsetof(od_obj, class_id) == 20 && offsetof(od_obj, valid) == 24);

// Offsets after the first pointer depend on its size, so the assertions are written in terms of it
// and hold for 32-bit and 64-bit hosts.
constexpr size_t kPtr = sizeof(void *);
static_assert(offsetof(od_task, net_id) == 0 && offsetof(od_task, score_thresh) == 4);
static_assert(offsetof(od_task, objs) == 8 && offsetof(od_task, obj_num) == 8 + kPtr);
// The 16-bit obj_num ends at 18 or 14, and alignment moves frame up to 24 or 16.
static_assert(offsetof(od_task, frame) == (kPtr == 8 ? 24 : 16));
static_assert(offsetof(od_task, stride) == offsetof(od_task, frame) + sizeof(zva_buffer));
static_assert(offsetof(od_task, width) == offsetof(od_task, stride) + 4);
static_assert(offsetof(od_task, height) == offsetof(od_task, width) + 4);
static_assert(offsetof(od_task, reserved) == offsetof(od_task, height) + 4 && sizeof(od_task::reserved) == 40);
static_assert(offsetof(od_task, undistort) == offsetof(od_task, reserved) + 40);
static_assert(offsetof(od_task, fisheye) == offsetof(od_task, undistort) + 1);
// Rounds up to the next pointer boundary after the one-byte fisheye: with 8-byte pointers, offset
// 109 would give 117 / 8 * 8 = 112.
static_assert(offsetof(od_task, camera_matrix) == (offsetof(od_task, fisheye) + kPtr) / kPtr * kPtr);
static_assert(offsetof(od_task, dist_coeffs) == offsetof(od_task, camera_matrix) + kPtr);
static_assert(offsetof(od_task, skip_undistort) == offsetof(od_task, dist_coeffs) + kPtr);
static_assert(offsetof(od_task, roi_scale) == offsetof(od_task, skip_undistort) + 4);
static_assert(offsetof(od_task, roi) == offsetof(od_task, roi_scale) + 4);
// Each of these two lines passes trivially for the other pointer size.
static_assert(kPtr != 8 || sizeof(od_task) == 152);
static_assert(kPtr != 4 || sizeof(od_task) == 128);
static_assert(OD_OUTPUT_SIZE == 50 * 24);

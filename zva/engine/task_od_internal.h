// Internals of the object-detection task, exposed for the tests: the built-in
// class table, the class lookup, the region check and the filling of the
// caller's objects. The task itself runs on the worker thread only.
#ifndef ZVA_ENGINE_TASK_OD_INTERNAL_H
#define ZVA_ENGINE_TASK_OD_INTERNAL_H

#include <stdint.h>

#include "zva/zva.h"

// One row of od_class_table: (network class, application class) pairs in the
// order they are tried; the first pair whose network class matches wins, and a
// class that matches no pair is dropped.
struct od_class_pair {
  uint8_t net_class;
  uint8_t app_class;
};
struct od_class_row {
  uint8_t num;
  od_class_pair pairs[9];
};

// Rows for network ids 0 to 9, used when a descriptor has no class map.
constexpr unsigned kOdClassTableRows = 10;
extern const od_class_row od_class_table[kOdClassTableRows];

// The application class of network class `clstype` (the float of a
// det_result): through the descriptor's `cls_num` pairs of `cls_map` when it
// has any, otherwise through od_class_table. -1 when the detection is dropped
// (no match, a network id without a table row, a class that is no integer).
int od_app_class(uint32_t net_id, const uint8_t *cls_map, uint32_t cls_num, float clstype);

// The pixel window of a region of interest inside a width x height input.
struct od_roi_window {
  uint32_t x0, y0;  // top-left corner
  uint32_t w, h;    // size
};

// Whether `roi` (fractions of the input) gives a window that the crop takes:
// finite corners, a window at least one pixel in each direction that lies
// inside the input. Fills `out` when it does.
bool od_roi_fits(const bbox &roi, uint32_t width, uint32_t height, od_roi_window *out);

// Writes the caller's objects from `count` detections (best first): looks at
// no more than `cap` of them, stops at the first one scoring below `thresh`,
// drops those whose class maps to nothing, clamps boxes to [0, 1]. Returns
// the number written.
uint16_t od_fill_objs(const det_result *entries, uint32_t count, uint32_t net_id, const uint8_t *cls_map,
                      uint32_t cls_num, float thresh, od_obj *objs, uint16_t cap);

// How many times the lens-correction map has been built (worker thread).
unsigned od_undistort_map_builds(void);

#endif  // ZVA_ENGINE_TASK_OD_INTERNAL_H

// The lens records keep the layout that hosts compiled against.
#include <stddef.h>

#include "zva/zva.h"

static_assert(sizeof(camera_matrix) == 9 * sizeof(double) && offsetof(camera_matrix, m) == 0);
static_assert(sizeof(dist_coeffs) == 4 * sizeof(double) && offsetof(dist_coeffs, k) == 0);
static_assert(sizeof(undistort_map) == 4 && offsetof(undistort_map, u) == 0 && offsetof(undistort_map, v) == 2);

// The memory floor of a pass over floats: reads each one once with the
// widest vectors of the machine (runtime dispatch, like the kernels) and
// keeps their maximum, so nothing is skipped or optimised away.
#ifndef BENCH_SUPPORT_READ_FLOOR_H
#define BENCH_SUPPORT_READ_FLOOR_H

#include <stddef.h>

namespace bench {

float max_of_floats(const float *p, size_t n);

}  // namespace bench

#endif  // BENCH_SUPPORT_READ_FLOOR_H

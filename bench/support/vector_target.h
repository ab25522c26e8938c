// The vector width a benchmark runs at. ZVA_BENCH_TARGET=SSE4 (any target
// name Highway gives, case as hwy::TargetName prints it) makes the kernels'
// dispatch pick that target for the whole run, so that a wide x86 machine
// shows what a 128-bit unit of the device's class does; the peers are held to
// the same width (OpenCV through its OPENCV_CPU_DISABLE variable, which
// tools/bench.sh sets; libyuv through narrow_libyuv()).
#ifndef BENCH_SUPPORT_VECTOR_TARGET_H
#define BENCH_SUPPORT_VECTOR_TARGET_H

namespace bench {

// Whether ZVA_BENCH_TARGET narrowed the run (set and not the machine's best).
bool narrow_target();

// Masks libyuv's instruction sets wider than 128 bits when the run is narrow;
// call before timing a libyuv case. Defined where libyuv is linked.
void narrow_libyuv();

}  // namespace bench

#endif  // BENCH_SUPPORT_VECTOR_TARGET_H

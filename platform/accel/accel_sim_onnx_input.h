// The input dimensions an ONNX file fixes, read straight from its protocol
// buffer (OpenCV's dnn module does not tell them).
#ifndef PLATFORM_ACCEL_ACCEL_SIM_ONNX_INPUT_H
#define PLATFORM_ACCEL_ACCEL_SIM_ONNX_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace accel_sim {

// Dimensions of the graph's first input that is not an initializer; -1 for
// a dimension left open (named, or without a value). False when the bytes
// are no well-formed model or the graph has no such input.
bool onnx_first_input_dims(const uint8_t *data, size_t size, std::vector<int64_t> *dims);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_ONNX_INPUT_H

// Payload kinds: what vendor_ai_net_proc writes into each output layer.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H
#define PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H

#include <stdint.h>

#include <string>

#include "accel_sim_model.h"
#include "vendor_ai.h"

namespace accel_sim {

// Fills every output layer of the model; `input` is the NV12 input at
// `input_bytes`, `work` the work buffer. False with the reason when the
// model's network did not run.
bool fill_outputs(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *input_bytes, uint8_t *work,
                  std::string *error);

// Stores value at element index in the layer's fixed-point format:
// round(value * 2^position), saturated to the element type.
void store_fixed(uint8_t *out, uint32_t fmt, size_t index, float value);
// The same for `count` values, elements 0 to count - 1.
void store_fixed_all(uint8_t *out, uint32_t fmt, const float *values, size_t count);

// CPU networks: loads the model's network and checks it against the image
// (false with the reason when it does not fit), and runs it, writing every
// CPU-network layer into the work buffer.
bool cpu_net_open(Model *model, std::string *error);
bool cpu_net_run(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *nv12, uint8_t *work,
                 std::string *error);

// Synthetic detector: writes one layer's output from the input luma (rows
// `stride` bytes apart). `out` holds the layer's elements.
void detect_into(const Model &model, const accel_sim_layer &layer, const uint8_t *luma, uint32_t width,
                 uint32_t height, uint32_t stride, uint8_t *out);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H

// Payload kinds: what vendor_ai_net_proc writes into each output layer.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H
#define PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H

#include <stdint.h>

#include "accel_sim_model.h"
#include "vendor_ai.h"

namespace accel_sim {

// Fills every output layer of the model; `input` is the NV12 input at
// `input_bytes`, `work` the work buffer.
void fill_outputs(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *input_bytes, uint8_t *work);

// Synthetic detector: writes one layer's output from the input luma (rows
// `stride` bytes apart). `out` holds the layer's elements.
void detect_into(const Model &model, const accel_sim_layer &layer, const uint8_t *luma, uint32_t width,
                 uint32_t height, uint32_t stride, uint8_t *out);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_PAYLOAD_H

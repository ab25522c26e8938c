// Pieces of the simulator shared between its files.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_INTERNAL_H
#define PLATFORM_ACCEL_ACCEL_SIM_INTERNAL_H

#include <stdint.h>

#include <vector>

#include "accel_sim.h"

namespace accel_sim {

// A parsed model image. Canned bytes are copied out, so the model memory may
// be released while the slot is open.
struct Model {
  accel_sim_model_header header{};
  std::vector<accel_sim_layer> layers;
  std::vector<std::vector<uint8_t>> canned;  // per layer; empty unless canned
  std::vector<uint32_t> offsets;             // per layer: byte offset in the work buffer
  uint32_t workbuf_needed = 0;
};

// Parses and checks an image of `size` bytes. False on any inconsistency.
bool parse_model(const uint8_t *image, uint32_t size, Model *model);

// Bytes of one layer's data.
uint64_t layer_bytes(const accel_sim_layer &layer);

// Writes the synthetic detector's output of one layer from the input luma
// (rows `stride` bytes apart). `out` holds the layer's elements.
void detect_into(const Model &model, const accel_sim_layer &layer, const uint8_t *luma, uint32_t width,
                 uint32_t height, uint32_t stride, uint8_t *out);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_INTERNAL_H

// Model images as the simulator holds them once parsed.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_MODEL_H
#define PLATFORM_ACCEL_ACCEL_SIM_MODEL_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "accel_sim.h"

namespace accel_sim {

class CpuNet;  // a loaded network (accel_sim_cpu_net.cc)

// The CPU network an image carries, copied out of the image.
struct CpuNetFiles {
  accel_sim_cpu_net record{};
  std::vector<uint8_t> model;
  std::vector<uint8_t> weights;
  std::vector<std::string> names;
};

// A parsed model image. Canned bytes are copied out, so the model memory may
// be released while the slot is open.
struct Model {
  accel_sim_model_header header{};
  std::vector<accel_sim_layer> layers;
  std::vector<std::vector<uint8_t>> canned;  // per layer; empty unless canned
  std::vector<uint32_t> offsets;             // per layer: byte offset in the work buffer
  uint32_t workbuf_needed = 0;
  bool has_cpu_net = false;
  CpuNetFiles cpu;
  std::shared_ptr<CpuNet> cpu_net;  // loaded at open, dropped with the slot
};

// Parses and checks an image of `size` bytes. False on any inconsistency,
// with the reason in error where the image's CPU network record is at fault
// (error left as it was otherwise).
bool parse_model(const uint8_t *image, uint32_t size, Model *model, std::string *error);

// Bytes of one layer's data.
uint64_t layer_bytes(const accel_sim_layer &layer);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_MODEL_H

// Network slots: one per process slot of the accelerator, each running the
// state machine described in accel_sim.h.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_SLOTS_H
#define PLATFORM_ACCEL_ACCEL_SIM_SLOTS_H

#include "accel_sim_model.h"
#include "vendor_ai.h"

namespace accel_sim {

enum class SlotState { kIdle, kOpened, kStarted };

struct Slot {
  SlotState state = SlotState::kIdle;
  bool model_set = false;
  VENDOR_AI_NET_CFG_MODEL model_cfg{};
  Model model;
  bool workbuf_set = false;
  VENDOR_AI_NET_CFG_WORKBUF workbuf{};
  bool input_set = false;
  VENDOR_AI_BUF input{};
};

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_SLOTS_H

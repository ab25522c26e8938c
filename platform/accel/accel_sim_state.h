// The simulator's one state, behind one lock, and what every room shares.
#ifndef PLATFORM_ACCEL_ACCEL_SIM_STATE_H
#define PLATFORM_ACCEL_ACCEL_SIM_STATE_H

#include <mutex>

#include "accel_sim.h"
#include "accel_sim_arena.h"
#include "accel_sim_calls.h"
#include "accel_sim_slots.h"

namespace accel_sim {

struct Sim {
  std::mutex mutex;
  Arena arena;
  bool cfg_engine = false;
  bool inited = false;
  Slot slots[VENDOR_AI_PROC_ID_NUM];
  CallLog log;
  accel_sim_stats stats{};
};

Sim &sim();

// One line on standard error: "accel_sim: FUNCTION: text".
void complain(const char *function, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Brings the live counters of the statistics up to date.
void update_live(Sim &s);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_STATE_H

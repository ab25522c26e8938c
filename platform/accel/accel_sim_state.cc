// The simulator's state and the test API that inspects or resets it.
#include "accel_sim_state.h"

#include <stdarg.h>
#include <stdio.h>

namespace accel_sim {

// The instance is built on first use, which C++ makes thread-safe, so no initialisation order
// between source files matters. Its members still need the mutex.
Sim &sim() {
  static Sim instance;
  return instance;
}

// Takes no lock, so it can be called with the simulator's mutex held.
void complain(const char *function, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "accel_sim: %s: ", function);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}

// Recounts from the blocks and slots instead of tracking changes, and takes no lock, so the caller
// must hold the mutex. The slot fields are bit masks: slot 0 started and slot 2 opened give
// open_slots 5 and started_slots 1.
void update_live(Sim &s) {
  s.stats.live_blocks = s.stats.live_allocs = s.stats.mapped = 0;
  s.stats.live_bytes = 0;
  for (const auto &[offset, block] : s.arena.blocks) {
    (block.kind == BlockKind::kPool ? s.stats.live_blocks : s.stats.live_allocs) += 1;
    s.stats.mapped += block.mapped ? 1 : 0;
    s.stats.live_bytes += block.size;
  }
  s.stats.open_slots = s.stats.started_slots = 0;
  for (uint32_t i = 0; i < VENDOR_AI_PROC_ID_NUM; ++i) {
    if (s.slots[i].state != SlotState::kIdle) s.stats.open_slots |= 1u << i;
    if (s.slots[i].state == SlotState::kStarted) s.stats.started_slots |= 1u << i;
  }
  s.stats.inited = s.inited ? 1 : 0;
}

}  // namespace accel_sim

using accel_sim::sim;
using accel_sim::Sim;

extern "C" {

void accel_sim_reset(void) {
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Members are cleared one by one because the mutex held here cannot be reassigned. Of the arena
  // only the block list and handle counter are reset; its base is left alone.
  s.arena.blocks.clear();
  s.arena.next_handle = 1;
  s.cfg_engine = false;
  s.inited = false;
  for (accel_sim::Slot &slot : s.slots) slot = accel_sim::Slot{};
  s.log = accel_sim::CallLog{};
  s.stats = accel_sim_stats{};
}

void accel_sim_get_stats(accel_sim_stats *stats) {
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  update_live(s);
  if (stats != nullptr) *stats = s.stats;
}

uint32_t accel_sim_allocs_named(const char *name) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  uint32_t n = 0;
  for (const auto &[offset, block] : sim().arena.blocks)
    n += block.kind == accel_sim::BlockKind::kAlloc && block.name == name ? 1 : 0;
  return n;
}

// Returns a copy, so later calls do not alter it. An out-of-range id or a slot without input
// yields a zeroed record.
VENDOR_AI_BUF accel_sim_slot_input(uint32_t proc_id) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  if (proc_id >= VENDOR_AI_PROC_ID_NUM || !sim().slots[proc_id].input_set) return VENDOR_AI_BUF{};
  return sim().slots[proc_id].input;
}

void *accel_sim_pa_to_va(uint32_t pa) {
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  const accel_sim::Arena &a = s.arena;
  // The lower bound is tested first, as the unsigned difference would wrap for a smaller pa. The
  // test covers the whole arena, so an address outside a live block is translated too.
  if (a.base == nullptr || pa < a.pa_base || pa - a.pa_base >= accel_sim::kArenaBytes) return nullptr;
  return accel_sim::at_pa(a, pa);
}

}  // extern "C"

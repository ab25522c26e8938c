// The simulator's memory: one arena of simulated DDR below 4 GiB, carved into
// pool blocks (hd_common_mem_get_block) and named allocations
// (hd_common_mem_alloc).
#ifndef PLATFORM_ACCEL_ACCEL_SIM_ARENA_H
#define PLATFORM_ACCEL_ACCEL_SIM_ARENA_H

#include <stdint.h>

#include <map>
#include <string>

namespace accel_sim {

constexpr uint32_t kArenaBytes = 64u << 20;

enum class BlockKind { kPool, kAlloc };

struct Block {
  uint32_t size = 0;
  BlockKind kind = BlockKind::kPool;
  int32_t handle = -1;  // pool blocks
  bool mapped = false;  // pool blocks
  std::string name;     // allocations
};

struct Arena {
  uint8_t *base = nullptr;  // mapped once, kept for the life of the process
  uint32_t pa_base = 0;
  std::map<uint32_t, Block> blocks;  // by arena offset
  int32_t next_handle = 1;
};

// Maps the arena on first use; false when no room below 4 GiB is found.
bool map_arena(Arena &a);

inline uint32_t pa_of(const Arena &a, uint32_t offset) { return a.pa_base + offset; }
inline uint32_t va32_of(const Arena &a, uint32_t offset) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.base) + offset);
}
// The byte at a physical address the caller has checked to lie in the arena.
inline uint8_t *at_pa(const Arena &a, uint32_t pa) { return a.base + (pa - a.pa_base); }

// The block holding [pa, pa + size), or null.
Block *block_at_pa(Arena &a, uint32_t pa, uint32_t size, uint32_t *offset_out);
// Offset of a virtual address range inside a live block, or -1.
int64_t offset_of_va(Arena &a, const void *va, uint32_t size);
// A physical and a 32-bit virtual address that name the same live range.
bool consistent(Arena &a, uint32_t pa, uint32_t va, uint32_t size);
// Takes `size` bytes of the arena for a new block; -1 when there is no room.
int64_t new_block(Arena &a, uint32_t size, BlockKind kind, const char *name);

}  // namespace accel_sim

#endif  // PLATFORM_ACCEL_ACCEL_SIM_ARENA_H

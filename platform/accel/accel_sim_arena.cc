// The simulated DDR and the platform's common-memory API over it.
#include "accel_sim_arena.h"

#include <string.h>
#include <sys/mman.h>

#include "accel_sim_state.h"
#include "hd_common_mem.h"

namespace accel_sim {

namespace {

// Hands out ranges of one lazily mapped arena and checks each address a caller gives back against
// the map of live blocks, keyed by arena offset. Pool blocks go get_block, blk2pa, mmap, munmap,
// release_block; named allocations need only alloc and free. Each API function first builds a
// Call, which holds the simulator's lock to the end of the function, and leaves before changing
// the arena when a fault is injected. Mapping and flushing only update bookkeeping, since the
// memory stays accessible throughout.
constexpr uint32_t kAllocAlign = 64;
// Candidate arena addresses, all below 4 GiB.
constexpr uintptr_t kArenaHints[] = {0x40000000, 0x60000000, 0x90000000, 0xB0000000, 0x30000000, 0x20000000};

// First fit over the blocks in offset order, returning the offset or -1. The size is checked
// before rounding up so that the addition cannot wrap.
int64_t arena_alloc(Arena &a, uint32_t size) {
  if (!map_arena(a) || size == 0 || size > kArenaBytes) return -1;
  const uint32_t need = (size + kAllocAlign - 1) / kAllocAlign * kAllocAlign;
  uint32_t candidate = 0;
  for (const auto &[offset, block] : a.blocks) {
    // Candidate is the aligned end of the block before, so the difference is the free gap. With
    // blocks at 0 (100 bytes) and 256, a request for 64 bytes moves candidate to 128, finds a gap
    // of 128 and returns 128.
    if (offset - candidate >= need) break;
    candidate = offset + (block.size + kAllocAlign - 1) / kAllocAlign * kAllocAlign;
  }
  if (uint64_t{candidate} + need > kArenaBytes) return -1;
  // Only the requested bytes are filled; the padding up to the next multiple of 64 keeps its old
  // contents.
  memset(a.base + candidate, 0xCD, size);
  return candidate;
}

}  // namespace

// Tries the fixed addresses first, then lets the kernel choose a low one where MAP_32BIT exists.
// On failure base stays null, so the next allocation tries again.
bool map_arena(Arena &a) {
  if (a.base != nullptr) return true;
  void *p = MAP_FAILED;
  for (uintptr_t hint : kArenaHints) {
    p = mmap(reinterpret_cast<void *>(hint), kArenaBytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) != hint) {
      munmap(p, kArenaBytes);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
      p = MAP_FAILED;
    }
    if (p != MAP_FAILED) break;
  }
#ifdef MAP_32BIT
  if (p == MAP_FAILED)
    p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
#endif
  // In 64 bits, so that the end of an arena high in a 32-bit space cannot wrap.
  if (p == MAP_FAILED || uint64_t{reinterpret_cast<uintptr_t>(p)} + kArenaBytes > (uint64_t{1} << 32)) {
    complain("arena", "cannot map simulated memory below 4 GiB");
    return false;
  }
  a.base = static_cast<uint8_t *>(p);
  // Physical addresses: a base whose range never meets the arena's virtual one.
  const uintptr_t va = reinterpret_cast<uintptr_t>(p);
  // The physical range starts at 0x10000000 unless the arena overlaps 0x10000000 to 0x14000000;
  // then it moves to 0xC0000000, far above such an arena. An arena at 0x40000000 gets 0x10000000,
  // and its byte 0x80 has physical address 0x10000080.
  a.pa_base = (va >= 0x10000000u + kArenaBytes || va + kArenaBytes <= 0x10000000u) ? 0x10000000u : 0xC0000000u;
  return true;
}

// The pointer stays valid until that block is erased, because map nodes do not move when others
// come and go. offset_out receives the start of the block, not the offset of pa.
Block *block_at_pa(Arena &a, uint32_t pa, uint32_t size, uint32_t *offset_out) {
  if (a.base == nullptr || pa < a.pa_base || pa - a.pa_base >= kArenaBytes) return nullptr;
  const uint32_t offset = pa - a.pa_base;
  // upper_bound finds the first block starting after the offset, so the one before it is the only
  // block that can hold it. With blocks at 0 (100 bytes) and 128, offset 110 leads back to block 0
  // and is refused as padding.
  auto it = a.blocks.upper_bound(offset);
  if (it == a.blocks.begin()) return nullptr;
  --it;
  // The sums are 64-bit so that a huge size cannot wrap and pass.
  if (uint64_t{offset} + size > uint64_t{it->first} + it->second.size) return nullptr;
  if (offset_out != nullptr) *offset_out = it->first;
  return &it->second;
}

// Returns the offset of the address itself, which may lie inside a block; callers needing a
// block's start look the result up in the map.
int64_t offset_of_va(Arena &a, const void *va, uint32_t size) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(va);
  const uintptr_t base = reinterpret_cast<uintptr_t>(a.base);
  if (a.base == nullptr || p < base || p - base >= kArenaBytes) return -1;
  const uint32_t offset = static_cast<uint32_t>(p - base);
  if (block_at_pa(a, pa_of(a, offset), size, nullptr) == nullptr) return -1;
  return offset;
}

bool consistent(Arena &a, uint32_t pa, uint32_t va, uint32_t size) {
  if (block_at_pa(a, pa, size, nullptr) == nullptr) return false;
  // The range check comes first because the subtraction has a meaning only for a pa inside the
  // arena.
  return va == va32_of(a, pa - a.pa_base);
}

int64_t new_block(Arena &a, uint32_t size, BlockKind kind, const char *name) {
  const int64_t offset = arena_alloc(a, size);
  if (offset < 0) return -1;
  Block block;
  block.size = size;
  block.kind = kind;
  // Allocations keep handle -1 and use up no number.
  if (kind == BlockKind::kPool) block.handle = a.next_handle++;
  if (name != nullptr) block.name = name;
  a.blocks[static_cast<uint32_t>(offset)] = block;
  return offset;
}

}  // namespace accel_sim

using accel_sim::Arena;
using accel_sim::Block;
using accel_sim::BlockKind;
using accel_sim::Call;
using accel_sim::complain;

extern "C" {

HD_COMMON_MEM_VB_BLK hd_common_mem_get_block(uint32_t pool_type, uint32_t size, uint32_t ddr_id) {
  Call call(__func__, "%u, %u, %u", pool_type, size, ddr_id);
  Arena &a = call.s().arena;
  if (call.injected()) return HD_COMMON_MEM_VB_INVALID_BLK;
  // Only the CNN pool on DDR 0 passes.
  if (pool_type != HD_COMMON_MEM_CNN_POOL + ddr_id || ddr_id != 0) {
    complain(__func__, "no pool of type %u on DDR %u", pool_type, ddr_id);
    return HD_COMMON_MEM_VB_INVALID_BLK;
  }
  const int64_t offset = new_block(a, size, BlockKind::kPool, nullptr);
  if (offset < 0) {
    complain(__func__, "no block of %u bytes", size);
    return HD_COMMON_MEM_VB_INVALID_BLK;
  }
  return a.blocks[static_cast<uint32_t>(offset)].handle;
}

uint32_t hd_common_mem_blk2pa(HD_COMMON_MEM_VB_BLK blk) {
  Call call(__func__, "blk");
  Arena &a = call.s().arena;
  if (call.injected()) return 0;
  for (const auto &[offset, block] : a.blocks) {
    if (block.kind == BlockKind::kPool && block.handle == blk) return pa_of(a, offset);
  }
  complain(__func__, "unknown block %d", blk);
  // Zero can stand for failure because pa_base is never 0 once the arena is mapped.
  return 0;
}

void *hd_common_mem_mmap(uint32_t mem_type, uint32_t pa, uint32_t size) {
  Call call(__func__, "%u, pa, %u", mem_type, size);
  Arena &a = call.s().arena;
  if (call.injected()) return nullptr;
  uint32_t offset = 0;
  Block *block = block_at_pa(a, pa, size, &offset);
  // The address must be the block's first byte, and a block can be mapped only once at a time.
  if (mem_type != HD_COMMON_MEM_MEM_TYPE_CACHE || block == nullptr || block->kind != BlockKind::kPool ||
      pa != pa_of(a, offset) || block->mapped) {
    complain(__func__, "pa %#x size %u is no unmapped pool block", pa, size);
    return nullptr;
  }
  block->mapped = true;
  return a.base + offset;
}

HD_RESULT hd_common_mem_munmap(void *va, uint32_t size) {
  Call call(__func__, "%s, %u", va == nullptr ? "null" : "va", size);
  Arena &a = call.s().arena;
  if (call.injected()) return call.code();
  const int64_t offset = offset_of_va(a, va, size);
  // The lookup is by exact key, so an address inside a block is refused. Named allocations fail
  // too, since their mapped flag is never set.
  auto it = offset < 0 ? a.blocks.end() : a.blocks.find(static_cast<uint32_t>(offset));
  if (it == a.blocks.end() || !it->second.mapped || it->second.size != size) {
    complain(__func__, "%p size %u is no mapping", va, size);
    return HD_ERR_PARAM;
  }
  it->second.mapped = false;
  return HD_OK;
}

HD_RESULT hd_common_mem_release_block(HD_COMMON_MEM_VB_BLK blk) {
  Call call(__func__, "blk");
  Arena &a = call.s().arena;
  if (call.injected()) return call.code();
  for (auto it = a.blocks.begin(); it != a.blocks.end(); ++it) {
    if (it->second.kind != BlockKind::kPool || it->second.handle != blk) continue;
    // A mapped block stays live, so the caller has to unmap it before releasing it.
    if (it->second.mapped) {
      complain(__func__, "block %d is still mapped", blk);
      return HD_ERR_STATE;
    }
    // Erasing the entry is what makes the range available again.
    a.blocks.erase(it);
    return HD_OK;
  }
  complain(__func__, "unknown block %d", blk);
  return HD_ERR_PARAM;
}

HD_RESULT hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, uint32_t ddr_id) {
  Call call(__func__, "%s, %u, %u", name == nullptr ? "null" : name, size, ddr_id);
  Arena &a = call.s().arena;
  if (call.injected()) return call.code();
  if (name == nullptr || pa == nullptr || va == nullptr || ddr_id != 0 || size == 0) {
    complain(__func__, "bad arguments");
    return HD_ERR_PARAM;
  }
  const int64_t offset = new_block(a, size, BlockKind::kAlloc, name);
  if (offset < 0) {
    complain(__func__, "no room for %u bytes", size);
    return HD_ERR_NOMEM;
  }
  *pa = pa_of(a, static_cast<uint32_t>(offset));
  *va = a.base + offset;
  return HD_OK;
}

HD_RESULT hd_common_mem_free(uint32_t pa, void *va) {
  Call call(__func__, "pa, va");
  Arena &a = call.s().arena;
  if (call.injected()) return call.code();
  // One byte is enough to find the block, as the caller passes no size.
  const int64_t offset = offset_of_va(a, va, 1);
  auto it = offset < 0 ? a.blocks.end() : a.blocks.find(static_cast<uint32_t>(offset));
  // Both addresses must name the start of the same allocation; a pool block is refused here.
  if (it == a.blocks.end() || it->second.kind != BlockKind::kAlloc || pa != pa_of(a, it->first)) {
    complain(__func__, "pa %#x va %p is no allocation", pa, va);
    return HD_ERR_PARAM;
  }
  a.blocks.erase(it);
  return HD_OK;
}

HD_RESULT hd_common_mem_flush_cache(void *va, uint32_t size) {
  Call call(__func__, "va, %u", size);
  accel_sim::Sim &s = call.s();
  if (call.injected()) return call.code();
  // The range must fit within a single live block, and refused calls do not reach the counters.
  if (offset_of_va(s.arena, va, size) < 0) {
    complain(__func__, "%p size %u is not simulated memory", va, size);
    return HD_ERR_PARAM;
  }
  s.stats.flushes += 1;
  s.stats.flushed_bytes += size;
  return HD_OK;
}

}  // extern "C"

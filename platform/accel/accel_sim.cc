// Accelerator simulator: simulated DDR, pools, network slots, call records
// and fault injection behind the platform's AI and common-memory API.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "accel_sim_internal.h"

namespace {

using accel_sim::Model;

// The arena is one fixed block of 64 MiB, and every simulated address, physical or virtual, is a
// base plus an offset below this size.
constexpr uint32_t kArenaBytes = 64u << 20;
constexpr uint32_t kAllocAlign = 64;
// Candidate arena addresses, all below 4 GiB.
constexpr uintptr_t kArenaHints[] = {0x40000000, 0x60000000, 0x90000000, 0xB0000000, 0x30000000, 0x20000000};

enum class BlockKind { kPool, kAlloc };

// The offset in the arena is the map key and is not repeated here. The size is the one the caller
// asked for, not the rounded one, because munmap compares it exactly; arena_alloc rounds it up
// again when it looks for gaps.
struct Block {
  uint32_t size = 0;
  BlockKind kind = BlockKind::kPool;
  int32_t handle = -1;  // pool blocks
  bool mapped = false;  // pool blocks
  std::string name;     // allocations
};

enum class SlotState { kIdle, kOpened, kStarted };

// Everything one network has been given. The state moves from idle to opened to started and back
// by the same steps, and assigning Slot{} is what returns a slot to idle with its model, work
// buffer and input forgotten.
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

// A countdown that Call lowers on each call of the named function. At 0 the fault is spent and
// stays quiet until it is armed again.
struct Fault {
  unsigned remaining = 0;  // 1: the next call fails
  int32_t code = 0;
};

// The whole simulator state, guarded by the one mutex. Platform calls take it through a Call
// object, the test functions lock it directly. Blocks never overlap and are sorted by offset; both
// the address lookup and the search for free room depend on that order.
struct Sim {
  std::mutex mutex;
  uint8_t *arena = nullptr;
  uint32_t pa_base = 0;
  std::map<uint32_t, Block> blocks;  // by arena offset
  int32_t next_handle = 1;
  bool cfg_engine = false;
  bool inited = false;
  Slot slots[VENDOR_AI_PROC_ID_NUM];
  std::vector<std::string> calls;
  std::map<std::string, unsigned> call_counts;
  std::map<std::string, Fault> faults;
  accel_sim_stats stats{};
};

// Built on first use, which C++ makes safe between threads, so no caller has to set it up first.
Sim &sim() {
  static Sim instance;
  return instance;
}

void complain(const char *function, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void complain(const char *function, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "accel_sim: %s: ", function);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}

// Maps the arena once, on the first allocation or in vendor_ai_init; later calls return at once.
// It must lie below 4 GiB because the platform's records carry virtual addresses in 32 bits, and
// va32_of would cut off a higher one.
bool map_arena(Sim &s) {
  if (s.arena != nullptr) return true;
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
  // When no candidate address was free, the kernel may choose any low address itself, on platforms
  // that define this flag.
  if (p == MAP_FAILED)
    p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
#endif
  // In 64 bits, so that the end of an arena high in a 32-bit space cannot wrap.
  if (p == MAP_FAILED || uint64_t{reinterpret_cast<uintptr_t>(p)} + kArenaBytes > (uint64_t{1} << 32)) {
    complain("arena", "cannot map simulated memory below 4 GiB");
    return false;
  }
  s.arena = static_cast<uint8_t *>(p);
  // Physical addresses: a base whose range never meets the arena's virtual one.
  const uintptr_t va = reinterpret_cast<uintptr_t>(p);
  // Keeping the two ranges apart means that a virtual address passed as a physical one, or the
  // reverse, fails the range checks. An arena at 0x40000000 lies past 0x14000000 and gets base
  // 0x10000000; one at 0x12000000 would overlap that range and gets 0xC0000000.
  s.pa_base = (va >= 0x10000000u + kArenaBytes || va + kArenaBytes <= 0x10000000u) ? 0x10000000u : 0xC0000000u;
  return true;
}

uint32_t pa_of(const Sim &s, uint32_t offset) { return s.pa_base + offset; }
uint32_t va32_of(const Sim &s, uint32_t offset) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.arena) + offset);
}

// The block holding [pa, pa + size), or null.
Block *block_at_pa(Sim &s, uint32_t pa, uint32_t size, uint32_t *offset_out) {
  // The lower bound is tested first because the unsigned subtraction after it would wrap for a
  // smaller address.
  if (s.arena == nullptr || pa < s.pa_base || pa - s.pa_base >= kArenaBytes) return nullptr;
  const uint32_t offset = pa - s.pa_base;
  // upper_bound gives the first block that starts after the offset, so the one before it is the
  // only block that can hold the address. With blocks at 0 and 128, offset 130 steps back from the
  // end to the block at 128.
  auto it = s.blocks.upper_bound(offset);
  if (it == s.blocks.begin()) return nullptr;
  --it;
  // The sum is taken in 64 bits so that a huge size cannot wrap and pass. Padding after a block
  // does not count: with 100 bytes at offset 0, one byte at offset 100 is refused.
  if (uint64_t{offset} + size > uint64_t{it->first} + it->second.size) return nullptr;
  if (offset_out != nullptr) *offset_out = it->first;
  return &it->second;
}

// Offset of a virtual address range inside a live block, or -1.
int64_t offset_of_va(Sim &s, const void *va, uint32_t size) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(va);
  const uintptr_t base = reinterpret_cast<uintptr_t>(s.arena);
  if (s.arena == nullptr || p < base || p - base >= kArenaBytes) return -1;
  const uint32_t offset = static_cast<uint32_t>(p - base);
  // Being inside the arena is not enough; the whole range must lie in one live block, so released
  // memory is refused here too.
  if (block_at_pa(s, pa_of(s, offset), size, nullptr) == nullptr) return -1;
  return offset;
}

// A physical and a 32-bit virtual address that name the same live range.
bool consistent(Sim &s, uint32_t pa, uint32_t va, uint32_t size) {
  // This check comes first because it also proves that pa is not below pa_base, which the
  // subtraction in the next step needs.
  if (block_at_pa(s, pa, size, nullptr) == nullptr) return false;
  return va == va32_of(s, pa - s.pa_base);
}

// First fit: walks the blocks in offset order and takes the lowest gap that is large enough, or
// the room after the last block. It returns the offset, or -1 for a zero size, a size above the
// arena or no room.
int64_t arena_alloc(Sim &s, uint32_t size) {
  if (!map_arena(s) || size == 0 || size > kArenaBytes) return -1;
  const uint32_t need = (size + kAllocAlign - 1) / kAllocAlign * kAllocAlign;
  uint32_t candidate = 0;
  for (const auto &[offset, block] : s.blocks) {
    // candidate is the rounded end of the block before, so the difference is the free gap and
    // cannot go below zero. With 100 bytes at 0 and a block at 192, candidate becomes 128 and the
    // gap is 64: a request for 64 bytes lands at 128, one for 65 needs 128 bytes and moves on.
    if (offset - candidate >= need) break;
    candidate = offset + (block.size + kAllocAlign - 1) / kAllocAlign * kAllocAlign;
  }
  if (uint64_t{candidate} + need > kArenaBytes) return -1;
  // A pattern other than zero means that new memory neither looks cleared nor shows what an
  // earlier block left there.
  memset(s.arena + candidate, 0xCD, size);
  return candidate;
}

// Takes `size` bytes of the arena for a new block; -1 when there is no room.
int64_t new_block(Sim &s, uint32_t size, BlockKind kind, const char *name) {
  const int64_t offset = arena_alloc(s, size);
  if (offset < 0) return -1;
  Block block;
  block.size = size;
  block.kind = kind;
  // Handles come from a counter and are not reused when a block is released, so an old handle
  // finds nothing until accel_sim_reset starts the numbering again.
  if (kind == BlockKind::kPool) block.handle = s.next_handle++;
  if (name != nullptr) block.name = name;
  s.blocks[static_cast<uint32_t>(offset)] = block;
  return offset;
}

// Counts the live figures afresh from the blocks and slots, so no call has to keep them in step.
// The running totals for flushes and processed frames are not touched. The caller must hold the
// mutex.
void update_live(Sim &s) {
  s.stats.live_blocks = s.stats.live_allocs = s.stats.mapped = 0;
  s.stats.live_bytes = 0;
  for (const auto &[offset, block] : s.blocks) {
    (block.kind == BlockKind::kPool ? s.stats.live_blocks : s.stats.live_allocs) += 1;
    s.stats.mapped += block.mapped ? 1 : 0;
    s.stats.live_bytes += block.size;
  }
  s.stats.open_slots = s.stats.started_slots = 0;
  for (uint32_t i = 0; i < VENDOR_AI_PROC_ID_NUM; ++i) {
    // One bit for each slot, and a started slot also counts as open: slot 2 when started sets bit
    // 2, value 4, in both masks.
    if (s.slots[i].state != SlotState::kIdle) s.stats.open_slots |= 1u << i;
    if (s.slots[i].state == SlotState::kStarted) s.stats.started_slots |= 1u << i;
  }
  s.stats.inited = s.inited ? 1 : 0;
}

// Records a call and tells whether an armed fault hits it.
class Call {
 public:
  // Takes the lock before it touches the records and keeps it for the object's lifetime. The mutex
  // is not recursive, so a function holding a Call must not enter another function that locks it.
  // s_ has to be declared before lock_, since members are initialised in that order.
  __attribute__((format(printf, 3, 4))) Call(const char *function, const char *fmt, ...)
      : s_(sim()), lock_(s_.mutex) {
    char args[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(args, sizeof args, fmt, ap);
    va_end(ap);
    // The call is recorded before the fault is looked up, so calls made to fail also appear in the
    // log and in the counts.
    s_.calls.push_back(std::string(function) + "(" + args + ")");
    s_.call_counts[function] += 1;
    auto it = s_.faults.find(function);
    // With remaining at 2, the first call lowers it to 1 and goes on, and the second lowers it to
    // 0 and fails. The test for more than 0 keeps a spent fault from wrapping round to a huge
    // count.
    if (it != s_.faults.end() && it->second.remaining > 0 && --it->second.remaining == 0) {
      failed_ = true;
      code_ = it->second.code;
    }
  }
  // The destructor's body runs before the lock member is released, so the figures are updated
  // under the lock on every return path.
  ~Call() { update_live(s_); }
  Sim &s() { return s_; }
  bool injected() const { return failed_; }
  int32_t code() const { return code_; }

 private:
  Sim &s_;
  std::lock_guard<std::mutex> lock_;
  bool failed_ = false;
  int32_t code_ = 0;
};

// Needs the mutex held by the caller, as the returned pointer leads into the shared state. Null
// means that the message is already printed, so callers only return their error code.
Slot *slot_of(const char *function, uint32_t proc_id) {
  if (proc_id >= VENDOR_AI_PROC_ID_NUM) {
    complain(function, "proc_id %u out of range", proc_id);
    return nullptr;
  }
  return &sim().slots[proc_id];
}

const char *state_name(SlotState state) {
  switch (state) {
    case SlotState::kIdle: return "idle";
    case SlotState::kOpened: return "opened";
    case SlotState::kStarted: return "started";
  }
  return "?";
}

// Returns the error code as well as printing, so that a refusal is a single return statement at
// the caller.
int32_t refuse_state(const char *function, uint32_t proc_id, const Slot &slot, const char *what) {
  complain(function, "proc_id %u is %s%s: %s", proc_id, state_name(slot.state), slot.model_set ? " (model set)" : "",
           what);
  return HD_ERR_STATE;
}

// Describes where one output layer lies inside the work buffer. Both addresses come from the same
// layer offset, so they name the same bytes, and the data is there only after a
// vendor_ai_net_proc.
VENDOR_AI_BUF output_buf(const Sim &s, const Slot &slot, uint32_t layer) {
  const accel_sim_layer &l = slot.model.layers[layer];
  VENDOR_AI_BUF buf{};
  const uint32_t work_offset = slot.workbuf.pa - s.pa_base;
  buf.sign = VENDOR_AI_BUF_SIGN;
  buf.pa = slot.workbuf.pa + slot.model.offsets[layer];
  buf.va = va32_of(s, work_offset + slot.model.offsets[layer]);
  buf.size = static_cast<uint32_t>(accel_sim::layer_bytes(l));
  buf.fmt = l.fmt;
  buf.width = l.width;
  buf.height = l.height;
  buf.channel = l.channel;
  buf.batch_num = l.batch;
  // The line offset is in bytes, not elements: a width of 10 with elements of 4 bytes gives 40.
  buf.line_ofs = l.width * accel_sim_element_size(l.fmt);
  return buf;
}

// The input record that the opened model expects. Both addresses stay 0 because the input memory
// belongs to the caller, who fills them in before setting the input.
VENDOR_AI_BUF input_buf(const Slot &slot) {
  VENDOR_AI_BUF buf{};
  buf.sign = VENDOR_AI_BUF_SIGN;
  buf.fmt = VENDOR_AI_BUF_FMT_YUV420_SP;
  buf.width = slot.model.header.input_width;
  buf.height = slot.model.header.input_height;
  buf.channel = 2;
  buf.batch_num = 1;
  buf.line_ofs = buf.width;
  // A full plane of luma and half as much chroma: 640 by 480 gives 460800 bytes.
  buf.size = buf.width * buf.height * 3 / 2;
  return buf;
}

// Writes every output layer into the work buffer according to the fill rule of its layer. It
// checks no address itself; vendor_ai_net_proc must first have found the work buffer and the input
// live.
void fill_outputs(Sim &s, Slot &slot) {
  const uint32_t work_offset = slot.workbuf.pa - s.pa_base;
  const uint8_t *luma = s.arena + (slot.input.pa - s.pa_base);
  for (size_t i = 0; i < slot.model.layers.size(); ++i) {
    const accel_sim_layer &layer = slot.model.layers[i];
    uint8_t *out = s.arena + work_offset + slot.model.offsets[i];
    const uint64_t bytes = accel_sim::layer_bytes(layer);
    const uint32_t esize = accel_sim_element_size(layer.fmt);
    switch (layer.fill) {
      case ACCEL_SIM_FILL_CONST:
        for (uint64_t e = 0; e < bytes / esize; ++e) {
          const int32_t v = layer.value;
          // Only the low byte is kept, so 300 is stored as 44 and -1 as 255.
          if (esize == 1) out[e] = static_cast<uint8_t>(v);
          else if (esize == 2) memcpy(out + 2 * e, &v, 2);  // little-endian low half
          else memcpy(out + 4 * e, &v, 4);
        }
        break;
      case ACCEL_SIM_FILL_CANNED:
        // The canned data of this layer must hold at least as many bytes as the layer, since the
        // copy takes its length from the layer.
        memcpy(out, slot.model.canned[i].data(), bytes);
        break;
      default:
        accel_sim::detect_into(slot.model, layer, luma, slot.input.width, slot.input.height, slot.input.line_ofs, out);
        break;
    }
  }
}

// The shared part of the slot calls: record the call, apply an armed fault,
// find the slot and check the state it must be in; then run `body`.
template <typename Body>
HD_RESULT slot_call(const char *function, uint32_t proc_id, SlotState required, Body &&body) {
  // The lock taken here is held while body runs. An injected fault returns before the slot is
  // looked at, so a call made to fail leaves the state as it was.
  Call call(function, "%u", proc_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  Slot *slot = slot_of(function, proc_id);
  if (slot == nullptr) return HD_ERR_PARAM;
  if (!s.inited || slot->state != required) {
    complain(function, "proc_id %u is %s, the call needs it %s", proc_id, state_name(slot->state), state_name(required));
    return HD_ERR_STATE;
  }
  return body(s, *slot);
}

}  // namespace

extern "C" {

// ---- Common memory ----

HD_COMMON_MEM_VB_BLK hd_common_mem_get_block(uint32_t pool_type, uint32_t size, uint32_t ddr_id) {
  Call call(__func__, "%u, %u, %u", pool_type, size, ddr_id);
  Sim &s = call.s();
  // The return type is a handle, so an injected fault shows as the invalid handle and its own code
  // is not passed on.
  if (call.injected()) return HD_COMMON_MEM_VB_INVALID_BLK;
  if (pool_type != HD_COMMON_MEM_CNN_POOL + ddr_id || ddr_id != 0) {
    complain(__func__, "no pool of type %u on DDR %u", pool_type, ddr_id);
    return HD_COMMON_MEM_VB_INVALID_BLK;
  }
  const int64_t offset = new_block(s, size, BlockKind::kPool, nullptr);
  if (offset < 0) {
    complain(__func__, "no block of %u bytes", size);
    return HD_COMMON_MEM_VB_INVALID_BLK;
  }
  return s.blocks[static_cast<uint32_t>(offset)].handle;
}

// Searches by handle, since blocks are sorted by offset. The result 0 can stand for failure
// because pa_base is never 0 once a block exists.
uint32_t hd_common_mem_blk2pa(HD_COMMON_MEM_VB_BLK blk) {
  Call call(__func__, "blk");
  Sim &s = call.s();
  if (call.injected()) return 0;
  for (const auto &[offset, block] : s.blocks) {
    if (block.kind == BlockKind::kPool && block.handle == blk) return pa_of(s, offset);
  }
  complain(__func__, "unknown block %d", blk);
  return 0;
}

void *hd_common_mem_mmap(uint32_t mem_type, uint32_t pa, uint32_t size) {
  Call call(__func__, "%u, pa, %u", mem_type, size);
  Sim &s = call.s();
  if (call.injected()) return nullptr;
  uint32_t offset = 0;
  Block *block = block_at_pa(s, pa, size, &offset);
  // Only the first byte of a pool block can be mapped, and only while the block is not mapped
  // already, so one flag is enough to track it.
  if (mem_type != HD_COMMON_MEM_MEM_TYPE_CACHE || block == nullptr || block->kind != BlockKind::kPool ||
      pa != pa_of(s, offset) || block->mapped) {
    complain(__func__, "pa %#x size %u is no unmapped pool block", pa, size);
    return nullptr;
  }
  block->mapped = true;
  return s.arena + offset;
}

HD_RESULT hd_common_mem_munmap(void *va, uint32_t size) {
  Call call(__func__, "%s, %u", va == nullptr ? "null" : "va", size);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  const int64_t offset = offset_of_va(s, va, size);
  // offset_of_va accepts an address anywhere in a block, but the map lookup matches only a block's
  // first byte. Allocations are refused by the next test, as their mapped flag is never set.
  auto it = offset < 0 ? s.blocks.end() : s.blocks.find(static_cast<uint32_t>(offset));
  if (it == s.blocks.end() || !it->second.mapped || it->second.size != size) {
    complain(__func__, "%p size %u is no mapping", va, size);
    return HD_ERR_PARAM;
  }
  it->second.mapped = false;
  return HD_OK;
}

HD_RESULT hd_common_mem_release_block(HD_COMMON_MEM_VB_BLK blk) {
  Call call(__func__, "blk");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it) {
    if (it->second.kind != BlockKind::kPool || it->second.handle != blk) continue;
    // The order is munmap, then release. A block that is still mapped stays in place, so the
    // caller can unmap it and try again.
    if (it->second.mapped) {
      complain(__func__, "block %d is still mapped", blk);
      return HD_ERR_STATE;
    }
    s.blocks.erase(it);
    return HD_OK;
  }
  complain(__func__, "unknown block %d", blk);
  return HD_ERR_PARAM;
}

HD_RESULT hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, uint32_t ddr_id) {
  Call call(__func__, "%s, %u, %u", name == nullptr ? "null" : name, size, ddr_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  if (name == nullptr || pa == nullptr || va == nullptr || ddr_id != 0 || size == 0) {
    complain(__func__, "bad arguments");
    return HD_ERR_PARAM;
  }
  // The two output pointers are written only after this succeeds; on an error the caller's values
  // stay as they were.
  const int64_t offset = new_block(s, size, BlockKind::kAlloc, name);
  if (offset < 0) {
    complain(__func__, "no room for %u bytes", size);
    return HD_ERR_NOMEM;
  }
  *pa = pa_of(s, static_cast<uint32_t>(offset));
  *va = s.arena + offset;
  return HD_OK;
}

HD_RESULT hd_common_mem_free(uint32_t pa, void *va) {
  Call call(__func__, "pa, va");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  // The call brings no size, so one byte is enough to find out whether the address is in a live
  // block. The lookup and the pa test then demand the start of that block under both addresses.
  const int64_t offset = offset_of_va(s, va, 1);
  auto it = offset < 0 ? s.blocks.end() : s.blocks.find(static_cast<uint32_t>(offset));
  if (it == s.blocks.end() || it->second.kind != BlockKind::kAlloc || pa != pa_of(s, it->first)) {
    complain(__func__, "pa %#x va %p is no allocation", pa, va);
    return HD_ERR_PARAM;
  }
  s.blocks.erase(it);
  return HD_OK;
}

HD_RESULT hd_common_mem_flush_cache(void *va, uint32_t size) {
  Call call(__func__, "va, %u", size);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  // Nothing has to be flushed, as both sides work on the same memory. The call checks that the
  // range lies in one live block and counts the flush, so a refused one does not show in the
  // figures.
  if (offset_of_va(s, va, size) < 0) {
    complain(__func__, "%p size %u is not simulated memory", va, size);
    return HD_ERR_PARAM;
  }
  s.stats.flushes += 1;
  s.stats.flushed_bytes += size;
  return HD_OK;
}

// ---- AI API ----

void *vendor_ai_cpu1_get_engine(void) {
  Call call(__func__, "%s", "");
  // Only the address matters, as a value that is not null to hand on as the engine. An armed fault
  // counts down here but does not change the result.
  static int engine;
  return &engine;
}

HD_RESULT vendor_ai_cfg_set(uint32_t cfg_id, void *param) {
  Call call(__func__, "%u", cfg_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  // Configuration has to come before vendor_ai_init. Other ids in range are accepted without
  // effect; only the engine id sets the flag that vendor_ai_init requires.
  if (s.inited || param == nullptr || cfg_id > VENDOR_AI_CFG_PROC_COUNT) {
    complain(__func__, "config %u refused", cfg_id);
    return HD_ERR_PARAM;
  }
  if (cfg_id == VENDOR_AI_CFG_PLUGIN_ENGINE) s.cfg_engine = true;
  return HD_OK;
}

HD_RESULT vendor_ai_init(void) {
  Call call(__func__, "%s", "");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  if (s.inited || !s.cfg_engine) {
    complain(__func__, s.inited ? "already initialised" : "no engine configured");
    return HD_ERR_STATE;
  }
  if (!map_arena(s)) return HD_ERR_NOMEM;
  s.inited = true;
  return HD_OK;
}

HD_RESULT vendor_ai_uninit(void) {
  Call call(__func__, "%s", "");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  if (!s.inited) {
    complain(__func__, "not initialised");
    return HD_ERR_UNINIT;
  }
  // Slots still in use are dropped, but the caller is told it left them.
  bool left_open = false;
  for (Slot &slot : s.slots) {
    left_open = left_open || slot.state != SlotState::kIdle;
    slot = Slot{};
  }
  s.inited = false;
  // Cleared along with inited, so the engine must be configured again before the next
  // vendor_ai_init. This happens even when the call goes on to report open networks.
  s.cfg_engine = false;
  if (left_open) {
    complain(__func__, "networks were still open");
    return HD_ERR_STATE;
  }
  return HD_OK;
}

HD_RESULT vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *param) {
  char args[96];
  // The text is built before the Call exists because its constructor records it. The options are
  // read here ahead of every check, so param must already point to the structure that param_id
  // names.
  if (param != nullptr && param_id == VENDOR_AI_NET_PARAM_CFG_JOB_OPT) {
    const auto *opt = static_cast<const VENDOR_AI_NET_CFG_JOB_OPT *>(param);
    snprintf(args, sizeof args, "%u, %u, {%d, %d, %d}", proc_id, param_id, opt->method, opt->wait_ms, opt->schd_parm);
  } else if (param != nullptr && param_id == VENDOR_AI_NET_PARAM_CFG_BUF_OPT) {
    const auto *opt = static_cast<const VENDOR_AI_NET_CFG_BUF_OPT *>(param);
    snprintf(args, sizeof args, "%u, %u, {%d, %d}", proc_id, param_id, opt->method, opt->ddr_id);
  } else {
    snprintf(args, sizeof args, "%u, %#x", proc_id, param_id);
  }
  Call call(__func__, "%s", args);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  Slot *slot = slot_of(__func__, proc_id);
  if (slot == nullptr || param == nullptr) return HD_ERR_PARAM;
  if (!s.inited) return refuse_state(__func__, proc_id, *slot, "API not initialised");
  switch (param_id) {
    case VENDOR_AI_NET_PARAM_CFG_MODEL: {
      const auto *cfg = static_cast<const VENDOR_AI_NET_CFG_MODEL *>(param);
      if (slot->state != SlotState::kIdle) return refuse_state(__func__, proc_id, *slot, "set model");
      // The memory is checked now and again in vendor_ai_net_open, because it can be freed in
      // between. Only the record is copied; the model image itself is read at open.
      if (!consistent(s, cfg->pa, cfg->va, cfg->size)) {
        complain(__func__, "model pa %#x va %#x size %u is no simulated memory", cfg->pa, cfg->va, cfg->size);
        return HD_ERR_PARAM;
      }
      slot->model_set = true;
      slot->model_cfg = *cfg;
      return HD_OK;
    }
    case VENDOR_AI_NET_PARAM_CFG_JOB_OPT:
    case VENDOR_AI_NET_PARAM_CFG_BUF_OPT:
      // Options are accepted only between setting the model and opening it. Their values are not
      // stored; they can be seen only in the call record.
      if (slot->state != SlotState::kIdle || !slot->model_set)
        return refuse_state(__func__, proc_id, *slot, "options before the model");
      return HD_OK;
    case VENDOR_AI_NET_PARAM_CFG_WORKBUF: {
      const auto *cfg = static_cast<const VENDOR_AI_NET_CFG_WORKBUF *>(param);
      if (slot->state != SlotState::kOpened) return refuse_state(__func__, proc_id, *slot, "set work buffer");
      // The needed size comes from the parsed model header, which is why the slot must be opened
      // first. A larger buffer is accepted.
      if (!consistent(s, cfg->pa, cfg->va, cfg->size) || cfg->size < slot->model.header.workbuf_size) {
        complain(__func__, "work buffer pa %#x va %#x size %u refused", cfg->pa, cfg->va, cfg->size);
        return HD_ERR_PARAM;
      }
      slot->workbuf_set = true;
      slot->workbuf = *cfg;
      return HD_OK;
    }
    case VENDOR_AI_NET_PARAM_IN(0): {
      const auto *buf = static_cast<const VENDOR_AI_BUF *>(param);
      if (slot->state != SlotState::kStarted) return refuse_state(__func__, proc_id, *slot, "set input");
      const VENDOR_AI_BUF want = input_buf(*slot);
      // A model with an input width of 0 takes any picture size; otherwise width and height must
      // match exactly.
      const bool geometry_ok = want.width == 0 || (buf->width == want.width && buf->height == want.height);
      if (buf->sign != VENDOR_AI_BUF_SIGN || buf->fmt != VENDOR_AI_BUF_FMT_YUV420_SP || !geometry_ok ||
          buf->size < buf->width * buf->height * 3 / 2 || buf->line_ofs < buf->width ||
          !consistent(s, buf->pa, buf->va, buf->size)) {
        complain(__func__, "input record refused (sign %#x fmt %#x %ux%u size %u)", buf->sign, buf->fmt, buf->width,
                 buf->height, buf->size);
        return HD_ERR_PARAM;
      }
      // The input stays set after a vendor_ai_net_proc, so the same record can be processed again
      // until it is replaced or the network is stopped.
      slot->input_set = true;
      slot->input = *buf;
      return HD_OK;
    }
    default:
      complain(__func__, "parameter %#x not supported", param_id);
      return HD_ERR_NOT_SUPPORT;
  }
}

HD_RESULT vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *param) {
  Call call(__func__, "%u, %#x", proc_id, param_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  Slot *slot = slot_of(__func__, proc_id);
  if (slot == nullptr || param == nullptr) return HD_ERR_PARAM;
  if (!s.inited) return refuse_state(__func__, proc_id, *slot, "API not initialised");
  if (param_id == VENDOR_AI_NET_PARAM_CFG_WORKBUF) {
    // The caller learns the size here, allocates that much and passes the buffer back through
    // vendor_ai_net_set before starting.
    if (slot->state != SlotState::kOpened) return refuse_state(__func__, proc_id, *slot, "get work buffer");
    auto *cfg = static_cast<VENDOR_AI_NET_CFG_WORKBUF *>(param);
    *cfg = VENDOR_AI_NET_CFG_WORKBUF{0, 0, slot->model.header.workbuf_size};
    return HD_OK;
  }
  if (slot->state != SlotState::kStarted) return refuse_state(__func__, proc_id, *slot, "get layer information");
  const Model &model = slot->model;
  if (param_id == VENDOR_AI_NET_PARAM_INFO) {
    auto *info = static_cast<VENDOR_AI_NET_INFO *>(param);
    *info = VENDOR_AI_NET_INFO{};
    // The path list is written with exactly this many words, so callers should size their array
    // from it.
    info->out_buf_cnt = static_cast<uint32_t>(model.layers.size());
    return HD_OK;
  }
  if (param_id == VENDOR_AI_NET_PARAM_OUT_PATH_LIST) {
    // The platform writes one word per output layer, whatever the caller has room for.
    auto *list = static_cast<uint32_t *>(param);
    for (size_t i = 0; i < model.layers.size(); ++i) list[i] = model.layers[i].path_id;
    return HD_OK;
  }
  if (param_id == VENDOR_AI_NET_PARAM_IN(0)) {
    *static_cast<VENDOR_AI_BUF *>(param) = input_buf(*slot);
    return HD_OK;
  }
  // The upper half of the id selects the outputs and the lower half names the path. Only the low
  // 16 bits of a layer's path id are compared, and the first layer that matches wins.
  if ((param_id & 0xFFFF0000u) == VENDOR_AI_NET_PARAM_OUT(0)) {
    const uint32_t low = param_id & 0xFFFFu;
    for (size_t i = 0; i < model.layers.size(); ++i) {
      if ((model.layers[i].path_id & 0xFFFFu) == low) {
        *static_cast<VENDOR_AI_BUF *>(param) = output_buf(s, *slot, static_cast<uint32_t>(i));
        return HD_OK;
      }
    }
    // Reached only when no layer has a path ending in 0; path 0 then means the first layer.
    if (low == 0) {
      *static_cast<VENDOR_AI_BUF *>(param) = output_buf(s, *slot, 0);
      return HD_OK;
    }
    complain(__func__, "proc_id %u has no output path %#x", proc_id, low);
    return HD_ERR_PARAM;
  }
  complain(__func__, "parameter %#x not supported", param_id);
  return HD_ERR_NOT_SUPPORT;
}

HD_RESULT vendor_ai_net_open(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kIdle, [&](Sim &s, Slot &slot) {
    if (!slot.model_set) return refuse_state(__func__, proc_id, slot, "open before the model");
    const VENDOR_AI_NET_CFG_MODEL &cfg = slot.model_cfg;
    // A failure here leaves the slot idle with its model record kept, so the caller can set
    // another model or try again.
    if (!consistent(s, cfg.pa, cfg.va, cfg.size) ||
        !accel_sim::parse_model(s.arena + (cfg.pa - s.pa_base), cfg.size, &slot.model)) {
      complain(__func__, "proc_id %u: the model image is not valid", proc_id);
      return int32_t{HD_ERR_PARAM};
    }
    slot.state = SlotState::kOpened;
    // All return statements of a lambda must give one type, and refuse_state returns int32_t, so
    // the constants are converted to it.
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_start(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kOpened, [&](Sim &, Slot &slot) {
    // The input is not asked for here, because it can be set only once the network is started.
    if (!slot.workbuf_set) return refuse_state(__func__, proc_id, slot, "start without work buffer");
    slot.state = SlotState::kStarted;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_proc(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kStarted, [&](Sim &s, Slot &slot) {
    if (!slot.input_set) return refuse_state(__func__, proc_id, slot, "proc without input");
    // The work buffer and the input must still be live memory.
    if (!consistent(s, slot.workbuf.pa, slot.workbuf.va, slot.workbuf.size) ||
        !consistent(s, slot.input.pa, slot.input.va, slot.input.size)) {
      complain(__func__, "proc_id %u: work buffer or input was released", proc_id);
      return int32_t{HD_ERR_STATE};
    }
    fill_outputs(s, slot);
    s.stats.procs += 1;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_stop(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kStarted, [](Sim &, Slot &slot) {
    slot.state = SlotState::kOpened;
    // The input is forgotten but the work buffer is kept, so the network can start again at once
    // but needs a new input before it can process.
    slot.input_set = false;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_close(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kOpened, [](Sim &, Slot &slot) {
    // Clears the model record too, so the slot needs a new model before it can be opened again.
    slot = Slot{};
    return int32_t{HD_OK};
  });
}

// ---- Test API ----

void accel_sim_reset(void) {
  // The arena stays mapped and keeps its addresses; only the records of what lives in it go.
  // Pointers from before the reset can still be read but belong to no block, so the platform calls
  // refuse them.
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.blocks.clear();
  s.next_handle = 1;
  s.cfg_engine = false;
  s.inited = false;
  for (Slot &slot : s.slots) slot = Slot{};
  s.calls.clear();
  s.call_counts.clear();
  s.faults.clear();
  s.stats = accel_sim_stats{};
}

size_t accel_sim_call_count(void) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  return sim().calls.size();
}

const char *accel_sim_call(size_t index) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  // The text belongs to the call log. Another platform call can move it and a clear or reset frees
  // it, so copy it before going on.
  return index < sim().calls.size() ? sim().calls[index].c_str() : nullptr;
}

void accel_sim_clear_calls(void) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  // Armed faults are left alone, so a test can clear the log after setting up a failure.
  sim().calls.clear();
  sim().call_counts.clear();
}

void accel_sim_fail_call(const char *function, unsigned nth, int32_t code) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  // A new entry replaces the one pending for the same function. An nth of 2 fails the second call
  // from now, and 0 disarms the fault.
  if (function != nullptr) sim().faults[function] = Fault{nth, code};
}

unsigned accel_sim_calls_of(const char *function) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  // find is used because the map's index operator would add an entry for a name that was never
  // called.
  auto it = function == nullptr ? sim().call_counts.end() : sim().call_counts.find(function);
  return it == sim().call_counts.end() ? 0 : it->second;
}

void accel_sim_get_stats(accel_sim_stats *stats) {
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted again here because accel_sim_reset sets the figures to zero without going through a
  // Call.
  update_live(s);
  if (stats != nullptr) *stats = s.stats;
}

uint32_t accel_sim_allocs_named(const char *name) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  uint32_t n = 0;
  // Freed allocations have left the map, so a result of 0 after a teardown means that none of that
  // name was left behind.
  for (const auto &[offset, block] : sim().blocks) n += block.kind == BlockKind::kAlloc && block.name == name ? 1 : 0;
  return n;
}

VENDOR_AI_BUF accel_sim_slot_input(uint32_t proc_id) {
  std::lock_guard<std::mutex> lock(sim().mutex);
  // The zeroed record stands for a slot number out of range as well as for a slot without input,
  // which includes one that was stopped.
  if (proc_id >= VENDOR_AI_PROC_ID_NUM || !sim().slots[proc_id].input_set) return VENDOR_AI_BUF{};
  return sim().slots[proc_id].input;
}

void *accel_sim_pa_to_va(uint32_t pa) {
  Sim &s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the arena's range is checked, not whether a live block is there, so tests can also look
  // at padding and at released memory.
  if (s.arena == nullptr || pa < s.pa_base || pa - s.pa_base >= kArenaBytes) return nullptr;
  return s.arena + (pa - s.pa_base);
}

}  // extern "C"

// Byte lookups through a table without gather instructions (slow on many x86
// cores, absent on NEON): out[i] = row[ofs[i]] is assembled 16 outputs at a
// time from a few 16-byte windows of the row with byte shuffles. The plan is
// built once per call and reused for every row.
#ifndef ZVA_IMAGE_BYTE_GATHER_INTERNAL_H
#define ZVA_IMAGE_BYTE_GATHER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

constexpr int32_t kGatherBlock = 16;  // outputs per block, bytes per window

struct ByteGatherPlan {
  int32_t blocks = 0;          // leading full blocks the plan covers; the rest is left to scalar code
  int32_t groups = 0;          // windows per block: 1, 2, 4, 8 or 16 (consecutive outputs each)
  const int32_t *base = nullptr;  // blocks x groups window starts, bytes into the row
  const uint8_t *mask = nullptr;  // blocks x groups x 16 shuffle indices; 0x80: not from this window
};

// Storage byte_gather_plan needs for n outputs, at most.
size_t byte_gather_plan_bytes(int32_t n);

// Plans out[i] = row[ofs[i]] for i < n over rows of row_bytes bytes, such
// that every window also holds row[ofs[i] + extra] (extra < 16) at index
// mask + extra. Offsets must lie in [0, row_bytes - extra). A row shorter
// than one window gives an empty plan.
ByteGatherPlan byte_gather_plan(const int32_t *ofs, int32_t n, int32_t extra, int64_t row_bytes, void *storage);

// Wide windows, for vector units whose byte lookup reads a table of 32 bytes
// in one instruction (NEON's four-register vtbl, two-register tbl): every 8
// consecutive outputs come from one 32-byte window of the row. A downscale
// by up to about 4 keeps 8 outputs within 32 bytes.
constexpr int32_t kWideGatherOutputs = 8;  // outputs per window
constexpr int32_t kWideGatherWindow = 32;  // bytes per window

// How a kernel lays a window into its table. A 32-bit ARM kernel loads it
// with vld4 (one instruction, where two plain loads also need four register
// moves), which deals the bytes out to the four registers in turn: byte b
// sits at table position 8 * (b % 4) + b / 4.
enum class WideGatherOrder : int32_t { kNone, kInOrder, kDeinterleaved4 };

struct WideGatherPlan {
  int32_t windows = 0;            // leading groups of 8 outputs the plan covers; 0: no plan
  const int32_t *base = nullptr;  // window starts, bytes into the row
  const uint8_t *index = nullptr;  // windows x 8 indices into the window
};

// The start of the wide window of the 8 outputs from `first` (each with the
// byte `extra` further), or -1 when they do not fit one.
int64_t wide_window_base(const int32_t *ofs, int32_t first, int32_t extra, int64_t row_bytes);

// The table position of window byte `byte` (0..31) in `order`.
inline uint8_t wide_table_position(uint32_t byte, WideGatherOrder order) {
  return uint8_t(order == WideGatherOrder::kDeinterleaved4 ? 8 * (byte % 4) + byte / 4 : byte);
}

// Storage wide_gather_plan needs for n outputs, at most.
size_t wide_gather_plan_bytes(int32_t n);

// Plans out[i] = row[ofs[i]] as byte_gather_plan does (extra 0), with wide
// windows whose table positions follow `order`. Empty when some group of 8
// does not fit one window, the row is shorter than one, or order is kNone.
WideGatherPlan wide_gather_plan(const int32_t *ofs, int32_t n, int64_t row_bytes, WideGatherOrder order,
                                void *storage);

#endif  // ZVA_IMAGE_BYTE_GATHER_INTERNAL_H

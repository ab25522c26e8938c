// The switch between the vector kernels and their scalar references, and
// the scratch memory callers keep.
#include <stdlib.h>

#include <atomic>

#include "zva/image/image_internal.h"

namespace {

#ifdef ZVA_SCALAR_ONLY
constexpr bool kVectorBuild = false;
#else
constexpr bool kVectorBuild = true;
#endif

std::atomic<bool> g_vector_enabled{kVectorBuild};

}  // namespace

// Relaxed order is enough: the flag publishes no other data, so only the load itself must be
// atomic.
bool image_vector_enabled(void) { return g_vector_enabled.load(std::memory_order_relaxed); }

void image_set_vector_enabled(bool on) { g_vector_enabled.store(on && kVectorBuild, std::memory_order_relaxed); }

void *image_scratch_reserve(image_scratch *scratch, size_t bytes) {
  if (scratch->data != nullptr && scratch->size >= bytes) return scratch->data;
  // Freeing first avoids copying old contents and leaves size 0 if malloc then fails.
  image_scratch_release(scratch);
  // malloc(0) may return null, which would look like a failed allocation.
  scratch->data = malloc(bytes != 0 ? bytes : 1);
  if (scratch->data != nullptr) scratch->size = bytes;
  return scratch->data;
}

void image_scratch_release(image_scratch *scratch) {
  // The reset below makes a second release free null, a no-op.
  free(scratch->data);
  *scratch = image_scratch{};
}

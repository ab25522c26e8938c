// The switch between the vector kernels and their scalar references.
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

bool image_vector_enabled(void) { return g_vector_enabled.load(std::memory_order_relaxed); }

void image_set_vector_enabled(bool on) { g_vector_enabled.store(on && kVectorBuild, std::memory_order_relaxed); }

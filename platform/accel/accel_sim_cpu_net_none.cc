// CPU networks in a simulator built without OpenCV: refused at open.
#include <stdio.h>

#include "accel_sim_payload.h"

namespace accel_sim {

// Stands in for the OpenCV implementation with the same signatures, so callers link unchanged.
// Opening fails with a reason, and running, sizing and probing report failure without touching
// their outputs, apart from the probe's error text.
bool cpu_net_open(Model *, std::string *error) {
  *error = "this simulator was built without OpenCV and cannot run CPU networks";
  return false;
}

bool cpu_net_run(const Model &, const VENDOR_AI_BUF &, const uint8_t *, uint8_t *, std::string *) { return false; }

}  // namespace accel_sim

extern "C" {

int accel_sim_has_cpu_net(void) { return 0; }

int accel_sim_cpu_net_input_size(const accel_sim_cpu_net *, const void *, uint32_t *, uint32_t *) { return -1; }

int accel_sim_probe_cpu_net(const accel_sim_cpu_net *, const void *, const void *, const char *const *, uint32_t,
                            uint32_t, uint32_t, accel_sim_net_output *, uint32_t, char *error, size_t error_size) {
  // snprintf cuts the text to error_size and still ends it with a NUL.
  if (error != nullptr && error_size > 0) snprintf(error, error_size, "%s", "this simulator was built without OpenCV");
  return -1;
}

}  // extern "C"

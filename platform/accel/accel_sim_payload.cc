// The simpler payload kinds (constant, canned) and the dispatch to the others.
#include "accel_sim_payload.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

namespace accel_sim {

namespace {

// The value is written as a raw integer, not scaled by the format's position. Narrow elements keep
// its low bytes: -2 becomes 0xFE in a one-byte layer.
void fill_const(const accel_sim_layer &layer, uint8_t *out) {
  const uint64_t bytes = layer_bytes(layer);
  const uint32_t esize = accel_sim_element_size(layer.fmt);
  const int32_t v = layer.value;
  for (uint64_t e = 0; e < bytes / esize; ++e) {
    if (esize == 1) out[e] = static_cast<uint8_t>(v);
    else if (esize == 2) memcpy(out + 2 * e, &v, 2);  // little-endian low half
    else memcpy(out + 4 * e, &v, 4);
  }
}

// Scaling by a power of two is exact in float, so this rounds what the
// double formula of store_fixed rounds.
template <typename T>
void store_all(uint8_t *out, int pos, const float *values, size_t count) {
  const float scale = ldexpf(1.0f, pos);
  const float lo = float(std::numeric_limits<T>::min()), hi = float(std::numeric_limits<T>::max());
  for (size_t i = 0; i < count; ++i) {
    // In the default rounding mode ties go to the even neighbour: 1.25 at position 1 scales to 2.5
    // and is stored as 2.
    const float scaled = nearbyintf(values[i] * scale);
    // Only NaN differs from itself, and it becomes 0. Clamping comes before the cast because
    // converting an out-of-range float to an integer is undefined.
    const T v = scaled == scaled ? T(std::clamp(scaled, lo, hi)) : T(0);
    memcpy(out + i * sizeof(T), &v, sizeof(T));
  }
}

}  // namespace

void store_fixed_all(uint8_t *out, uint32_t fmt, const float *values, size_t count) {
  const int pos = VENDOR_AI_BUF_FMT_POS(fmt);
  switch (accel_sim_element_size(fmt)) {
    case 1: store_all<int8_t>(out, pos, values, count); break;
    case 2: store_all<int16_t>(out, pos, values, count); break;
    // Four-byte elements take the double path: float cannot hold 2147483647 and rounds it up to
    // 2147483648, which would overflow the conversion after clamping.
    default:
      for (size_t i = 0; i < count; ++i) store_fixed(out, fmt, i, values[i]);
      break;
  }
}

void store_fixed(uint8_t *out, uint32_t fmt, size_t index, float value) {
  const uint32_t esize = accel_sim_element_size(fmt);
  const double scaled = nearbyint(ldexp(double(value), VENDOR_AI_BUF_FMT_POS(fmt)));
  // The lower bound is -lim - 1, so one-byte elements range from -128 to 127 and a scaled 300 is
  // stored as 127.
  const double lim = esize == 1 ? 127.0 : esize == 2 ? 32767.0 : 2147483647.0;
  // NaN saturates to 0 rather than reaching the integer conversion.
  const int32_t v = scaled == scaled ? static_cast<int32_t>(std::clamp(scaled, -lim - 1.0, lim)) : 0;
  if (esize == 1) out[index] = static_cast<uint8_t>(static_cast<int8_t>(v));
  if (esize == 2) {
    const int16_t h = static_cast<int16_t>(v);
    memcpy(out + 2 * index, &h, 2);
  }
  if (esize == 4) memcpy(out + 4 * index, &v, 4);
}

bool fill_outputs(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *input_bytes, uint8_t *work,
                  std::string *error) {
  // The network writes its layers in one run before the loop, which then skips them. If it fails,
  // the function returns before the other layers are filled, so the work buffer may keep older
  // data.
  if (model.has_cpu_net && !cpu_net_run(model, input, input_bytes, work, error)) return false;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const accel_sim_layer &layer = model.layers[i];
    // The index i ties layers, offsets and canned together, so the three vectors must stay in the
    // same order.
    uint8_t *out = work + model.offsets[i];
    switch (layer.fill) {
      case ACCEL_SIM_FILL_CONST:
        fill_const(layer, out);
        break;
      case ACCEL_SIM_FILL_CANNED:
        memcpy(out, model.canned[i].data(), layer_bytes(layer));
        break;
      case ACCEL_SIM_FILL_CPU_NET:
        break;  // written by the network's run above
      // Each fill kind not named above goes to the detector, which reads the luma plane at the
      // start of the NV12 input, with rows line_ofs bytes apart.
      default:
        detect_into(model, layer, input_bytes, input.width, input.height, input.line_ofs, out);
        break;
    }
  }
  return true;
}

}  // namespace accel_sim

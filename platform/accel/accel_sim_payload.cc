// The simpler payload kinds (constant, canned) and the dispatch to the others.
#include "accel_sim_payload.h"

#include <string.h>

namespace accel_sim {

namespace {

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

}  // namespace

void fill_outputs(const Model &model, const VENDOR_AI_BUF &input, const uint8_t *input_bytes, uint8_t *work) {
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const accel_sim_layer &layer = model.layers[i];
    uint8_t *out = work + model.offsets[i];
    switch (layer.fill) {
      case ACCEL_SIM_FILL_CONST:
        fill_const(layer, out);
        break;
      case ACCEL_SIM_FILL_CANNED:
        memcpy(out, model.canned[i].data(), layer_bytes(layer));
        break;
      default:
        detect_into(model, layer, input_bytes, input.width, input.height, input.line_ofs, out);
        break;
    }
  }
}

}  // namespace accel_sim

// Model images of the simulator: the generator and the parser.
#include <stdio.h>
#include <string.h>

#include "accel_sim_model.h"

static_assert(sizeof(accel_sim_model_header) == 32);
static_assert(sizeof(accel_sim_layer) == 64);

extern "C" uint32_t accel_sim_element_size(uint32_t fmt) {
  switch (VENDOR_AI_BUF_FMT_TYPE(fmt)) {
    case 0x108: return 1;
    case 0x110: return 2;
    case 0x120: return 4;
    default: return 0;
  }
}

namespace accel_sim {

uint64_t layer_bytes(const accel_sim_layer &layer) {
  return uint64_t{layer.width} * layer.height * layer.channel * layer.batch * accel_sim_element_size(layer.fmt);
}

namespace {

bool fill_known(uint32_t fill) {
  return fill == ACCEL_SIM_FILL_CONST || fill == ACCEL_SIM_FILL_CANNED || fill == ACCEL_SIM_FILL_DETECT_YOLOV3 ||
         fill == ACCEL_SIM_FILL_DETECT_YOLOV5 || fill == ACCEL_SIM_FILL_DETECT_YOLOV6;
}

}  // namespace

bool parse_model(const uint8_t *image, uint32_t size, Model *model) {
  if (image == nullptr || size < sizeof(accel_sim_model_header)) return false;
  accel_sim_model_header header;
  memcpy(&header, image, sizeof header);
  if (header.magic != ACCEL_SIM_MODEL_MAGIC || header.version != ACCEL_SIM_MODEL_VERSION) return false;
  if (header.layer_count == 0 || header.layer_count > ACCEL_SIM_MAX_LAYERS) return false;
  const uint64_t records_end = sizeof header + uint64_t{header.layer_count} * sizeof(accel_sim_layer);
  if (records_end > size) return false;
  model->header = header;
  model->layers.assign(header.layer_count, accel_sim_layer{});
  memcpy(model->layers.data(), image + sizeof header, header.layer_count * sizeof(accel_sim_layer));
  model->canned.assign(header.layer_count, {});
  model->offsets.assign(header.layer_count, 0);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < header.layer_count; ++i) {
    const accel_sim_layer &layer = model->layers[i];
    const uint64_t bytes = layer_bytes(layer);
    if (bytes == 0 || bytes > (uint64_t{1} << 30) || !fill_known(layer.fill)) return false;
    if (layer.fill == ACCEL_SIM_FILL_CANNED) {
      if (layer.data_size != bytes || layer.data_offset < records_end ||
          uint64_t{layer.data_offset} + layer.data_size > size)
        return false;
      model->canned[i].assign(image + layer.data_offset, image + layer.data_offset + layer.data_size);
    }
    if (layer.fill >= ACCEL_SIM_FILL_DETECT_YOLOV3 && (layer.params[1] <= 0 || header.class_num == 0)) return false;
    // The YOLOv3 detector divides box sizes by the anchor: one that is not
    // positive would make its logarithm NaN.
    if (layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV3 && (layer.params[3] <= 0 || layer.params[4] <= 0)) return false;
    model->offsets[i] = static_cast<uint32_t>(offset);
    offset += (bytes + ACCEL_SIM_LAYER_ALIGN - 1) / ACCEL_SIM_LAYER_ALIGN * ACCEL_SIM_LAYER_ALIGN;
  }
  if (offset > header.workbuf_size) return false;
  model->workbuf_needed = static_cast<uint32_t>(offset);
  return true;
}

}  // namespace accel_sim

extern "C" int accel_sim_write_model(const char *path, const accel_sim_model_header *header,
                                     const accel_sim_layer *layers, const void *const *canned) {
  if (path == nullptr || header == nullptr || layers == nullptr || header->layer_count == 0 ||
      header->layer_count > ACCEL_SIM_MAX_LAYERS)
    return -1;
  std::vector<accel_sim_layer> records(layers, layers + header->layer_count);
  uint64_t data_offset = sizeof *header + records.size() * sizeof(accel_sim_layer);
  for (accel_sim_layer &layer : records) {
    if (layer.fill != ACCEL_SIM_FILL_CANNED) continue;
    layer.data_size = static_cast<uint32_t>(accel_sim::layer_bytes(layer));
    layer.data_offset = static_cast<uint32_t>(data_offset);
    data_offset += layer.data_size;
  }
  FILE *file = fopen(path, "wb");
  if (file == nullptr) return -1;
  bool ok = fwrite(header, sizeof *header, 1, file) == 1 &&
            fwrite(records.data(), sizeof(accel_sim_layer), records.size(), file) == records.size();
  for (size_t i = 0; ok && i < records.size(); ++i) {
    if (records[i].fill != ACCEL_SIM_FILL_CANNED) continue;
    ok = canned != nullptr && canned[i] != nullptr && fwrite(canned[i], 1, records[i].data_size, file) == records[i].data_size;
  }
  ok = fclose(file) == 0 && ok;
  return ok ? 0 : -1;
}

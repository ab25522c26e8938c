// Model images of the simulator: the generator and the parser.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "accel_sim_model.h"

// Writes model images to disk and turns an image in memory back into a checked Model. An image is
// the header, the layer records, then either canned layer bytes or one CPU network record followed
// by its model, weights and output names. The structs are written and read as raw bytes, so their
// sizes are part of the format. Both directions derive a layer's byte count from layer_bytes,
// which keeps canned sizes in agreement. The parser copies the payloads it keeps, after checking
// that they lie inside the image.
static_assert(sizeof(accel_sim_model_header) == 32);
static_assert(sizeof(accel_sim_layer) == 64);
static_assert(sizeof(accel_sim_cpu_net) == 64);

// Zero marks an unknown format. It makes layer_bytes zero, which parse_model rejects, so
// detect_into does not divide by a zero element size for a parsed layer.
extern "C" uint32_t accel_sim_element_size(uint32_t fmt) {
  switch (VENDOR_AI_BUF_FMT_TYPE(fmt)) {
    case 0x108: return 1;
    case 0x110: return 2;
    case 0x120: return 4;
    default: return 0;
  }
}

namespace accel_sim {

// The first factor is widened so that the product is formed in 64 bits: 65536 x 65536 one-byte
// elements give 2^32, which 32 bits would wrap to 0.
uint64_t layer_bytes(const accel_sim_layer &layer) {
  return uint64_t{layer.width} * layer.height * layer.channel * layer.batch * accel_sim_element_size(layer.fmt);
}

namespace {

bool fill_known(uint32_t fill) {
  return fill == ACCEL_SIM_FILL_CONST || fill == ACCEL_SIM_FILL_CANNED || fill == ACCEL_SIM_FILL_DETECT_YOLOV3 ||
         fill == ACCEL_SIM_FILL_DETECT_YOLOV5 || fill == ACCEL_SIM_FILL_DETECT_YOLOV6 || fill == ACCEL_SIM_FILL_CPU_NET;
}

// A section of the CPU network: where it lies in the image.
struct Section {
  const char *what;
  uint32_t offset;
  uint32_t size;
};

std::string section_text(const Section &s) {
  return std::string("the CPU network's ") + s.what + " (" + std::to_string(s.size) + " bytes at " +
         std::to_string(s.offset) + ")";
}

// Every section after the layer records and inside the image, and no two
// sharing a byte: a writer that got its offsets wrong would otherwise hand
// one section's bytes to another.
bool sections_fit(const Section *sections, size_t count, uint64_t records_end, uint32_t image_size,
                  std::string *error) {
  for (size_t i = 0; i < count; ++i) {
    const Section &s = sections[i];
    // An absent section carries offset 0 from the writer, which the range test below would refuse.
    if (s.size == 0) continue;
    // The sum is taken in 64 bits; an offset near 2^32 would otherwise wrap and pass as inside the
    // image.
    if (s.offset < records_end || uint64_t{s.offset} + s.size > image_size) {
      *error = section_text(s) + " lies outside the " + std::to_string(image_size) +
               "-byte image after its layer records";
      return false;
    }
    // Comparing only with earlier sections covers each pair once.
    for (size_t j = 0; j < i; ++j) {
      const Section &t = sections[j];
      // Half-open ranges: sections at 100..150 and 150..200 touch without overlapping, since 150 <
      // 150 is false.
      if (t.size != 0 && s.offset < uint64_t{t.offset} + t.size && t.offset < uint64_t{s.offset} + s.size) {
        *error = section_text(s) + " overlaps " + section_text(t);
        return false;
      }
    }
  }
  return true;
}

// The CPU network record and its sections; false with the reason when any
// lies outside the image or does not say what it must.
bool parse_cpu_net(const uint8_t *image, uint32_t size, uint64_t records_end, uint32_t offset, CpuNetFiles *files,
                   std::string *error) {
  accel_sim_cpu_net r;
  if (offset < records_end || uint64_t{offset} + sizeof r > size) {
    *error = "the CPU network record (at " + std::to_string(offset) + ") lies outside the " + std::to_string(size) +
             "-byte image after its layer records";
    return false;
  }
  // Copied rather than cast, because the offset comes from the image and need not be aligned for
  // the struct.
  memcpy(&r, image + offset, sizeof r);
  if (r.magic != ACCEL_SIM_CPU_NET_MAGIC || (r.format != ACCEL_SIM_NET_ONNX && r.format != ACCEL_SIM_NET_DARKNET)) {
    *error = "the CPU network record has a bad magic or network format";
    return false;
  }
  // Scale and mean enter every input value as (pixel - mean) * scale, so one NaN or infinity would
  // spoil a whole colour plane or more.
  if (r.channel_order > ACCEL_SIM_NET_BGR || r.layout > ACCEL_SIM_NET_INTERLEAVED || !isfinite(r.scale) ||
      !isfinite(r.mean[0]) || !isfinite(r.mean[1]) || !isfinite(r.mean[2])) {
    *error = "the CPU network record has an unknown channel order or layout, or a scale or mean that is not finite";
    return false;
  }
  if (r.model_size == 0) {
    *error = "the CPU network's model is empty";
    return false;
  }
  // Weights must be present exactly when the format is Darknet; the comparison of the two
  // conditions catches both a missing and a surplus section.
  if ((r.format == ACCEL_SIM_NET_DARKNET) != (r.weights_size != 0)) {
    *error = r.format == ACCEL_SIM_NET_DARKNET ? "the CPU network's Darknet weights are empty"
                                               : "an ONNX network has no weights section, this one has " +
                                                     std::to_string(r.weights_size) + " bytes";
    return false;
  }
  // The record itself is listed so that no payload section may overlap it.
  const Section sections[] = {{"record", offset, uint32_t{sizeof r}},
                              {"model", r.model_offset, r.model_size},
                              {"weights", r.weights_offset, r.weights_size},
                              {"output names", r.names_offset, r.names_size}};
  if (!sections_fit(sections, sizeof sections / sizeof sections[0], records_end, size, error)) return false;
  const char *names = r.names_size == 0 ? "" : reinterpret_cast<const char *>(image + r.names_offset);
  // This final NUL is what keeps the string reads in the loop below inside the section.
  if (r.names_size != 0 && names[r.names_size - 1] != 0) {
    *error = "the CPU network's output names do not end in a NUL";
    return false;
  }
  files->names.clear();
  // Each step skips a name and its NUL: the 5 bytes "a", NUL, "bc", NUL give names at 0 and 2,
  // then at reaches 5 and the loop ends.
  for (uint32_t at = 0; at < r.names_size;) {
    files->names.emplace_back(names + at);
    if (files->names.back().empty()) {
      *error = "the CPU network's output name " + std::to_string(files->names.size()) + " is empty";
      return false;
    }
    at += static_cast<uint32_t>(files->names.back().size()) + 1;
  }
  files->record = r;
  files->model.assign(image + r.model_offset, image + r.model_offset + r.model_size);
  files->weights.clear();
  if (r.weights_size != 0) files->weights.assign(image + r.weights_offset, image + r.weights_offset + r.weights_size);
  return true;
}

}  // namespace

// On false the model may be partly filled and must not be used. Only the CPU network checks write
// *error; a bad header or layer leaves it as the caller set it.
bool parse_model(const uint8_t *image, uint32_t size, Model *model, std::string *error) {
  if (image == nullptr || size < sizeof(accel_sim_model_header)) return false;
  accel_sim_model_header header;
  memcpy(&header, image, sizeof header);
  if (header.magic != ACCEL_SIM_MODEL_MAGIC || header.version != ACCEL_SIM_MODEL_VERSION) return false;
  if (header.layer_count == 0 || header.layer_count > ACCEL_SIM_MAX_LAYERS) return false;
  // End of the layer records, and the lowest offset any payload may start at.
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
    // Zero also covers an unknown element format. The 1 GiB cap on a layer keeps the running
    // 64-bit offset far from overflow.
    if (bytes == 0 || bytes > (uint64_t{1} << 30) || !fill_known(layer.fill)) return false;
    if (layer.fill == ACCEL_SIM_FILL_CANNED) {
      if (layer.data_size != bytes || layer.data_offset < records_end ||
          uint64_t{layer.data_offset} + layer.data_size > size)
        return false;
      model->canned[i].assign(image + layer.data_offset, image + layer.data_offset + layer.data_size);
    }
    const bool detector = layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV3 || layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV5 ||
                          layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV6;
    // detect_into divides by params[1] and writes a score for the first class, so it needs a
    // positive stride and at least one class.
    if (detector && (layer.params[1] <= 0 || header.class_num == 0)) return false;
    // The YOLOv3 detector divides box sizes by the anchor: one that is not
    // positive would make its logarithm NaN.
    if (layer.fill == ACCEL_SIM_FILL_DETECT_YOLOV3 && (layer.params[3] <= 0 || layer.params[4] <= 0)) return false;
    model->offsets[i] = static_cast<uint32_t>(offset);
    // Rounds up to the next multiple of the alignment: if that were 16, a 100-byte layer would
    // advance the offset by 112.
    offset += (bytes + ACCEL_SIM_LAYER_ALIGN - 1) / ACCEL_SIM_LAYER_ALIGN * ACCEL_SIM_LAYER_ALIGN;
  }
  if (offset > header.workbuf_size) return false;
  model->workbuf_needed = static_cast<uint32_t>(offset);
  model->has_cpu_net = false;
  for (const accel_sim_layer &layer : model->layers) {
    if (layer.fill != ACCEL_SIM_FILL_CPU_NET) continue;
    // Only a coarse bound on the output index; the real number of outputs is known once the
    // network has been loaded, and check_outputs compares against it.
    if (layer.params[0] < 0 || layer.params[0] >= int32_t{ACCEL_SIM_MAX_LAYERS}) return false;
    model->has_cpu_net = true;
  }
  // One record serves all CPU network layers, so it is parsed once, after the loop.
  if (model->has_cpu_net && !parse_cpu_net(image, size, records_end, header.cpu_net_offset, &model->cpu, error))
    return false;
  return true;
}

}  // namespace accel_sim

// Writes an image whose payload is canned bytes only. canned is indexed by layer and is read just
// for canned layers, so it may be null when there are none.
extern "C" int accel_sim_write_model(const char *path, const accel_sim_model_header *header,
                                     const accel_sim_layer *layers, const void *const *canned) {
  if (path == nullptr || header == nullptr || layers == nullptr || header->layer_count == 0 ||
      header->layer_count > ACCEL_SIM_MAX_LAYERS)
    return -1;
  // The sizes and offsets are filled in on a copy, leaving the caller's records untouched.
  std::vector<accel_sim_layer> records(layers, layers + header->layer_count);
  uint64_t data_offset = sizeof *header + records.size() * sizeof(accel_sim_layer);
  for (accel_sim_layer &layer : records) {
    if (layer.fill != ACCEL_SIM_FILL_CANNED) continue;
    layer.data_size = static_cast<uint32_t>(accel_sim::layer_bytes(layer));
    // Payloads are packed without padding: with two layers the first starts at 32 + 2 * 64 = 160,
    // and if it holds 100 bytes the next starts at 260.
    layer.data_offset = static_cast<uint32_t>(data_offset);
    data_offset += layer.data_size;
  }
  FILE *file = fopen(path, "wb");
  if (file == nullptr) return -1;
  bool ok = fwrite(header, sizeof *header, 1, file) == 1 &&
            fwrite(records.data(), sizeof(accel_sim_layer), records.size(), file) == records.size();
  // Must visit the layers in the same order as the loop that assigned the offsets.
  for (size_t i = 0; ok && i < records.size(); ++i) {
    if (records[i].fill != ACCEL_SIM_FILL_CANNED) continue;
    ok = canned != nullptr && canned[i] != nullptr && fwrite(canned[i], 1, records[i].data_size, file) == records[i].data_size;
  }
  // fclose comes first so that the file is closed even after a failed write; its own result counts
  // because buffered data may fail only then.
  ok = fclose(file) == 0 && ok;
  return ok ? 0 : -1;
}

// The caller supplies the model and weights sizes in net; the magic, the offsets and the names
// size are set here on copies. Layer records go out as given.
extern "C" int accel_sim_write_cpu_net_model(const char *path, const accel_sim_model_header *header,
                                             const accel_sim_layer *layers, const accel_sim_cpu_net *net,
                                             const void *model, const void *weights, const char *const *names,
                                             uint32_t name_count) {
  if (path == nullptr || header == nullptr || layers == nullptr || net == nullptr || model == nullptr ||
      header->layer_count == 0 || header->layer_count > ACCEL_SIM_MAX_LAYERS ||
      (net->weights_size != 0 && weights == nullptr) || (name_count != 0 && names == nullptr))
    return -1;
  std::string name_bytes;
  // Each name keeps its own NUL, the form parse_cpu_net splits on.
  for (uint32_t i = 0; i < name_count; ++i) name_bytes.append(names[i]).push_back('\0');
  accel_sim_model_header h = *header;
  accel_sim_cpu_net r = *net;
  const uint64_t records = sizeof h + uint64_t{h.layer_count} * sizeof(accel_sim_layer);
  const uint64_t total = records + sizeof r + r.model_size + r.weights_size + name_bytes.size();
  // Every offset below is at most this total, so checking it once makes their narrowing to 32 bits
  // lossless.
  if (total > UINT32_MAX) return -1;
  h.cpu_net_offset = static_cast<uint32_t>(records);
  r.magic = ACCEL_SIM_CPU_NET_MAGIC;
  // With one layer the record sits at 96 and the model at 160; a 1000-byte model puts the weights
  // at 1160, and 500 bytes of weights put the names at 1660.
  r.model_offset = static_cast<uint32_t>(records + sizeof r);
  r.weights_offset = r.weights_size == 0 ? 0 : r.model_offset + r.model_size;
  r.names_offset = name_bytes.empty() ? 0 : r.model_offset + r.model_size + r.weights_size;
  r.names_size = static_cast<uint32_t>(name_bytes.size());
  FILE *file = fopen(path, "wb");
  if (file == nullptr) return -1;
  // The write order has to follow the offsets computed above, since nothing seeks.
  bool ok = fwrite(&h, sizeof h, 1, file) == 1 &&
            fwrite(layers, sizeof(accel_sim_layer), h.layer_count, file) == h.layer_count &&
            fwrite(&r, sizeof r, 1, file) == 1 && fwrite(model, 1, r.model_size, file) == r.model_size &&
            (r.weights_size == 0 || fwrite(weights, 1, r.weights_size, file) == r.weights_size) &&
            fwrite(name_bytes.data(), 1, name_bytes.size(), file) == name_bytes.size();
  ok = fclose(file) == 0 && ok;
  return ok ? 0 : -1;
}

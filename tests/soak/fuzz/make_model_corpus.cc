// Writes the seed inputs of the model-image fuzzer: the descriptor byte
// followed by a valid model image of the simulator for that descriptor.
// Not part of the build; rerun by hand when the image format changes:
//   g++ -std=c++20 -I. -Iinclude -Iplatform/accel tests/soak/fuzz/make_model_corpus.cc platform/accel/accel_sim*.cc -o /tmp/mk
//   /tmp/mk tests/soak/fuzz/corpus/model_image
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accel_sim.h"

namespace {

accel_sim_layer layer(uint32_t path, uint32_t w, uint32_t h, uint32_t c, uint32_t fill, uint32_t stride,
                      int32_t anchor_row, int32_t aw, int32_t ah) {
  accel_sim_layer l{};
  l.path_id = path;
  l.width = w;
  l.height = h;
  l.channel = c;
  l.batch = 1;
  l.fmt = 0x01080000 | 4;  // int8, 4 fraction bits
  l.fill = fill;
  l.params[0] = 200;
  l.params[1] = static_cast<int32_t>(stride);
  l.params[2] = anchor_row;
  l.params[3] = aw;
  l.params[4] = ah;
  return l;
}

int write_seed(const std::string &dir, const char *name, uint8_t variant, const std::vector<accel_sim_layer> &layers) {
  accel_sim_model_header h{};
  h.magic = ACCEL_SIM_MODEL_MAGIC;
  h.version = ACCEL_SIM_MODEL_VERSION;
  h.layer_count = static_cast<uint16_t>(layers.size());
  h.input_width = 64;
  h.input_height = 32;
  h.class_num = 1;
  for (const accel_sim_layer &l : layers) h.workbuf_size += (l.width * l.height * l.channel + 63) / 64 * 64;
  const std::string tmp = dir + "/.model";
  if (accel_sim_write_model(tmp.c_str(), &h, layers.data(), nullptr) != 0) return -1;
  std::ifstream in(tmp, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  remove(tmp.c_str());
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(variant));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good() ? 0 : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  int r = 0;
  r |= write_seed(dir, "yolov5", 0, {layer(1, 8, 4, 18, ACCEL_SIM_FILL_DETECT_YOLOV5, 8, 0, 0, 0)});
  r |= write_seed(dir, "yolov6", 1, {layer(1, 8, 4, 5, ACCEL_SIM_FILL_DETECT_YOLOV6, 8, 0, 0, 0)});
  r |= write_seed(dir, "yolov3", 2,
                  {layer(1, 2, 1, 18, ACCEL_SIM_FILL_DETECT_YOLOV3, 32, 0, 116, 90),
                   layer(2, 4, 2, 18, ACCEL_SIM_FILL_DETECT_YOLOV3, 16, 0, 30, 61),
                   layer(3, 8, 4, 18, ACCEL_SIM_FILL_DETECT_YOLOV3, 8, 0, 10, 13)});
  r |= write_seed(dir, "raw", 3, {layer(1, 4, 4, 2, ACCEL_SIM_FILL_CONST, 0, 0, 0, 0),
                                  layer(7, 3, 1, 1, ACCEL_SIM_FILL_CONST, 0, 0, 0, 0)});
  return r == 0 ? 0 : 1;
}

// libFuzzer target: any bytes as the descriptor of network 2. The reader
// must never crash, leak or read out of bounds, whatever the file holds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qmb/msg.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {
std::string desc_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zva-desc-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  const std::string root = templ;
  mkdir((root + "/config").c_str(), 0755);
  if (network_set_model_root(root.c_str()) != 0) abort();
  desc_path = std::string(hw_network_model_path(2)) + ".dsc";
  // Messages are formatted (their arguments are part of what is checked)
  // but not shown.
  static char box;
  g_msg_box_handler = reinterpret_cast<qmb_handler *>(&box);
  msg_set_debug_level(0);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *file = fopen(desc_path.c_str(), "wb");
  if (file == nullptr) abort();
  fwrite(data, 1, size, file);
  fclose(file);
  network_load(2);  // the accelerator layer is not started: only the descriptor is read
  network_load(2);  // a held descriptor is kept, one of width 0 is read again
  network_ctx_deinit();  // releases the entry
  const net_desc *d = network_desc_entry(2);
  if (d->cls_map != nullptr || d->spec_desc != nullptr || d->input_width != 0) abort();
  return 0;
}

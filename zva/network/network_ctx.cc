// Network layer context. Holds no networks in this build yet.
#include "zva/engine/network_ctx_internal.h"

extern "C" int network_ctx_init(void) { return 0; }

extern "C" int network_ctx_deinit(void) { return 0; }

// The network layer as the engine's worker sees it: prepared when the worker
// starts, released (every loaded network unloaded) when it stops. Both are
// exported C functions of zva.h.
#ifndef ZVA_ENGINE_NETWORK_CTX_INTERNAL_H
#define ZVA_ENGINE_NETWORK_CTX_INTERNAL_H

#include "zva/zva.h"

#endif  // ZVA_ENGINE_NETWORK_CTX_INTERNAL_H

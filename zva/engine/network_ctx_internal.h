// The network layer as the engine's worker sees it: prepared when the worker
// starts, released (every loaded network unloaded) when it stops.
#ifndef ZVA_ENGINE_NETWORK_CTX_INTERNAL_H
#define ZVA_ENGINE_NETWORK_CTX_INTERNAL_H

extern "C" {
int network_ctx_init(void);
int network_ctx_deinit(void);
}

#endif  // ZVA_ENGINE_NETWORK_CTX_INTERNAL_H

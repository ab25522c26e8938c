// Internals of the network layer shared by its files and reached by tests.
// Everything here runs on the engine's worker thread; no locks.
#ifndef ZVA_NETWORK_NETWORK_INTERNAL_H
#define ZVA_NETWORK_NETWORK_INTERNAL_H

#include <stdint.h>

#include "zva/zva.h"

// The accelerator entry and the descriptor of an id (no range check beyond
// returning null above NET_ID_NUM - 1).
hw_network *hw_network_entry(uint32_t net_id);
net_desc *network_desc_entry(uint32_t net_id);
// Whether the AI API is initialised.
bool hw_network_inited(void);

// Slots held by loaded networks. The setter lets tests stand in for 32
// loaded networks (only four ids have model files); the library never calls it.
uint32_t hw_network_proc_id_mask(void);
void hw_network_set_proc_id_mask(uint32_t mask);

// Prefix put before every model path (empty in the library). Tests point it
// at a private directory so they never touch the device's /config or /etc.
// Copied; at most 96 characters, longer prefixes are refused with -1.
int network_set_model_root(const char *root);

// network_get_ai_outlayer_list for a list of `capacity` words: a network with
// more outputs than that is refused (level 3) before any path id is written.
int network_get_ai_outlayer_list_bounded(uint32_t proc_id, uint32_t *count, uint32_t *list, uint32_t capacity);

// Bytes the staging buffer holds for the input of a loaded network: its
// image as the image operations lay it out and write it (the chroma plane
// after the rows rounded up to even), E(W) x E(H) x 3/2. More than
// input_size, which is what the accelerator reads, for odd sizes.
uint32_t hw_network_staging_bytes(const hw_network *net);

// Host memory that post-processing keeps with a network between forwards
// beyond the entry's own buffers: the YOLOv3 work memory, and the sizes it and
// the entry's layer float buffers were made for (so that a steady stream of
// forwards allocates nothing). Freed and cleared with the entry's host
// buffers, at unload and whenever those are freed.
constexpr int32_t kKeptLayersMax = 3;  // the YOLO descriptors' bound on bottom_num
struct hw_network_kept {
  int32_t layers = 0;  // 0: nothing made yet
  uint64_t layer_elements[kKeptLayersMax] = {};
  uint64_t swap_bytes = 0, score_bytes = 0;
  yolov3_det_mem mem = {};
};
// The kept memory of a table entry; null for any other hw_network.
hw_network_kept *hw_network_kept_of(const hw_network *net);

// The one staging buffer of host inputs, shared by all networks.
extern zva_buffer input_buffer;

#endif  // ZVA_NETWORK_NETWORK_INTERNAL_H

// Network table: ids, model paths, descriptor reading, and the pass-through
// operations to the accelerator layer. Worker thread only.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libjson.h"
#include "zva/network/network_internal.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr size_t kDescPathBytes = 128;  // the descriptor path has at most 127 characters
constexpr size_t kRootBytes = 97;  // leaves room for the longest descriptor path
constexpr uint32_t kClassMapMax = 13;
constexpr int kClassIdMax = 12;

struct ModelFile {
  uint32_t id;
  const char *path;
};
constexpr ModelFile kModelFiles[] = {
    {2, "/config/obj_detection.bin"},
    {3, "/config/vehicle_detection.bin"},
    {7, "/etc/plugins/obj_detection.bin"},
    {21, "/etc/plugins/pcls.bin"},
};

struct TypeName {
  const char *text;
  int32_t type;
};
// Matched by prefix in this order, so "YOLOV5s" is YOLOv5.
constexpr TypeName kTypeNames[] = {
    {"SSD", NET_TYPE_SSD},         {"YOLOV2", NET_TYPE_YOLOV2},         {"YOLOV3", NET_TYPE_YOLOV3},
    {"YOLOV5", NET_TYPE_YOLOV5},   {"YOLOV6", NET_TYPE_YOLOV6},         {"RETINAFACE", NET_TYPE_RETINAFACE},
    {"MOVENET", NET_TYPE_MOVENET}, {"DARKNET_YOLOV2", NET_TYPE_DARKNET_YOLOV2},
};

net_desc network_desc_table[NET_ID_NUM];
char model_root[kRootBytes];
char rooted_paths[sizeof kModelFiles / sizeof kModelFiles[0]][kRootBytes + 64];

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// json-c reports a failed read with null; older releases with a small
// negative value cast to a pointer.
bool json_failed(const json_object *obj) {
  const intptr_t v = reinterpret_cast<intptr_t>(obj);
  return obj == nullptr || (v < 0 && v > -4096);
}

void clear_entry(net_desc *entry) { *entry = net_desc{}; }

// Frees what an entry owns, then empties it.
void release_entry(net_desc *entry) {
  free(entry->cls_map);
  if (entry->spec_desc != nullptr) hw_network_deinit_spec_desc(entry);
  clear_entry(entry);
}

// Reads the class map. Returns false (after its message) when the
// descriptor must fail; true with or without a map.
bool read_class_map(json_object *obj, const char *path, net_desc *entry) {
  json_object *labels = jso_obj_get(obj, "class_labels");
  json_object *ids = jso_obj_get(obj, "class_ids");
  if (!jso_is_array(labels) || !jso_is_array(ids)) {
    ZVA_LOG_AS("network_load_desc", 1, ZVA_COLOR_INFO, "No class label-id map in desc %p.", static_cast<const void *>(path));
    return true;
  }
  const int n = jso_array_length(labels);
  if (n < 1 || n > static_cast<int>(kClassMapMax) || jso_array_length(ids) != n) {
    ZVA_LOG_AS("network_load_desc", 3, ZVA_COLOR_ERROR, "Label and id num not match in desc %p.",
               static_cast<const void *>(path));
    return false;
  }
  entry->cls_num = static_cast<uint32_t>(n);
  entry->cls_map = static_cast<uint8_t *>(malloc(2 * static_cast<size_t>(n)));
  if (entry->cls_map == nullptr) {
    ZVA_LOG_AS("network_load_desc", 3, ZVA_COLOR_ERROR, "Malloc cls_map of size(%d, 2) failed.", n);
    return false;
  }
  // A non-integer element keeps the value read before it (0 for the first).
  int label = 0;
  int id = 0;
  for (int i = 0; i < n; ++i) {
    jso_get_int(jso_array_get_idx(labels, i), &label);
    entry->cls_map[2 * i] = static_cast<uint8_t>(label);
    jso_get_int(jso_array_get_idx(ids, i), &id);
    if (static_cast<unsigned>(id) > static_cast<unsigned>(kClassIdMax)) {
      ZVA_LOG_AS("network_load_desc", 3, ZVA_COLOR_ERROR, "Invalid id %d in desc class_ids.", id);
      return false;
    }
    entry->cls_map[2 * i + 1] = static_cast<uint8_t>(id);
  }
  return true;
}

// Fills the entry of `id` from its descriptor file. False when the load must
// report "load desc for network %d failed."; the entry is then empty.
bool network_load_desc(uint32_t id) {
  if (id >= NET_ID_NUM) {
    ZVA_ERR("Invalid args.");
    return false;
  }
  net_desc *entry = &network_desc_table[id];
  // A loaded network's buffers were made for the descriptor it was loaded
  // with: that one stays until the network is unloaded, also when it said
  // input_width 0.
  if (entry->input_width != 0 || hw_network_get_load_status(id) != 0) {
    ZVA_INFO("Network %d desc already loaded.", static_cast<int>(id));
    return true;
  }
  ZVA_INFO("start load desc of network %d", static_cast<int>(id));
  // A descriptor that said input_width 0 is held without counting as held;
  // what it owns is released before the file is read again.
  release_entry(entry);
  const char *model = hw_network_model_path(id);
  if (model == nullptr) {
    ZVA_ERR("Get network %d path failed.", static_cast<int>(id));
    return false;
  }
  char path[kDescPathBytes];
  const int len = snprintf(path, sizeof path, "%s.dsc", model);
  json_object *obj = nullptr;
  if (len > 0 && static_cast<size_t>(len) < sizeof path) obj = json_object_from_file(path);
  if (json_failed(obj)) {
    ZVA_ERR("Load desc json from file %s failed.", path);
    return false;
  }

  bool ok = false;
  int value = 0;
  do {
    if (jso_obj_get_int(obj, "input_width", &value) != 0) {
      ZVA_ERR("No input width in desc %s.", path);
      break;
    }
    entry->input_width = static_cast<uint16_t>(value);
    if (jso_obj_get_int(obj, "input_height", &value) != 0) {
      ZVA_ERR("No input height in desc %s.", path);
      break;
    }
    entry->input_height = static_cast<uint16_t>(value);
    if (jso_obj_get_int(obj, "version", &value) != 0) {
      ZVA_WARN("No version in desc %s.", path);
      value = 0;
    }
    entry->version = static_cast<uint8_t>(value);
    if (jso_obj_get_int(obj, "quant", &value) != 0) {
      ZVA_WARN("No quant in desc %s.", path);
      value = 1;
    }
    entry->quant = static_cast<uint8_t>(value);

    const char *type = jso_obj_get_string_origin(obj, "type");
    entry->type = NET_TYPE_UNKNOWN;
    if (type == nullptr) {
      ZVA_INFO("No type in desc %s.", path);
    } else {
      for (const TypeName &t : kTypeNames) {
        if (starts_with(type, t.text)) {
          entry->type = t.type;
          break;
        }
      }
      if (entry->type == NET_TYPE_UNKNOWN) ZVA_INFO("Unknown network type %s.", type);
    }
    const char *framework = jso_obj_get_string_origin(obj, "framework");
    if (framework == nullptr) ZVA_INFO("No framework in desc %s.", path);
    entry->framework = framework != nullptr && starts_with(framework, "TENSORFLOW") ? FRAMEWORK_TENSORFLOW : FRAMEWORK_CAFFE;

    if (!read_class_map(obj, path, entry)) break;

    ZVA_INFO("Desc %s load success.", path);
    ZVA_INFO("Width: %d.", entry->input_width);
    ZVA_INFO("Height: %d.", entry->input_height);
    ZVA_INFO("version %d.", entry->version);
    ZVA_INFO("quant %d.", entry->quant);
    ZVA_INFO("Type: %d.", static_cast<int>(entry->type));
    ZVA_INFO("Framework: %d.", static_cast<int>(entry->framework));
    ZVA_INFO("Cls_num: %d.", static_cast<int>(entry->cls_num));
    for (uint32_t i = 0; i < entry->cls_num; ++i) ZVA_INFO("(%d, %d)", entry->cls_map[2 * i], entry->cls_map[2 * i + 1]);

    if (hw_network_init_spec_desc(obj, entry) != 0) {
      ZVA_ERR("load platform specific desc failed.");
      break;
    }
    ok = true;
  } while (false);

  jso_free_obj(obj);
  if (!ok) release_entry(entry);
  return ok;
}

}  // namespace

net_desc *network_desc_entry(uint32_t net_id) { return net_id < NET_ID_NUM ? &network_desc_table[net_id] : nullptr; }

int network_set_model_root(const char *root) {
  if (root == nullptr || strlen(root) >= kRootBytes) return -1;
  snprintf(model_root, sizeof model_root, "%s", root);
  return 0;
}

extern "C" {

const char *hw_network_model_path(uint32_t net_id) {
  for (size_t i = 0; i < sizeof kModelFiles / sizeof kModelFiles[0]; ++i) {
    if (kModelFiles[i].id != net_id) continue;
    if (model_root[0] == '\0') return kModelFiles[i].path;
    snprintf(rooted_paths[i], sizeof rooted_paths[i], "%s%s", model_root, kModelFiles[i].path);
    return rooted_paths[i];
  }
  return nullptr;
}

int network_ctx_init(void) {
  for (net_desc &entry : network_desc_table) clear_entry(&entry);
  return hw_network_ctx_init();
}

int network_ctx_deinit(void) {
  for (net_desc &entry : network_desc_table) release_entry(&entry);
  return hw_network_ctx_deinit();
}

int network_load(uint32_t net_id) {
  if (!network_load_desc(net_id))
    ZVA_LOG_AS("network_load", 3, ZVA_COLOR_ERROR, "load desc for network %d failed.", static_cast<int>(net_id));
  return hw_network_load(net_id);
}

int network_unload(uint32_t net_id) { return hw_network_unload(net_id); }

net_desc *network_get_desc(uint32_t net_id) {
  if (net_id >= NET_ID_NUM) {
    ZVA_ERR("Invalid args.");
    return nullptr;
  }
  if (network_get_load_status(net_id) == 0) {
    ZVA_ERR("Network %d not load.", static_cast<int>(net_id));
    return nullptr;
  }
  return &network_desc_table[net_id];
}

int network_get_load_status(uint32_t net_id) { return hw_network_get_load_status(net_id); }

int network_get_input_desc(uint32_t net_id, img_desc *desc) { return hw_network_get_input_desc(net_id, desc); }

}  // extern "C"

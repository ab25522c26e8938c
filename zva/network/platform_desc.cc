// Platform-specific descriptor blocks of the YOLO network types: read from
// the descriptor's "yolov3", "yolov5" or "yolov6" object, owned by the
// network's net_desc until the network layer is torn down.
#include <stdlib.h>

#include "libjson.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

// The decoders' built-in tables have three rows (one per output layer), and
// a YOLOv3 descriptor has three anchors_scale entries, 9 mask entries and 18
// biases (9 anchors): larger counts would index past them.
constexpr int kYoloLayersMax = 3;
constexpr int kYolov3MaskGroups = 3;
constexpr int kYolov3Anchors = 9;
// The decoders step by class_num + 5 values in int32; a bound far above any
// real network keeps every such sum and product defined.
constexpr int kYoloClassesMax = 65535;

// Both macros log under the name of the exported entry point, so messages from every helper below
// appear as coming from hw_network_init_spec_desc. __VA_OPT__ drops the comma when a message has
// no arguments.
#define SPEC_ERR(fmt, ...) ZVA_LOG_AS("hw_network_init_spec_desc", 3, ZVA_COLOR_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_INFO(fmt, ...) ZVA_LOG_AS("hw_network_init_spec_desc", 1, ZVA_COLOR_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

// The JSON value is read as a double and narrowed to float. *out is written only on success, so a
// missing key leaves the field at its calloc zero.
bool read_float(json_object *obj, const char *key, float *out) {
  double v = 0;
  if (jso_obj_get_double(obj, key, &v) != 0) return false;
  *out = static_cast<float>(v);
  return true;
}

// Accepts a partly built block: the structs come from calloc, so a member not yet allocated is
// null and free() ignores it. Both the failure path of init_yolo and the teardown rely on this.
void free_yolo(YOLO_DESC_PARAM *param) {
  if (param == nullptr) return;
  free(param->outlayer_path_list);
  free(param->desc);
  free(param);
}

void free_yolov3(YOLOV3_DESC_PARAM *param) {
  if (param == nullptr) return;
  free(param->outlayer_path_list);
  // The three arrays hang off desc, so they must be freed before it, and not touched at all when
  // allocating desc itself failed.
  if (param->desc != nullptr) {
    free(param->desc->biases);
    free(param->desc->mask);
    free(param->desc->anchors_scale);
    free(param->desc);
  }
  free(param);
}

// Builds the whole block on the side and attaches it to entry only when complete, so
// entry->spec_desc stays null on each failure. The path ids are left at zero here; unlike YOLOv3,
// they are not read from the descriptor.
int init_yolo(json_object *root, net_desc *entry) {
  // The caller dispatches only types YOLOv5 and YOLOv6 here, so anything that is not YOLOv5 reads
  // the "yolov6" object.
  json_object *obj = jso_obj_get(root, entry->type == NET_TYPE_YOLOV5 ? "yolov5" : "yolov6");
  if (obj == nullptr) {
    SPEC_ERR("No yolo specific info in network desc.");
    return -1;
  }
  auto *param = static_cast<YOLO_DESC_PARAM *>(calloc(1, sizeof(YOLO_DESC_PARAM)));
  if (param == nullptr) {
    SPEC_ERR("malloc YOLO_DESC_PARAM failed.");
    return -1;
  }
  YOLO_DESC *desc = param->desc = static_cast<YOLO_DESC *>(calloc(1, sizeof(YOLO_DESC)));
  // Set by the first key that cannot be read, which also ends the else-if chain. The other
  // failures log their own message and leave it null.
  const char *missing = nullptr;
  if (desc == nullptr) {
    SPEC_ERR("malloc yolo desc failed.");
  } else if (jso_obj_get_int(obj, "bottom_num", &desc->bottom_num) != 0) {
    missing = "No bottom_num.";
  } else if (jso_obj_get_int(obj, "class_num", &desc->class_num) != 0) {
    missing = "No class_num.";
  } else if (!read_float(obj, "nms_threshold", &desc->nms_threshold)) {
    missing = "No nms_threshold.";
  } else if (!read_float(obj, "confindence_threshold", &desc->confindence_threshold)) {
    missing = "No confindence_threshold.";
  } else {
    SPEC_INFO("yolo bottom_num: %d.", desc->bottom_num);
    SPEC_INFO("yolo class_num: %d.", desc->class_num);
    SPEC_INFO("yolo nms_threshold: %f.", static_cast<double>(desc->nms_threshold));
    SPEC_INFO("yolo confindence_threshold: %f.", static_cast<double>(desc->confindence_threshold));
    // Must come before the allocation below: a negative bottom_num such as -2 would become a huge
    // size_t there. The largest accepted value, 3, gives 4 words or 16 bytes.
    if (desc->bottom_num < 0 || desc->bottom_num > kYoloLayersMax) {
      SPEC_ERR("yolo bottom_num %d out of range (0 to %d).", desc->bottom_num, kYoloLayersMax);
    } else if (desc->class_num < 0 || desc->class_num > kYoloClassesMax) {
      SPEC_ERR("yolo class_num %d out of range.", desc->class_num);
    } else {
      // One word more than needed, so that bottom_num 0 is no null block.
      param->outlayer_path_list = static_cast<uint32_t *>(calloc(static_cast<size_t>(desc->bottom_num) + 1, 4));
      if (param->outlayer_path_list == nullptr) {
        SPEC_ERR("malloc outlayer_path_list failed.");
      } else {
        // From here the entry owns param; returning at once skips the free below.
        entry->spec_desc = param;
        return 0;
      }
    }
  }
  if (missing != nullptr) SPEC_ERR("%s", missing);
  free_yolo(param);
  return -1;
}

// Allocates `count` zeroed words into *array and fills them from `key`.
bool load_array(json_object *obj, const char *key, int32_t **array, int count, const char *malloc_msg,
                const char *load_msg) {
  *array = static_cast<int32_t *>(calloc(static_cast<size_t>(count) + 1, 4));
  if (*array == nullptr) {
    SPEC_ERR("%s", malloc_msg);
    return false;
  }
  // The words are already zero from calloc, so an element that is not an integer reads as 0. On
  // failure the array stays attached to *array, and the caller's free_yolov3 releases it.
  if (hw_network_load_u32_array(obj, key, reinterpret_cast<uint32_t *>(*array), count) != 0) {
    SPEC_ERR("%s", load_msg);
    return false;
  }
  return true;
}

// Same build-then-attach scheme as init_yolo, but the path ids and three arrays of fixed length
// (18, 9 and 3) also come from the descriptor, and an array of another length fails the whole
// block.
int init_yolov3(json_object *root, net_desc *entry) {
  json_object *obj = jso_obj_get(root, "yolov3");
  if (obj == nullptr) {
    SPEC_ERR("No yolov3 specific info in network desc.");
    return -1;
  }
  auto *param = static_cast<YOLOV3_DESC_PARAM *>(calloc(1, sizeof(YOLOV3_DESC_PARAM)));
  if (param == nullptr) {
    SPEC_ERR("malloc YOLOV3_DESC_PARAM failed.");
    return -1;
  }
  YOLOV3_DESC *desc = param->desc = static_cast<YOLOV3_DESC *>(calloc(1, sizeof(YOLOV3_DESC)));
  // Becomes true only after all arrays are loaded, and the mask check can still take it back;
  // anything else ends in the common cleanup.
  bool ok = false;
  const char *missing = nullptr;
  if (desc == nullptr) {
    SPEC_ERR("malloc yolov3 desc failed.");
  } else if (jso_obj_get_int(obj, "class_num", &desc->class_num) != 0) {
    missing = "No class_num.";
  } else if (jso_obj_get_int(obj, "mask_group_num", &desc->mask_group_num) != 0) {
    missing = "No mask_group_num.";
  } else if (jso_obj_get_int(obj, "bottom_num", &desc->bottom_num) != 0) {
    missing = "No bottom_num.";
  } else if (!read_float(obj, "nms_threshold", &desc->nms_threshold)) {
    missing = "No nms_thresh.";
  } else if (!read_float(obj, "confindence_threshold", &desc->confindence_threshold)) {
    missing = "No confindence_threshold.";
  } else {
    SPEC_INFO("yolov3 class_num: %d.", desc->class_num);
    SPEC_INFO("yolov3 bottom_num: %d.", desc->bottom_num);
    SPEC_INFO("yolov3 mask_group_num: %d.", desc->mask_group_num);
    SPEC_INFO("yolov3 nms_threshold: %f.", static_cast<double>(desc->nms_threshold));
    SPEC_INFO("yolov3 confindence_threshold: %f.", static_cast<double>(desc->confindence_threshold));
    // bottom_num is checked before it sizes outlayer_path_list and sets the length that list must
    // have. With bottom_num 0 the key must still be present, as an empty array.
    if (desc->bottom_num < 0 || desc->bottom_num > kYoloLayersMax) {
      SPEC_ERR("yolov3 bottom_num %d out of range (0 to %d).", desc->bottom_num, kYoloLayersMax);
    } else if (desc->mask_group_num != kYolov3MaskGroups) {
      SPEC_ERR("yolov3 mask_group_num %d not supported (only %d).", desc->mask_group_num, kYolov3MaskGroups);
    } else if (desc->class_num < 0 || desc->class_num > kYoloClassesMax) {
      SPEC_ERR("yolov3 class_num %d out of range.", desc->class_num);
    } else if (!(param->outlayer_path_list = static_cast<uint32_t *>(calloc(static_cast<size_t>(desc->bottom_num) + 1, 4)))) {
      SPEC_ERR("malloc outlayer_path_list failed.");
    } else if (hw_network_load_u32_array(obj, "outlayer_path_list", param->outlayer_path_list, desc->bottom_num) != 0) {
      SPEC_ERR("load outlayer_path_list failed.");
    } else if (load_array(obj, "biases", &desc->biases, 18, "malloc biases failed.", "load biases failed.") &&
               load_array(obj, "mask", &desc->mask, 9, "malloc mask failed.", "load mask failed.") &&
               load_array(obj, "anchors_scale", &desc->anchors_scale, 3, "malloc anchors_scale failed.",
                          "load anchors_scale failed.")) {
      ok = true;
      // Anchor n uses biases[2n] and biases[2n + 1], so 8 reaches words 16 and 17, the last of 18,
      // while 9 would read word 18. The loop stops at the first bad entry, so one message is
      // logged.
      for (int i = 0; i < 9 && ok; ++i) {
        if (desc->mask[i] < 0 || desc->mask[i] >= kYolov3Anchors) {
          SPEC_ERR("yolov3 mask %d indexes past the %d anchors of biases.", desc->mask[i], kYolov3Anchors);
          ok = false;
        }
      }
    }
  }
  if (missing != nullptr) SPEC_ERR("%s", missing);
  if (!ok) {
    free_yolov3(param);
    return -1;
  }
  entry->spec_desc = param;
  return 0;
}

}  // namespace

extern "C" {

// desc->type must be set before this call, since it picks the object to read and the struct that
// spec_desc will point to.
int hw_network_init_spec_desc(json_object *obj, net_desc *desc) {
  if (obj == nullptr || desc == nullptr) {
    ZVA_ERR("Invalid args\n");
    return -1;
  }
  // Loading over an existing block would lose the only pointer to it; hw_network_deinit_spec_desc
  // has to run first.
  if (desc->spec_desc != nullptr) {
    ZVA_ERR("platform specific info is already loaded.");
    return -1;
  }
  switch (desc->type) {
    case NET_TYPE_YOLOV3: return init_yolov3(obj, desc);
    case NET_TYPE_YOLOV5:
    case NET_TYPE_YOLOV6: return init_yolo(obj, desc);
    // Other types have no block: this is success, with spec_desc left null.
    default: return 0;
  }
}

void hw_network_deinit_spec_desc(net_desc *desc) {
  if (desc == nullptr) {
    ZVA_ERR("Invalid args\n");
    return;
  }
  if (desc->spec_desc == nullptr) {
    ZVA_INFO("No platform specific info.");
    return;
  }
  // type must still be what it was at init, because it alone tells which struct spec_desc points
  // to and so which members get freed.
  switch (desc->type) {
    case NET_TYPE_YOLOV3: free_yolov3(static_cast<YOLOV3_DESC_PARAM *>(desc->spec_desc)); break;
    case NET_TYPE_YOLOV5:
    case NET_TYPE_YOLOV6: free_yolo(static_cast<YOLO_DESC_PARAM *>(desc->spec_desc)); break;
    default: return;  // not a block of ours: kept
  }
  // Clearing the pointer makes a second call harmless and lets hw_network_init_spec_desc load the
  // entry again.
  desc->spec_desc = nullptr;
}

// All checks run before the first write, so a return of -1 means dst is untouched.
int hw_network_load_u32_array(json_object *obj, const char *key, uint32_t *dst, int count) {
  if (key == nullptr || dst == nullptr || count < 0) {
    ZVA_ERR("Invalid args\n");
    return -1;
  }
  json_object *array = jso_obj_get(obj, key);
  if (array == nullptr) {
    ZVA_ERR("No %s.", key);
    return -1;
  }
  if (!jso_is_array(array)) {
    ZVA_ERR("object %s not array.", key);
    return -1;
  }
  if (jso_array_length(array) != count) {
    // The number logged is the expected length, not the one found.
    ZVA_ERR("%s length not equal: %d.", key, count);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    int value = 0;
    // Negative values survive the cast: -1 is stored as 0xFFFFFFFF and reads back as -1 through
    // the int32_t arrays of load_array, which is what lets the mask check catch it.
    if (jso_get_int(jso_array_get_idx(array, i), &value) == 0) dst[i] = static_cast<uint32_t>(value);
  }
  return 0;
}

}  // extern "C"

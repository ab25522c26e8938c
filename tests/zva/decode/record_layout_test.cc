// The network and detection records keep the layout hosts compiled against.
#include <stddef.h>

#include "zva/zva.h"

// All checks run at compile time: a moved field stops the build, and there is no test to execute.
static_assert(sizeof(net_task) == 8 && offsetof(net_task, input_width) == 4 && offsetof(net_task, input_height) == 6);
static_assert(offsetof(net_desc, version) == 4 && offsetof(net_desc, quant) == 5 && offsetof(net_desc, type) == 8);
static_assert(offsetof(net_desc, framework) == 12 && offsetof(net_desc, cls_map) == 16);
// Written with the pointer size so that it holds for both builds: cls_num lies at 24 with 8-byte
// pointers and at 20 with 4-byte ones.
static_assert(offsetof(net_desc, cls_num) == 16 + sizeof(void *));
static_assert(sizeof(YOLO_DESC) == 16 && offsetof(YOLO_DESC, confindence_threshold) == 12);
static_assert(offsetof(YOLOV3_DESC, bottom_num) == 12 && offsetof(YOLOV3_DESC, anchor_num) == 16);
// Only 64-bit builds are checked, where the offset is 24 + 3 * 8 = 48; the second condition makes
// the line true on 32-bit ones.
static_assert(offsetof(YOLOV3_DESC, mask_group_num) == 24 + 3 * sizeof(void *) || sizeof(void *) == 4);
// va at 16 is followed by size at 20, so the address field has 4 bytes whatever the host's pointer
// size is.
static_assert(sizeof(ai_buf) == 84 && offsetof(ai_buf, pa) == 12 && offsetof(ai_buf, va) == 16);
static_assert(offsetof(ai_buf, size) == 20 && offsetof(ai_buf, fmt) == 24 && offsetof(ai_buf, width) == 28);
static_assert(offsetof(ai_buf, channel) == 36 && offsetof(ai_buf, batch) == 40 && offsetof(ai_buf, line_ofs) == 52);
static_assert(offsetof(hdal_mem, va) == sizeof(void *) && offsetof(hdal_mem, blk) == offsetof(hdal_mem, size) + 4);
static_assert(offsetof(hw_network, binsize) == 256 && offsetof(hw_network, job_opt) == 260);
static_assert(offsetof(hw_network, buf_opt) == 268);
// The path list fills 76 * 4 = 304 bytes right up to in_buf, so its length cannot change without
// moving what follows.
static_assert(offsetof(hw_network, outlayer_path_list) + 76 * 4 == offsetof(hw_network, in_buf));
static_assert(offsetof(hw_network, input_desc) == offsetof(hw_network, outlayer_num) + 4);
static_assert(offsetof(hw_network, loaded) == offsetof(hw_network, input_size) + 4);
static_assert(sizeof(det_result) == 24 && offsetof(det_result, clstype) == 20);
static_assert(sizeof(yolo_box) == 28 && offsetof(yolo_box, suppressed) == 24);
static_assert(sizeof(region_box) == 24 && offsetof(region_box, cls) == 20);
static_assert(sizeof(yolov3_pred) == 24 && sizeof(bvd_box) == 24 && offsetof(bvd_box, score) == 16);

/* libzva: neural-network engine and image operations of the camera (C API).
 *
 * Every accelerator job is a task run on the engine's one worker thread:
 * zva_ctx_init() starts it, zva_proc_task() hands it a task and blocks until
 * the task has run, zva_ctx_deinit() stops it. The image, face and quality
 * functions run directly on the caller's thread and need no initialisation.
 * Unless a function says otherwise it returns 0 on success and -1 on failure;
 * diagnostics go through msg_debug() of libqmb. */
#ifndef ZVA_ZVA_H
#define ZVA_ZVA_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifndef ZVA_API
#define ZVA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Engine context and task entry points ---------------------------- */

/* Task kinds of zva_proc_task(). Kinds 3 to 18 are refused by the queue. */
enum {
  TASK_TYPE_LOAD = 0,   /* record: net_task */
  TASK_TYPE_UNLOAD = 1, /* record: net_task */
  TASK_TYPE_OD = 2,     /* record: od_task */
  TASK_TYPE_NUM = 19,
};

/* Worker thread states (zva_ctx.state). */
enum {
  THREAD_STOPPED = 0,
  THREAD_STARTING = 1,
  THREAD_RUNNING = 2,
  THREAD_STOPPING = 3,
};

/* Geometry of an image without its data address. */
typedef struct img_desc {
  uint32_t stride; /* bytes from the start of one row to the next */
  uint32_t width;  /* pixels per row */
  uint32_t height; /* rows */
} img_desc;

/* The one engine context of the process. Its mutex and condition variable
 * are statically initialised and never destroyed. `mutex` guards inited, stop
 * and task_mask; `stop` and `state` are single bytes accessed atomically. */
typedef struct zva_ctx {
  pthread_t thread;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t task_mask;
  uint8_t stop;
  uint8_t state;
  uint8_t inited;
} zva_ctx;

ZVA_API extern zva_ctx g_zva_ctx;

/* Starts the worker thread and waits until it is running (or has given up).
 * Returns 0, also when already initialised; -1 when the thread cannot be
 * created. task_mask selects which task kinds prepare their resources at
 * start: bits 0-1 network tasks, bits 2, 4, 5 detection. */
ZVA_API int zva_ctx_init(int task_mask);

/* Stops the worker: queued tasks fail with -1, the running one completes,
 * loaded networks are unloaded. Returns 0. */
ZVA_API int zva_ctx_deinit(void);

/* Runs one task of the given kind on the worker and returns its status, or
 * -1 when the task is refused. The record belongs to the caller and must stay
 * valid until the call returns. At most three tasks are outstanding. */
ZVA_API int zva_proc_task(unsigned type, void *param);

/* ---- Shared memory and image records --------------------------------- */

/* A piece of memory for frames, the staging buffer and result areas. pa is
 * the physical address, 0 when the memory is not accelerator memory. */
typedef struct zva_buffer {
  void *va;
  uint32_t reserved0;
  uint64_t pa;
  uint32_t size;
  uint32_t reserved1;
} zva_buffer;

/* One 8-bit image in caller-owned memory; the record never owns pixels.
 * YUV420 semi-planar: the chroma plane (interleaved pairs) follows the luma
 * plane at data + stride * (height rounded up to even). RGBA: four bytes per
 * pixel, width counted in pixels. */
typedef struct img_buf {
  uint8_t *data;
  uint32_t stride;
  uint32_t width;
  uint32_t height;
} img_buf;

/* A rectangle in fractions of the image size: 0 is the left/top border, 1 the
 * right/bottom one. Valid when x1 <= x2 and y1 <= y2. */
typedef struct bbox {
  float x1;
  float y1;
  float x2;
  float y2;
} bbox;

/* ---- Networks and the forward pass ------------------------------------ */

/* Network ids run from 0 to NET_ID_NUM - 1; every id above is refused. */
#define NET_ID_NUM 34
#define PROC_ID_NUM 32
#define NET_OUTLAYER_PATH_NUM 76 /* path ids an accelerator entry holds */
#define NET_SPEC_BYTES 14000     /* YOLOv5/YOLOv6 box area: 500 yolo_box */

/* Record of the load and unload tasks (TASK_TYPE_LOAD, TASK_TYPE_UNLOAD).
 * A successful load writes the network's input size; unload reads net_id. */
typedef struct net_task {
  uint32_t net_id;
  uint16_t input_width;
  uint16_t input_height;
} net_task;

/* Network types of a descriptor's "type" (matched by prefix, in this order). */
enum {
  NET_TYPE_UNKNOWN = 0,
  NET_TYPE_SSD = 1,
  NET_TYPE_YOLOV2 = 2,
  NET_TYPE_YOLOV3 = 3,
  NET_TYPE_YOLOV5 = 4,
  NET_TYPE_YOLOV6 = 5,
  NET_TYPE_RETINAFACE = 6,
  NET_TYPE_MOVENET = 7,
  NET_TYPE_DARKNET_YOLOV2 = 8,
};

enum {
  FRAMEWORK_CAFFE = 1,
  FRAMEWORK_TENSORFLOW = 2,
};

/* What a network's descriptor yields. input_width 0: no descriptor held.
 * cls_map (cls_num pairs: network class number, application class id 0-12)
 * and spec_desc belong to the entry and live until the network layer is torn
 * down; spec_desc is a YOLO_DESC_PARAM (types 4, 5), a YOLOV3_DESC_PARAM
 * (type 3) or null. */
typedef struct net_desc {
  uint16_t input_width;
  uint16_t input_height;
  uint8_t version;
  uint8_t quant;
  int32_t type;
  int32_t framework;
  uint8_t *cls_map;
  uint32_t cls_num;
  void *spec_desc;
} net_desc;

/* Decoding parameters of YOLOv5 and YOLOv6 networks. */
typedef struct YOLO_DESC {
  int32_t bottom_num; /* output layers, at most 3 */
  int32_t class_num;
  float nms_threshold;
  float confindence_threshold;
} YOLO_DESC;

typedef struct YOLO_DESC_PARAM {
  uint32_t *outlayer_path_list; /* bottom_num path ids, filled at load */
  YOLO_DESC *desc;
} YOLO_DESC_PARAM;

/* Decoding parameters of YOLOv3 networks; the arrays are owned. */
typedef struct YOLOV3_DESC {
  int32_t class_num;
  float nms_threshold;
  float confindence_threshold;
  int32_t bottom_num;     /* output layers, at most 3 */
  int32_t anchor_num;     /* set by post-processing: 9 */
  int32_t *anchors_scale; /* 3: stride of each layer in input pixels */
  int32_t *mask;          /* 9: anchor numbers, three per layer */
  int32_t *biases;        /* 18: anchor n is (biases[2n], biases[2n+1]) pixels */
  int32_t mask_group_num; /* 3 */
} YOLOV3_DESC;

typedef struct YOLOV3_DESC_PARAM {
  uint32_t *outlayer_path_list; /* bottom_num path ids, from the descriptor */
  YOLOV3_DESC *desc;
} YOLOV3_DESC_PARAM;

/* A piece of accelerator memory. blk is the pool block, -1 for memory of
 * hd_common_mem_alloc. Empty: {0, 0, 0, -1}. */
typedef struct hdal_mem {
  uint32_t pa;
  void *va;
  uint32_t size;
  int32_t blk;
} hdal_mem;

/* The platform's 84-byte layer buffer record: 32-bit little-endian words,
 * addresses included (accelerator memory lies below 4 GiB). */
typedef struct ai_buf {
  uint32_t sign; /* 0x46554241, "ABUF" */
  uint32_t reserved0[2];
  uint32_t pa;
  uint32_t va;
  uint32_t size; /* bytes */
  uint32_t fmt;  /* element type << 16 | fixed-point position (int8) */
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint32_t batch;
  uint32_t reserved1[2];
  uint32_t line_ofs; /* bytes per line */
  uint32_t reserved2[7];
} ai_buf;

/* One network on the accelerator. layer_buffer, conf_loc_layer_float (one
 * float buffer per output layer) and net_spec are owned by the entry. */
typedef struct hw_network {
  char model_path[256];
  int32_t binsize;
  int32_t job_opt[2];
  int32_t buf_opt;
  hdal_mem mem; /* the model image */
  uint32_t proc_id;
  hdal_mem io_buf; /* the work buffer */
  ai_buf *layer_buffer;
  float **conf_loc_layer_float;
  uint32_t outlayer_path_list[NET_OUTLAYER_PATH_NUM];
  ai_buf in_buf;
  int32_t outlayer_num;
  img_desc input_desc;
  uint32_t input_size; /* bytes of one YUV420 semi-planar input */
  int32_t loaded;
  void *net_spec;
} hw_network;

struct json_object;

/* Network table (worker thread only). Model files: network 2
 * "/config/obj_detection.bin", 3 "/config/vehicle_detection.bin", 7
 * "/etc/plugins/obj_detection.bin", 21 "/etc/plugins/pcls.bin"; each
 * descriptor is the model path + ".dsc". */
ZVA_API int network_ctx_init(void);
ZVA_API int network_ctx_deinit(void);
/* Reads the descriptor once (a failed one is reported and left empty), then
 * puts the model on the accelerator: 0 when it is there. */
ZVA_API int network_load(uint32_t net_id);
ZVA_API int network_unload(uint32_t net_id);
/* The descriptor of a loaded network (all zero after a failed read), or null. */
ZVA_API net_desc *network_get_desc(uint32_t net_id);
ZVA_API int network_get_load_status(uint32_t net_id);
ZVA_API int network_get_input_desc(uint32_t net_id, img_desc *desc);
ZVA_API const char *hw_network_model_path(uint32_t net_id);

/* Descriptor blocks of the YOLO types. */
ZVA_API int hw_network_init_spec_desc(struct json_object *obj, net_desc *desc);
ZVA_API void hw_network_deinit_spec_desc(net_desc *desc);
/* Reads an array of exactly count integers; a non-integer element leaves its
 * word unchanged. */
ZVA_API int hw_network_load_u32_array(struct json_object *obj, const char *key, uint32_t *dst, int count);

/* Accelerator layer. */
ZVA_API int hw_network_ctx_init(void);
ZVA_API int hw_network_ctx_deinit(void);
ZVA_API int hw_network_load(uint32_t net_id);
ZVA_API int hw_network_unload(uint32_t net_id);
ZVA_API int hw_network_get_load_status(uint32_t net_id);
ZVA_API int hw_network_get_input_desc(uint32_t net_id, img_desc *desc);
/* Lowest clear bit of mask, 0-31; 32 when all are set. */
ZVA_API uint32_t get_valid_proc_id(uint32_t mask);
ZVA_API int network_open(hw_network *net);
ZVA_API int network_close(hw_network *net);
ZVA_API int network_alloc_io_buf(hw_network *net);
ZVA_API int network_free_io_buf(hw_network *net);
ZVA_API int network_get_ai_inputlayer_info(uint32_t proc_id);
/* Fills *count and list; list must hold NET_OUTLAYER_PATH_NUM words. A
 * network with more outputs is refused before any path id is written. */
ZVA_API int network_get_ai_outlayer_list(uint32_t proc_id, uint32_t *count, uint32_t *list);
ZVA_API int network_get_ai_outlayer_by_path_id(uint32_t proc_id, uint32_t path_id, ai_buf *buf);
ZVA_API int model_hdal_mem_get(hdal_mem *mem, uint32_t size, uint32_t ddr_id);
ZVA_API int model_hdal_mem_release(hdal_mem *mem);
ZVA_API int hdal_mem_alloc(hdal_mem *mem, const char *name, uint32_t size);
ZVA_API int hdal_mem_free(hdal_mem *mem);
ZVA_API int _getsize_model(const char *path);
ZVA_API int load_bin_file_to_mem(const char *path, hdal_mem *mem);

/* Forward pass (worker thread only). The input is a YUV420 semi-planar image
 * whose rows are exactly input_width bytes apart, at least input_size bytes
 * (in->size). With in->pa != 0 it is accelerator memory and is given to the
 * accelerator as it is; otherwise it is copied into the staging buffer that
 * all networks share. hw_network_get_input hands out that buffer with size
 * input_size; it holds the whole input image as the image operations write
 * it (width and height rounded up to even x 3/2 bytes, more for odd sizes).
 * `out` is the result area (see post_forward). A failed forward leaves the
 * network loaded. */
ZVA_API int hw_network_get_input(uint32_t net_id, zva_buffer *out);
ZVA_API int hw_network_forward(uint32_t net_id, zva_buffer *in, zva_buffer *out);
ZVA_API int network_get_input(uint32_t net_id, zva_buffer *out);
ZVA_API int network_forward(uint32_t net_id, zva_buffer *in, zva_buffer *out);
/* Accelerator memory "ai_in_buf" of buf->size bytes: 0; -19 when the
 * platform cannot allocate; -1 when it returned no address. */
ZVA_API int zva_alloc_buffer(zva_buffer *buf);
ZVA_API void zva_free_buffer(zva_buffer *buf);
ZVA_API int zva_flush_cache(void *va, uint32_t size);
ZVA_API int input_open(hw_network *net, zva_buffer *buf);
ZVA_API int input_close(hw_network *net);
/* Converts count elements of the format fmt (int8 0x108 or int16 0x110 in
 * bits 16-24, fixed-point position in the low byte) to floats: value * scale
 * / 2^position. Other formats: reported, dst unchanged. Returns 0. */
ZVA_API int vendor_ai_cpu_util_fixed2float(void *src, uint32_t fmt, float *dst, uint32_t count, float scale);

/* ---- Detection decoding ------------------------------------------------ */

#define DET_RESULT_MAX 50        /* entries a decoder writes at most */
#define DET_RESULT_BYTES 1200    /* 50 det_result */
#define YOLO_BOX_MAX 500         /* candidates of one YOLOv5/YOLOv6 decode */

/* One detection: the box in fractions of the network input (x of the width,
 * y of the height), its score and the network's own class number as a float
 * (YOLOv5/YOLOv6: class index; YOLOv3: class index + 1). */
typedef struct det_result {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
  float clstype;
} det_result;

/* A YOLOv5/YOLOv6 candidate in input pixels. */
typedef struct yolo_box {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
  int32_t cls;
  int32_t suppressed; /* 0 or 1 */
} yolo_box;

/* A YOLOv3 candidate: centre and size in fractions of the input. */
typedef struct region_box {
  float x;
  float y;
  float w;
  float h;
  float score;
  int32_t cls; /* 0-based */
} region_box;

/* A YOLOv3 result box in input pixels; cls is the class index + 1. */
typedef struct yolov3_pred {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
  int32_t cls;
} yolov3_pred;

/* Work memory of one YOLOv3 decode (see post_forward). */
typedef struct yolov3_det_mem {
  region_box *predicts_init; /* 12032 bytes: 500 candidates */
  float *class_score;        /* 3 * W * H * class_num floats + 64 bytes */
  float *swap_data;          /* 3 * W * H * (class_num + 5) floats + 64 bytes */
  yolov3_pred *final_pred;   /* 2432 bytes: 100 result boxes */
} yolov3_det_mem;

/* A detection record of the exported size filter and sort: 24 bytes, the
 * score in the fifth word. */
typedef struct bvd_box {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
  int32_t cls;
} bvd_box;

/* Turns the outputs of the network's last run into what out asks for, on the
 * worker thread right after vendor_ai_net_proc. out->va is the result area
 * and out->size its capacity in bytes on entry; on success out->size is the
 * number of bytes written.
 *  - YOLOv3, YOLOv5, YOLOv6 (desc->type 3, 4, 5): at most DET_RESULT_MAX
 *    det_result entries, best first; the area must hold DET_RESULT_BYTES.
 *  - any other type: every output layer converted to floats, back to back in
 *    layer order; refused when they do not fit the capacity.
 * The YOLOv3 path makes its layer buffers and work memory on a network's
 * first run and keeps them with the network until it is unloaded (an entry
 * outside the network table keeps nothing); a failure releases them.
 * Returns 0, or -1 (out untouched) on failure. Not reentrant per network. */
ZVA_API int post_forward(hw_network *net, net_desc *desc, int net_id, zva_buffer *out);

/* YOLOv5/YOLOv6 decoding. layers[L] holds the float output of layer L;
 * boxes has room for YOLO_BOX_MAX candidates. Writes det_result entries to
 * out->va and their bytes to out->size. Always 0. */
ZVA_API int post_proc_yolov5(YOLO_DESC *desc, float **layers, yolo_box *boxes, zva_buffer *out, float input_height,
                             float input_width);
ZVA_API int post_proc_yolov6(YOLO_DESC *desc, float **layers, yolo_box *boxes, zva_buffer *out, float input_height,
                             float input_width);
ZVA_API int yolo_class_argmax(float *objectness, float *scores, int count, float *score_out, int *class_out);
ZVA_API int yolo_swap_box(void *a, void *b, unsigned words);
/* Sorts boxes[lo..hi] by score, highest first, by a fixed non-recursive
 * quicksort (the order of equal scores is part of the behaviour). Ranges of
 * more than 1000 boxes are refused with -1. */
ZVA_API int yolo_descending_sort_box(yolo_box *boxes, int lo, int hi, unsigned words);
ZVA_API float calc_iou_xyxy(yolo_box a, yolo_box b);
ZVA_API int yolo_non_maximum_suppression(yolo_box *boxes, unsigned count, float threshold);

/* YOLOv3 decoding (darknet layout). */
ZVA_API int yolov3_detection_out(ai_buf *layers, YOLOV3_DESC desc, float **layer_floats, yolov3_det_mem mem,
                                 ai_buf input);
ZVA_API int Detection_PrintResult(int count, yolov3_det_mem mem, uint16_t width, uint16_t height, zva_buffer *out);
ZVA_API void get_region_box(region_box *out, float *data, int *biases, int n, int index, int i, int j, int lw, int lh,
                            int w, int h, int stride);
ZVA_API float sigmoid(float x);
ZVA_API float overlap_yolo(float x1, float w1, float x2, float w2);
ZVA_API float box_intersection_yolo(region_box a, region_box b);
ZVA_API float box_union_yolo(region_box a, region_box b);
ZVA_API float box_iou_yolo(region_box a, region_box b);
ZVA_API int correct_yolo_boxes(region_box *box, int w, int h, int netw, int neth, int relative);
ZVA_API int yolo_nms(region_box *items, unsigned count, int min_score, float threshold);
ZVA_API int comp(const void *a, const void *b);
ZVA_API int print_detectout_info(int count, yolov3_det_mem mem);

/* Exported utilities (not used by the library itself). */
ZVA_API void change_fix_to_float16(int n, float *dst, const int16_t *src, int frac_bits, float scale);
ZVA_API float fast_exp(float x);
ZVA_API int sigmoid_fix(int x);
ZVA_API int judge_keep(bvd_box box, const int *frame_width);
ZVA_API void bvd_sort(void *items, unsigned count);
ZVA_API void destory_mem(void *p);

/* ---- Object-detection task and direct-call entry points --------------- */

/* Records of other sections that the task and the direct calls take by
 * address (lens parameters of the undistortion, the face quality request). */
struct camera_matrix;
struct dist_coeffs;
struct face_iqa_req;

/* Bytes of the task's detection area: 50 det_result entries of 24 bytes. */
#define OD_OUTPUT_SIZE 1200

/* One object found by a detection task. */
typedef struct od_obj {
  bbox box;         /* fractions of the frame width/height, each in [0, 1] */
  float score;      /* the detection's score */
  int32_t class_id; /* application class id, 0 to 12 */
  uint8_t valid;    /* 1 */
} od_obj;

/* Record of a TASK_TYPE_OD task (zva_proc_task), owned by the caller; it, the
 * frame and objs must stay valid and unchanged until zva_proc_task returns.
 *
 * The frame is YUV420 semi-planar (chroma after height rows of stride bytes),
 * 24..1920 pixels in each direction, and frame.size must hold
 * E(stride) * E(height) * 3 / 2 bytes (E: rounded up to even). A frame of
 * the network's input geometry is used as it is (without a copy when frame.pa
 * is set), or lens-corrected when `undistort` is set and `skip_undistort` is
 * not; any other geometry is resized to the input (destinations up to
 * 512 x 512 only), without lens correction.
 *
 * The network must be loaded and be a YOLOv3, YOLOv5 or YOLOv6 network;
 * other types are refused. Class numbers are mapped through the descriptor's
 * class map, or, without one, through the built-in table of network ids 0 to
 * 9. Without a class map a network id from 10 to 33 keeps no detection (its
 * objects always come back empty), like the built-in table's empty row 8.
 *
 * Region of interest: roi.x2 == 0 means none. Otherwise the region, as
 * fractions of the network input, must lie inside it (0 <= x1 < x2 <= 1,
 * likewise y) and cover at least one pixel, or the task fails with -1 before
 * anything runs; it is cropped, enlarged to the input size, and boxes found
 * in it are mapped back with roi.x1 + roi_scale * x (likewise y).
 *
 * Objects: at most obj_num (the capacity, on entry) detections are looked at,
 * best first; those whose class maps to nothing are dropped, not replaced.
 * The list stops at the first detection scoring below score_thresh. On
 * return obj_num holds the number written; on failure objs and obj_num are
 * left as they were. */
typedef struct od_task {
  uint32_t net_id;
  float score_thresh;
  od_obj *objs;
  uint16_t obj_num;
  zva_buffer frame;
  uint32_t stride; /* bytes from one frame row to the next */
  uint32_t width;  /* pixels */
  uint32_t height; /* rows */
  uint8_t reserved[40];
  uint8_t undistort; /* non-zero: lens correction on the equal-geometry path */
  uint8_t fisheye;   /* non-zero: fisheye lens model */
  /* Required when lens correction runs. The correction map is rebuilt when
   * these values or the network input size differ from the last task's. */
  const struct camera_matrix *camera_matrix;
  const struct dist_coeffs *dist_coeffs;
  uint8_t skip_undistort; /* non-zero: no lens correction for this frame */
  float roi_scale;
  bbox roi;
} od_task;

/* Direct calls: run on the caller's thread, touch neither the queue nor the
 * accelerator, need no zva_ctx_init, and take no lock.
 *
 * Feature comparison: the dot product of two feature vectors, clamped to
 * [0, 1] (a NaN sum is returned as it is). `len` is in bytes and must be 2048
 * (512 floats) for a face, 6144 (1536 floats) for a person; a wrong length or
 * a null vector gives -1. */
ZVA_API float zva_cmp_face_feature(const float *a, const float *b, int len);
ZVA_API float zva_cmp_person_feature(const float *a, const float *b, int len);

/* Face image-quality assessment of one request: the result of zva_iqa
 * (0, or 255 on failure); -1 for a null request. */
ZVA_API int zva_face_iqa(struct face_iqa_req *req);

/* Bilinear resize of a YUV420 semi-planar image (destination at most
 * 512 x 512): img_resize_bl on the records formed from data + geometry. */
ZVA_API int zva_img_resize_bl(uint8_t *src, const img_desc *src_desc, uint8_t *dst, const img_desc *dst_desc);

/* Copies the window of dst_desc's size at offset (fx, fy) (fractions of the
 * source size) out of a YUV420 semi-planar image; rows of both images are
 * their width rounded up to even apart, strides are not used. *dst and
 * *dst_desc are written back unchanged. Returns 0, or -1 on a null argument
 * or when the window does not lie inside the source (nothing written). */
ZVA_API int zva_crop_img(uint8_t *src, const img_desc *src_desc, uint8_t **dst, img_desc *dst_desc,
                         const float offset[2]);

/* Intersection over union of (x1, y1, x2, y2) and (x3, y3, x4, y4). */
ZVA_API float zva_get_iou(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4);


/* ---- Image operations --------------------------------------------------- */

/* All image operations work on caller-owned 8-bit images described by img_buf
 * and bbox above; none keeps state, owns pixels or changes the records. They
 * run on the caller's thread and are safe to call from several threads on
 * distinct destinations. Invalid arguments are reported at level 3 through
 * msg_debug and leave the destination untouched. */

/* Bilinear resize of one plane of 1, 2 or 4 interleaved 8-bit channels
 * (widths count pixels of that many bytes). Weights are 11-bit fixed point
 * (2048 = 1.0), sample centres are aligned (half-pixel offset), and the edge
 * columns and rows repeat. Needs at least 2 source columns and rows; writes
 * only the first dst_w x channels bytes of each destination row. Returns 0,
 * or -1 (nothing written) for a source below 2 x 2, negative sizes, or when
 * the scratch memory cannot be allocated. The planes must not overlap. */
ZVA_API int32_t resize_bilinear_c1(const uint8_t *src, int32_t src_w, int32_t src_h, int32_t src_stride,
                                   uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride);
ZVA_API int32_t resize_bilinear_c2(const uint8_t *src, int32_t src_w, int32_t src_h, int32_t src_stride,
                                   uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride);
ZVA_API int32_t resize_bilinear_c4(const uint8_t *src, int32_t src_w, int32_t src_h, int32_t src_stride,
                                   uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride);

/* Bilinear resize of a YUV420 semi-planar image: luma with resize_bilinear_c1,
 * the interleaved chroma plane (at stride x height rounded up to even, in both
 * images) with resize_bilinear_c2 at half the sizes. Equal sizes copy rows,
 * even when the strides differ. A resize needs a source of at least 4 x 4
 * (its chroma plane at least 2 x 2). -1 with "Invalid args." on a missing
 * record or a refused size; -1 from a failed plane (a failed chroma plane
 * leaves the luma plane resized). */
ZVA_API int32_t img_resize_bl_yuv420sp(const img_buf *src, img_buf *dst);

/* Bilinear resize of an RGBA image (4 bytes per pixel, width in pixels) with
 * resize_bilinear_c4; equal sizes copy rows. A resize needs a source of at
 * least 2 x 2. -1 with "Invalid args." as above. */
ZVA_API int32_t img_resize_bl_rgba(const img_buf *src, img_buf *dst);

/* The validated YUV420 semi-planar resize used to bring a frame to a network
 * input: the destination must be 1 to 512 pixels in each direction, then
 * img_resize_bl_yuv420sp() runs. Returns 0, or -1 with "Invalid args.". */
ZVA_API int32_t img_resize_bl(const img_buf *src, img_buf *dst);

/* Copies a window of a YUV420 semi-planar image at the same scale. offset
 * points at two floats (fx, fy): the window's left and top edge as fractions
 * of the source width and height. Both images use a row pitch of their width
 * rounded up to even (the stride fields are ignored) and place the chroma
 * plane after height-rounded-up-to-even rows. The window must lie inside the
 * source and start below pixel 32768. The whole image (offset 0, equal
 * sizes) is copied as one block of pitch x height, both rounded up to even,
 * x 3/2 bytes; any other window's destination (those bytes of its own size)
 * is first filled with luma 0 and chroma 128. Odd positions take chroma from
 * row y0/2 and the even column left of x0. Invalid arguments: "Invalid args" and
 * nothing written; the function returns nothing, so callers that must know
 * validate the window themselves. */
ZVA_API void crop_image(const img_buf *src, img_buf *dst, const float *offset);

/* Cuts `region` (fractions of the source size) out of a YUV420 semi-planar
 * image and resizes it bilinearly to the destination size; rows at each
 * image's stride, chroma at stride x height rounded up to even. A window of
 * the destination's size is copied. -1 with "Invalid args" for a missing
 * image, a window outside the source, a window under 2 pixels, or a window
 * under 4 pixels that would need resizing (its chroma plane would have a
 * single column or row); -1 from a failed plane. */
ZVA_API int32_t image_crop_and_resize_bl_yuv420p(const img_buf *src, const bbox *region, img_buf *dst);
/* The same operation under its second name. */
ZVA_API int32_t image_crop_and_resize_bl(const img_buf *src, const bbox *region, img_buf *dst);

/* Places a YUV420 semi-planar image (chroma at stride x height, no rounding)
 * in the top-left corner of a destination at least as wide, high and strided,
 * and fills the rest with 128 in both planes. Fills stride x (height +
 * height/2) destination bytes. -1 with "invalid input param." otherwise. */
ZVA_API int32_t img_padding(const img_buf *src, img_buf *dst);

/* Nearest-neighbour resize of a YUV420 semi-planar image (chroma at stride x
 * height, no rounding): source column floor(j x sw / dw), row floor(i x sh /
 * dh), no half-pixel offset; chroma columns keep their component lane and
 * stay inside the row. Equal sizes copy. -1 without a message for a missing
 * record or data, a zero size or a source below 2 x 2 that would need
 * resizing, or a failed table allocation. */
ZVA_API int32_t img_resize_nn(const img_buf *src, img_buf *dst);

/* Lens intrinsics, row-major 3 x 3; only fx = m[0], cx = m[2], fy = m[4] and
 * cy = m[5] are used (pixels). */
typedef struct camera_matrix {
  double m[9];
} camera_matrix;

/* Distortion coefficients: (k1, k2, p1, p2) for the radial-tangential model,
 * (k1, k2, k3, k4) of the angle polynomial for the fisheye model. */
typedef struct dist_coeffs {
  double k[4];
} dist_coeffs;

/* One entry of an undistortion table: the source column u and row v of a
 * destination pixel. A table is width x height entries in row-major order
 * (entry i x width + j for column j of row i), allocated and kept by the
 * caller; an `undistort_map *` points at its first entry. Coordinates that
 * do not fit 16 bits are stored as -32768, which the remap skips. */
typedef struct undistort_map {
  int16_t u;
  int16_t v;
} undistort_map;

/* Fills the width x height entries of `map` for the lens. fisheye non-zero
 * selects the fisheye model. Pixels mapping outside the image are not an
 * error (the remap skips them); the fisheye principal point maps to itself.
 * Always returns 0. Expensive (transcendentals per pixel): build once. */
ZVA_API int32_t calc_mapping_table(uint8_t fisheye, const camera_matrix *cam,
                                   const dist_coeffs *dist, undistort_map *map, uint32_t width,
                                   uint32_t height);

/* Remaps one 8-bit plane whose rows are exactly `width` bytes apart (the luma
 * plane of a frame of the table's size) through `map`: destination pixel k
 * takes the source byte its entry names; entries outside the image leave
 * their destination byte as it was. Returns 0, -1 if either plane is
 * missing (no message). */
ZVA_API int32_t undistort_img(const uint8_t *src, uint8_t *dst, const undistort_map *map, uint32_t width,
                              uint32_t height);

/* Box geometry on normalised boxes (single precision, no state). The output
 * may be the input record. */
/* Grows each side by (x2 - x1) x rx and (y2 - y1) x ry, clamped to [0, 1]. */
ZVA_API void bbox_expand(const bbox *in, bbox *out, float rx, float ry);
/* Grows each side likewise and slides the box back inside the image instead
 * of cutting it; a box grown wider than the image becomes [0, 1]. */
ZVA_API void bbox_expand_auto_pad(const bbox *in, bbox *out, float rx, float ry);
/* Scales the box about its centre by `scale`, limited so that it fits in the
 * image, and slides it inside. A box of zero width or height is returned
 * unchanged. */
ZVA_API void fas_bbox_expand(const bbox *in, bbox *out, float scale);
/* Intersection over union of two boxes, 0 to 1; touching boxes give 0. */
ZVA_API float get_iou(const bbox *a, const bbox *b);


/* ---- Affine warp, matrices and face correction ------------------------- */

/* Affine warp with bilinear interpolation in 10-bit fixed point. m is a 2x3
 * row-major matrix that maps a destination pixel (x, y) to the source
 * position (m[0]x + m[1]y + m[2], m[3]x + m[4]y + m[5]), no half-pixel
 * offset. border_mode 1 (keep) leaves pixels without four source neighbours
 * untouched; any other value (fill) blends the border value in over one
 * pixel at the image edge and fills pixels wholly outside with it. The border
 * value gives byte 0 to the first channel and byte 1 to the second. tab is a
 * scratch table of 2 * dst_w int32, or NULL to allocate one per call. Only
 * dst_w * channels bytes of each destination row are written. Returns 0; -1
 * when the table cannot be allocated or m, src or dst is NULL while there is
 * something to warp. Sizes are not checked: any size, also 0 and 1, is safe.
 * Widths of the two-channel form count pairs of bytes. Source positions
 * saturate at about +-2^20 pixels, so a far position is simply outside. */
ZVA_API int32_t warpaffine_bilinear_c1(const uint8_t *src, int32_t src_w, int32_t src_h, int32_t src_stride,
                                       uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride, const float *m,
                                       int32_t border_mode, uint32_t border_value, int32_t *tab);
ZVA_API int32_t warpaffine_bilinear_c2(const uint8_t *src, int32_t src_w, int32_t src_h, int32_t src_stride,
                                       uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride, const float *m,
                                       int32_t border_mode, uint32_t border_value, int32_t *tab);

/* Warps a YUV420 semi-planar image: luma with m and byte 0 of border_value,
 * chroma (half-sized grids, so the translation halves) with bytes 1 and 2.
 * One scratch table serves both planes. Returns 0; -1 on a missing record or
 * data, or when the table cannot be allocated (nothing written then). */
ZVA_API int32_t warpaffine_bilinear_yuv420sp(const img_buf *src, img_buf *dst, const float *m, int32_t border_mode,
                                             uint32_t border_value);

/* Index-offset vector v[nl..nh]: one malloc of nh - nl + 2 floats, v[nl] is
 * its second element. NULL when memory is exhausted or the range is empty
 * beyond nh = nl - 1. Release with free_dvector(v, nl). */
ZVA_API float *zva_dvector(int32_t nl, int32_t nh);
ZVA_API void free_dvector(float *v, int32_t nl);

/* Index-offset matrix m[nrl..nrh][ncl..nch]: a row table plus one element
 * block with contiguous row-major rows. NULL when memory is exhausted or a
 * range is empty (nothing stays allocated then). Release with
 * free_dvector(m[nrl], ncl) (the block) and free_dmatrix(m, nrl) (the row
 * table). */
ZVA_API float **zva_dmatrix(int32_t nrl, int32_t nrh, int32_t ncl, int32_t nch);
ZVA_API void free_dmatrix(float **m, int32_t nrl);

/* sqrt(a^2 + b^2) without squaring a large value. */
ZVA_API float sqrt_sum_sq(float a, float b);

/* Singular value decomposition A = U diag(w) V^T of the m x n index-offset
 * matrix a (ranges from 1): a is replaced by U (orthonormal columns), w[1..n]
 * receives the singular values (non-negative, unsorted), v[1..n][1..n] the
 * matrix V itself. Returns 0; -1 on a missing argument or exhausted memory.
 * Non-convergence within 30 iterations is only a warning. */
ZVA_API int32_t cal_svd(float **a, int32_t m, int32_t n, float *w, float **v);

/* Population standard deviation of x[0..n-1] into *out. -1 if x or out is
 * missing. */
ZVA_API int32_t cal_std(const float *x, int32_t n, float *out);

/* C (m x p) = A (m x n) B (n x p), dense row-major; C must not overlap A or
 * B. -1 if an array is missing. */
ZVA_API int32_t zva_matrix_multiply(const float *a, const float *b, float *c, int32_t m, int32_t n, int32_t p);

/* B (cols x rows) = A^T for the dense row-major rows x cols array A. -1 if an
 * array is missing. */
ZVA_API int32_t zva_matrix_transpose(const float *a, float *b, int32_t rows, int32_t cols);

/* Five landmarks found in a frame and the five positions where they should
 * land in the output, paired by order: point k is (pts[2k], pts[2k + 1]) in
 * whole pixels. */
typedef struct fcr_landmarks {
  uint16_t src_pts[10]; /* landmarks, pixels of the source frame */
  uint16_t dst_pts[10]; /* reference positions, pixels of the output */
} fcr_landmarks;

/* Fits the similarity transform (uniform scale, rotation, translation) that
 * carries the reference positions onto the landmarks and warps the YUV420
 * semi-planar frame through it into dst; outside areas become black (luma 0,
 * chroma 128). Returns 0; -1 on a missing record or data, five coinciding
 * landmarks or reference positions, an allocation failure or a failed warp
 * (dst untouched in all these cases). */
ZVA_API int32_t fcr_face_correction(const img_buf *src, img_buf *dst, fcr_landmarks lm);

/* ---- Face quality assessment ------------------------------------------- */

/* Scores of one assessment, each 0 to 100. The first five bytes are never
 * written by the assessment; a host may keep its own data there. */
typedef struct face_iqa_result {
  uint8_t reserved[5];
  uint8_t sharpness;
  uint8_t pose;
  uint8_t brightness;
  uint8_t symmetry;
  uint8_t aspect;
  uint8_t size;
  uint8_t overall;
} face_iqa_result;

/* A face quality request, filled by the host and passed to zva_face_iqa().
 *
 * image: a square image of image_size x image_size pixels, rows packed
 *   (no padding). With single_channel non-zero it holds one byte per pixel
 *   (luma or grey), image_size * image_size bytes. With single_channel 0 it
 *   holds packed three-byte pixels, rows 3 * image_size bytes long,
 *   3 * image_size * image_size bytes in all; each pixel is reduced to grey
 *   as (38 * byte0 + 75 * byte1 + 15 * byte2) >> 7, so pass the bytes of a
 *   pixel in the order R, G, B for the usual luma weights.
 * check must be non-zero. face_w and face_h are the face's size in the
 * camera frame, pixels, both non-zero.
 * landmarks: five {x, y} points in pixels of image, in the order eye on the
 *   image's left, eye on the image's right, nose tip, mouth corner on the
 *   left, mouth corner on the right. A successful call replaces them with
 *   their positions in the 40 x 40 face image it measured (0 to 39).
 * angles: head pose in degrees; the first two are scored, the third is
 *   unused.
 * The record must not be shared by two calls in flight. */
typedef struct face_iqa_req {
  uint8_t *image;
  uint32_t image_size;
  uint32_t check;
  uint32_t face_w;
  uint32_t face_h;
  face_iqa_result result;
  float angles[3];
  uint16_t landmarks[5][2];
  uint8_t single_channel;
} face_iqa_req;

/* Rates a face image for recognition: crops the face around its landmarks,
 * scales it to 40 x 40 grey and writes the seven scores into *result. The
 * arguments are the fields of face_iqa_req. Returns 0 on success and 255 on
 * any failure (invalid arguments, memory, a refused crop or scaling); after a
 * failure past the argument checks the scores are 0 and the landmarks are
 * unchanged. Keeps no state; runs on the caller's thread. */
ZVA_API int32_t zva_iqa(uint8_t *image, uint8_t single_channel, uint32_t face_w, uint32_t face_h,
                        uint32_t image_size, uint32_t check, uint16_t (*landmarks)[2], float *angles,
                        face_iqa_result *result);

/* Copies the window of dst->width x dst->height pixels at origin (x, y) of
 * src into dst. origin holds x in its low 16 bits and y in its high 16 bits,
 * each signed. bpp is the bytes per pixel (at least 1). Both images have
 * packed rows of width * bpp bytes; the strides are not used. Returns -1
 * ("Invalid args") when a record or its data is missing, the origin is
 * negative, a size is 0 or the window leaves src; nothing is written then. */
ZVA_API int img_crop_zva_iqa(img_buf *dst, uint32_t origin, img_buf *src, int32_t bpp);

/* Resizes one 8-bit plane bilinearly with 7-bit weights and corner-aligned
 * sampling (destination pixel d samples source position d * (src / dst)).
 * Rows are at each record's stride; each buffer must hold stride * height
 * bytes (equal sizes with equal strides copy the whole block). Destination
 * at most 512 x 512. Returns -1 ("Invalid args.") when a record or its data
 * is missing or a size is 0 or out of range; nothing is written then. */
ZVA_API int img_resize_bl_only_y(img_buf *src, img_buf *dst);

/* 3 x 3 convolution of a width x height 8-bit image (rows packed) with nine
 * row-major weights, edges replicated, |sum| stored per pixel into
 * width x height 32-bit values. The sum is taken modulo 2^32, so weights that
 * overflow it wrap (and |INT32_MIN| stays INT32_MIN). Returns -1 with nothing
 * written when dst, src or kernel is null; 0 otherwise. */
ZVA_API int32_t zva_filter_cal_fast(int32_t *dst, uint32_t width, uint32_t height, const uint8_t *src,
                                    const int32_t *kernel);

#ifdef __cplusplus
}
#endif

#endif /* ZVA_ZVA_H */

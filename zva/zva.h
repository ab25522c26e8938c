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

/* ---- Detection decoding ------------------------------------------------ */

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
 * likewise y) or the task fails with -1 before anything runs; it is cropped,
 * enlarged to the input size, and boxes found in it are mapped back with
 * roi.x1 + roi_scale * x (likewise y).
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

/* ---- Affine warp, matrices and face correction ------------------------- */

/* ---- Face quality assessment ------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ZVA_ZVA_H */

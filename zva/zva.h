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

/* ---- Image operations --------------------------------------------------- */

/* ---- Affine warp, matrices and face correction ------------------------- */

/* ---- Face quality assessment ------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ZVA_ZVA_H */

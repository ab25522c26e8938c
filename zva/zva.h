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

#ifdef __cplusplus
}
#endif

#endif /* ZVA_ZVA_H */

/* AI API of the accelerator platform: network process slots, their
 * parameters and runs, and the fixed-point conversions of output tensors.
 * Every call comes from one thread. Results: 0 is success, any other value a
 * platform failure code. */
#ifndef VENDOR_AI_H
#define VENDOR_AI_H

#include <stdint.h>

#include "hd_common_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENDOR_AI_PROC_ID_NUM 32u
#define VENDOR_AI_BUF_SIGN 0x46554241u /* "ABUF" little-endian */

/* Configuration ids of vendor_ai_cfg_set. */
enum {
  VENDOR_AI_CFG_PLUGIN_ENGINE = 0, /* param: the engine of vendor_ai_cpu1_get_engine */
  VENDOR_AI_CFG_PROC_COUNT = 1,    /* param: address of a 32-bit word */
};

/* Parameter ids of vendor_ai_net_set / vendor_ai_net_get. */
enum {
  VENDOR_AI_NET_PARAM_CFG_MODEL = 1,   /* set: VENDOR_AI_NET_CFG_MODEL */
  VENDOR_AI_NET_PARAM_CFG_JOB_OPT = 4, /* set: VENDOR_AI_NET_CFG_JOB_OPT */
  VENDOR_AI_NET_PARAM_CFG_BUF_OPT = 5, /* set: VENDOR_AI_NET_CFG_BUF_OPT */
  VENDOR_AI_NET_PARAM_INFO = 20,       /* get: VENDOR_AI_NET_INFO */
  VENDOR_AI_NET_PARAM_OUT_PATH_LIST = 22, /* get: one 32-bit path id per output layer */
  VENDOR_AI_NET_PARAM_CFG_WORKBUF = 41,   /* get (size) then set: VENDOR_AI_NET_CFG_WORKBUF */
};
#define VENDOR_AI_NET_PARAM_IN(layer) (0x90000000u + (uint32_t)(layer))
/* An output layer by its path id; VENDOR_AI_NET_PARAM_OUT(0) is output 0. */
#define VENDOR_AI_NET_PARAM_OUT(path_id) (0xA0000000u + ((uint32_t)(path_id)&0xFFFFu))

/* Element format codes: bits 16-24 the element type, bits 0-7 the
 * fixed-point position (signed). */
#define VENDOR_AI_BUF_FMT_TYPE(fmt) (((uint32_t)(fmt) >> 16) & 0x1FFu)
#define VENDOR_AI_BUF_FMT_POS(fmt) ((int8_t)((uint32_t)(fmt)&0xFFu))
enum {
  VENDOR_AI_BUF_TYPE_INT8 = 0x108,
  VENDOR_AI_BUF_TYPE_INT16 = 0x110,
};
#define VENDOR_AI_BUF_FMT_YUV420_SP 0x520C0420u

typedef struct VENDOR_AI_NET_CFG_MODEL {
  uint32_t pa;
  uint32_t va;
  uint32_t size;
} VENDOR_AI_NET_CFG_MODEL;

typedef struct VENDOR_AI_NET_CFG_JOB_OPT {
  int32_t method;
  int32_t wait_ms;
  int32_t schd_parm; /* 255: platform default */
} VENDOR_AI_NET_CFG_JOB_OPT;

typedef struct VENDOR_AI_NET_CFG_BUF_OPT {
  int32_t method;
  int32_t ddr_id;
} VENDOR_AI_NET_CFG_BUF_OPT;

typedef struct VENDOR_AI_NET_CFG_WORKBUF {
  uint32_t pa;
  uint32_t va;
  uint32_t size;
} VENDOR_AI_NET_CFG_WORKBUF;

/* The 84-byte buffer record of an input or output layer; every field is a
 * 32-bit little-endian word, addresses included. */
typedef struct VENDOR_AI_BUF {
  uint32_t sign;
  uint32_t chunk_size;
  uint32_t ddr_id;
  uint32_t pa;
  uint32_t va;
  uint32_t size;
  uint32_t fmt;
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint32_t batch_num;
  uint32_t time;
  uint32_t reserve;
  uint32_t line_ofs;
  uint32_t channel_ofs;
  uint32_t batch_ofs;
  uint32_t scale_ratio;
  uint32_t layout;
  uint32_t name;
  uint32_t op_name;
  uint32_t reserved;
} VENDOR_AI_BUF;

/* The 84-byte network information record; out_buf_cnt (byte 36) is the
 * number of output layers. */
typedef struct VENDOR_AI_NET_INFO {
  uint32_t model_part[9];
  uint32_t out_buf_cnt;
  uint32_t reserved[11];
} VENDOR_AI_NET_INFO;

void *vendor_ai_cpu1_get_engine(void);
HD_RESULT vendor_ai_cfg_set(uint32_t cfg_id, void *param);
HD_RESULT vendor_ai_init(void);
HD_RESULT vendor_ai_uninit(void);

HD_RESULT vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *param);
HD_RESULT vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *param);
HD_RESULT vendor_ai_net_open(uint32_t proc_id);
HD_RESULT vendor_ai_net_start(uint32_t proc_id);
/* Runs the network once on the input last set; returns when the outputs are
 * in their buffers. */
HD_RESULT vendor_ai_net_proc(uint32_t proc_id);
HD_RESULT vendor_ai_net_stop(uint32_t proc_id);
HD_RESULT vendor_ai_net_close(uint32_t proc_id);

/* dst[i] = src[i] * scale / 2^pos, one float per element. */
void int8tofloat_neon(const int8_t *src, float *dst, int8_t pos, uint32_t count, float scale);
void int16tofloat_neon(const int16_t *src, float *dst, int8_t pos, uint32_t count, float scale);

#ifdef __cplusplus
}
#endif

#endif /* VENDOR_AI_H */

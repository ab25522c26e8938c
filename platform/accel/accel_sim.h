/* Accelerator simulator: the platform's AI and common-memory API on a
 * development machine, plus a test API.
 *
 * Memory. One arena of simulated DDR is mapped below 4 GiB, so that the
 * 32-bit address words of the platform records hold real addresses. Physical
 * addresses are arena offsets plus a base that never equals the virtual
 * address of the same byte: code that hands a virtual address where a
 * physical one belongs is refused. Freshly allocated memory is filled with
 * 0xCD, as uninitialised memory would be, not with zeros.
 *
 * Slots. Each of the 32 process slots runs this state machine; every call out
 * of it fails with HD_ERR_STATE and one line on standard error:
 *
 *   idle --set MODEL--> idle+model --(set BUF_OPT, JOB_OPT)--> --open--> opened
 *   opened --get/set WORKBUF--> opened+workbuf --start--> started
 *   started: get IN(0), OUT(path), INFO, OUT_PATH_LIST; set IN(0); proc
 *   started --stop--> opened --close--> idle
 *
 * Model images. A model file holds, little-endian and packed:
 *
 *   accel_sim_model_header   32 bytes
 *   accel_sim_layer          64 bytes each, layer_count of them
 *   canned data              anywhere after the records, by offset
 *
 * vendor_ai_net_open parses the image from the model memory (reached through
 * its physical address) and refuses a bad one with HD_ERR_PARAM. The output
 * layers are placed in the work buffer one after the other, each starting on
 * a 64-byte boundary; header.workbuf_size must hold them all. Every
 * vendor_ai_net_proc fills each output layer as its record says.
 *
 * Threads: every call takes the simulator's one lock, so tests may inspect it
 * from any thread. */
#ifndef PLATFORM_ACCEL_ACCEL_SIM_H
#define PLATFORM_ACCEL_ACCEL_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "vendor_ai.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ACCEL_SIM_MODEL_MAGIC 0x4C444F4Du /* "MODL" */
#define ACCEL_SIM_MODEL_VERSION 1u
#define ACCEL_SIM_MAX_LAYERS 128u
#define ACCEL_SIM_LAYER_ALIGN 64u

/* How vendor_ai_net_proc fills an output layer. */
enum {
  ACCEL_SIM_FILL_CONST = 0,  /* every element holds `value` */
  ACCEL_SIM_FILL_CANNED = 1, /* the layer's bytes are stored in the image */
  /* Synthetic detector: finds bright rectangles (luma >= params[0]) in the
   * input and writes them in the output layout of the network type, as raw
   * values that the type's decoder turns back into the rectangles. */
  ACCEL_SIM_FILL_DETECT_YOLOV3 = 3,
  ACCEL_SIM_FILL_DETECT_YOLOV5 = 5,
  ACCEL_SIM_FILL_DETECT_YOLOV6 = 6,
};

typedef struct accel_sim_model_header {
  uint32_t magic;        /* ACCEL_SIM_MODEL_MAGIC */
  uint16_t version;      /* ACCEL_SIM_MODEL_VERSION */
  uint16_t layer_count;  /* 1 to ACCEL_SIM_MAX_LAYERS */
  uint32_t input_width;  /* pixels; with input_height 0, any input is taken */
  uint32_t input_height;
  uint32_t workbuf_size; /* bytes the network asks for as work buffer */
  uint32_t class_num;    /* classes scored by a detector layer */
  uint32_t reserved[2];
} accel_sim_model_header;

typedef struct accel_sim_layer {
  uint32_t path_id;
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint32_t batch;
  uint32_t fmt;         /* element type << 16 | fixed-point position (int8) */
  uint32_t fill;        /* ACCEL_SIM_FILL_* */
  int32_t value;        /* FILL_CONST: the element value */
  uint32_t data_offset; /* FILL_CANNED: byte offset of the data in the image */
  uint32_t data_size;   /* FILL_CANNED: bytes, = elements * element size */
  /* Detector layers: [0] luma threshold, [1] stride in input pixels,
   * [2] row of the built-in anchor table (YOLOv5), [3] and [4] width and
   * height in pixels of the layer's first anchor (YOLOv3, both positive),
   * [5] unused. */
  int32_t params[6];
} accel_sim_layer;

/* Element types of fmt: 0x108 int8, 0x110 int16, 0x120 int32. */
uint32_t accel_sim_element_size(uint32_t fmt);

/* ---- Model generator ---- */

/* Writes a model image: the header, the layer records, then each canned
 * layer's bytes from canned[i] (null for other layers); data_offset and
 * data_size of canned layers are filled in. Returns 0, or -1 when the file
 * cannot be written or the description is inconsistent. */
int accel_sim_write_model(const char *path, const accel_sim_model_header *header, const accel_sim_layer *layers,
                          const void *const *canned);

/* ---- Test API ---- */

/* Back to the state of a fresh process: slots idle, API uninitialised, every
 * allocation dropped, calls and faults forgotten. */
void accel_sim_reset(void);

/* The call log. Calls are recorded only while a test has asked for them
 * (accel_sim_record_calls(1); reset turns it off again), so that a program
 * that runs for days on the simulator does not grow. The recorded calls,
 * oldest first, as text: the function name followed by its arguments that a
 * caller controls, e.g. "vendor_ai_net_set(0, 4, {1, 0, 255})",
 * "hd_common_mem_alloc(ai_io_buf, 4096, 0)". Addresses are not recorded. The
 * text stays valid until the next clear or reset. */
void accel_sim_record_calls(int on);
size_t accel_sim_call_count(void);
const char *accel_sim_call(size_t index);
void accel_sim_clear_calls(void);

/* The nth call (1 = the next one) of the named function from now fails with
 * code (functions returning an address or a handle fail with null, 0 or -1)
 * and has no effect. One fault may be armed per function; 0 disarms. */
void accel_sim_fail_call(const char *function, unsigned nth, int32_t code);
/* Calls of the named function since the last clear or reset, counted
 * whether or not the log records them. */
unsigned accel_sim_calls_of(const char *function);

typedef struct accel_sim_stats {
  uint32_t live_blocks;     /* pool blocks not yet released */
  uint32_t live_allocs;     /* hd_common_mem_alloc buffers not yet freed */
  uint32_t mapped;          /* pool blocks currently mapped */
  uint64_t live_bytes;      /* bytes of both */
  uint32_t open_slots;      /* bit n: slot n opened or started */
  uint32_t started_slots;   /* bit n: slot n started */
  uint64_t flushes;         /* hd_common_mem_flush_cache calls that succeeded */
  uint64_t flushed_bytes;
  uint64_t procs;           /* vendor_ai_net_proc runs */
  int inited;               /* vendor_ai_init done */
} accel_sim_stats;
void accel_sim_get_stats(accel_sim_stats *stats);

/* Live buffers of hd_common_mem_alloc with that name. */
uint32_t accel_sim_allocs_named(const char *name);

/* The input record last set on a started slot (zeroed when none). */
VENDOR_AI_BUF accel_sim_slot_input(uint32_t proc_id);

/* Virtual address of a physical one inside the arena, or null. */
void *accel_sim_pa_to_va(uint32_t pa);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_ACCEL_ACCEL_SIM_H */

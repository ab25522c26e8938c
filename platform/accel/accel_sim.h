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
 *   CPU network              see below, by offset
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
  /* Output params[0] of the image's CPU network (below), each element
   * stored in the layer's fixed-point format. */
  ACCEL_SIM_FILL_CPU_NET = 8,
};

typedef struct accel_sim_model_header {
  uint32_t magic;        /* ACCEL_SIM_MODEL_MAGIC */
  uint16_t version;      /* ACCEL_SIM_MODEL_VERSION */
  uint16_t layer_count;  /* 1 to ACCEL_SIM_MAX_LAYERS */
  uint32_t input_width;  /* pixels; with input_height 0, any input is taken */
  uint32_t input_height;
  uint32_t workbuf_size; /* bytes the network asks for as work buffer */
  uint32_t class_num;    /* classes scored by a detector layer */
  uint32_t cpu_net_offset; /* byte offset of an accel_sim_cpu_net record; 0: none */
  uint32_t reserved;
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

/* CPU networks. A model image whose layers are filled by ACCEL_SIM_FILL_CPU_NET
 * carries a real network, embedded, which OpenCV's dnn module runs on the
 * processor:
 *
 *   at vendor_ai_net_open: the network is read; its input must be
 *     input_width x input_height (fixed in the file: the ONNX graph's first
 *     input, the cfg's [net] width and height), it must have one output per
 *     CPU-network layer, and each output must hold exactly the layer's
 *     elements with the layer's height and width as two consecutive
 *     dimensions. Anything else is refused with one line on standard error
 *     and HD_ERR_PARAM, and the slot stays idle.
 *   at each vendor_ai_net_proc: the NV12 input becomes the network's input
 *     tensor, value = (pixel - mean[c]) * scale with the pixel in 0..255 and
 *     c the channel in the network's order; the YUV to RGB conversion is the
 *     BT.601 limited-range integer one (R = (298 (Y - 16) + 409 (V - 128) +
 *     128) >> 8, G = (298 (Y - 16) - 100 (U - 128) - 208 (V - 128) + 128) >> 8,
 *     B = (298 (Y - 16) + 516 (U - 128) + 128) >> 8, each clamped to 0..255).
 *     After the forward each output is written into its layer in the
 *     tensor's own element order, element e as round(v * 2^position),
 *     saturated to the element type.
 *
 * The network's bytes (an ONNX file, or a Darknet cfg and its weights) and
 * the names of the outputs live in the image by offset. */
#define ACCEL_SIM_CPU_NET_MAGIC 0x54454E43u /* "CNET" */

enum {
  ACCEL_SIM_NET_ONNX = 1,
  ACCEL_SIM_NET_DARKNET = 2,
};
enum {
  ACCEL_SIM_NET_RGB = 0, /* channel 0 is red */
  ACCEL_SIM_NET_BGR = 1,
};
enum {
  ACCEL_SIM_NET_PLANAR = 0,      /* input tensor 1 x 3 x H x W */
  ACCEL_SIM_NET_INTERLEAVED = 1, /* input tensor 1 x H x W x 3 */
};

typedef struct accel_sim_cpu_net {
  uint32_t magic;  /* ACCEL_SIM_CPU_NET_MAGIC */
  uint32_t format; /* ACCEL_SIM_NET_ONNX or ACCEL_SIM_NET_DARKNET */
  uint32_t channel_order;
  uint32_t layout;
  float scale;
  float mean[3];
  uint32_t model_offset; /* the ONNX file or the Darknet cfg */
  uint32_t model_size;
  uint32_t weights_offset; /* Darknet weights; size 0 for ONNX */
  uint32_t weights_size;
  /* Output names, each ending in a NUL, in the order params[0] counts them;
   * size 0: the network's unconnected outputs in the network's order. */
  uint32_t names_offset;
  uint32_t names_size;
  uint32_t reserved[2];
} accel_sim_cpu_net;

/* Element types of fmt: 0x108 int8, 0x110 int16, 0x120 int32. */
uint32_t accel_sim_element_size(uint32_t fmt);

/* ---- Model generator ---- */

/* Writes a model image: the header, the layer records, then each canned
 * layer's bytes from canned[i] (null for other layers); data_offset and
 * data_size of canned layers are filled in. Returns 0, or -1 when the file
 * cannot be written or the description is inconsistent. */
int accel_sim_write_model(const char *path, const accel_sim_model_header *header, const accel_sim_layer *layers,
                          const void *const *canned);

/* Writes a model image with a CPU network: the header, the layer records,
 * the network record and its sections (model_size bytes of model,
 * weights_size bytes of weights, name_count output names); the offsets of
 * the record and of its sections are filled in. Returns 0 or -1. */
int accel_sim_write_cpu_net_model(const char *path, const accel_sim_model_header *header,
                                  const accel_sim_layer *layers, const accel_sim_cpu_net *net, const void *model,
                                  const void *weights, const char *const *names, uint32_t name_count);

/* Non-zero when this simulator was built with OpenCV and runs CPU networks. */
int accel_sim_has_cpu_net(void);

/* The input size the network's file fixes (the ONNX graph's first input,
 * the cfg's [net] section): 0, or -1 when the file leaves it open or cannot
 * be read. Fields of `net` used: format, layout, model_size, weights_size. */
int accel_sim_cpu_net_input_size(const accel_sim_cpu_net *net, const void *model, uint32_t *width,
                                 uint32_t *height);

/* What a network gives for a width x height input: the name and shape of
 * each output (the named ones, or with name_count 0 the network's own), as
 * a run on a blank input finds them. */
typedef struct accel_sim_net_output {
  char name[128];
  uint32_t dims;
  uint32_t shape[8];
} accel_sim_net_output;
/* Returns the number of outputs (up to max are filled), or -1 with the
 * reason in error (NUL-terminated, at most error_size bytes). */
int accel_sim_probe_cpu_net(const accel_sim_cpu_net *net, const void *model, const void *weights,
                            const char *const *names, uint32_t name_count, uint32_t width, uint32_t height,
                            accel_sim_net_output *outputs, uint32_t max, char *error, size_t error_size);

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
  uint64_t proc_ns;         /* time they took, what a benchmark leaves out of the library's share */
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

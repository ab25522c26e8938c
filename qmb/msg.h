/* Message box and levelled debug log of the device bus (C API). */
#ifndef QMB_MSG_H
#define QMB_MSG_H

#include <stdint.h>

#include "qmb/qmb.h" /* QMB_API, qmb_handler, qmb_callback */

#ifdef __cplusplus
extern "C" {
#endif

/* Debug levels: 0 verbose, 1 trace (information), 2 warning, 3 error. */
enum {
  MSG_LEVEL_VERBOSE = 0,
  MSG_LEVEL_TRACE = 1,
  MSG_LEVEL_WARN = 2,
  MSG_LEVEL_ERROR = 3,
};

/* The process's message-box handler. msg_debug writes only while it is set. */
QMB_API extern qmb_handler *g_msg_box_handler;

/* Writes one time-stamped line "[date time] TAG function():line - text\n" to
 * standard output when level >= the threshold. Returns 0 when accepted
 * (written or filtered), -1 when refused: no message box, level above 3, or a
 * null function or format. Takes no lock; callable from any thread. */
QMB_API int msg_debug(unsigned level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Sets the threshold (initially 3). Returns -1 for a level above 3. */
QMB_API int msg_set_debug_level(unsigned level);

/* ---- Message box ----
 * The process's one bus handler. Every msg_* function that takes a message
 * id refuses (-1, no diagnostic) ids of 32 or less and ids 12289-20480. */

/* Bus identity of the monitor, which receives the log records. */
#define MSG_MONITOR_ID 5000u
/* Log record pushed by msg_push_log. */
#define LOG_RECORD_MSG 34u
#define MSG_LOG_FUNC_LEN 32
#define MSG_LOG_TEXT_LEN 160

/* The main application's state reports to the monitor (68 bytes: a name and
 * a pid). msg_send and msg_sendto retry one the bus refused. */
#define MSG_STATE_REPORT_MSG 38u
/* How long a refused state report is retried before it counts as lost. */
#define MSG_STATE_REPORT_RETRY_MS 1000

/* Payload of LOG_RECORD_MSG, 204 bytes, zero-filled before use. */
typedef struct msg_log_record {
  int32_t level;
  int32_t line;
  int32_t time;                    /* seconds since the epoch */
  char function[MSG_LOG_FUNC_LEN]; /* at most 31 characters, NUL-terminated */
  char text[MSG_LOG_TEXT_LEN];     /* at most 158 characters; the last byte stays 0 */
} msg_log_record;

/* Creates the message box with identity id once per process; later calls
 * (also concurrent ones) return 0 and ignore id. -1 when it cannot be made. */
QMB_API int msg_box_init(uint32_t id);
QMB_API int msg_attach_handler(uint32_t mid, qmb_callback callback);
QMB_API int msg_detach_handler(uint32_t mid, qmb_callback callback);
/* The message-box socket, for the caller's select loop. */
QMB_API int msg_get_fd(void);
/* Handles up to 20 waiting messages; -6 when the socket ran dry (the usual
 * outcome), 0 when 20 were handled and more may wait. One thread at a time. */
QMB_API int msg_recv_handler(int fd);
/* A state report (MSG_STATE_REPORT_MSG) the bus refused is sent again to
 * the peers that refused it for up to MSG_STATE_REPORT_RETRY_MS (the call
 * waits meanwhile); -1 when one is lost in the end. */
QMB_API int msg_send(uint32_t mid, const void *payload, unsigned len);
/* A handler-local id (above 20480) only to the box's own identity. State
 * reports are retried as by msg_send. */
QMB_API int msg_sendto(uint32_t mid, const void *payload, unsigned len, uint32_t dst);
/* Pushes one log record to the monitor, only while one advertises
 * LOG_RECORD_MSG. 0 also when nothing was sent; -1 without a message box or
 * with a null function or format. A record the bus refuses (the monitor's
 * queue is full) is counted (msg_get_lost), and the next one that gets
 * through is preceded by a record "<n> log records of pid <pid> lost". */
QMB_API int msg_push_log(int level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* What this process sent toward the monitor and the monitor never got.
 * Log records and state reports go to identity 5000 only while its
 * advertisement came from root or this process's own user (the kernel's
 * credentials); one held back from another user's 5000 counts as lost. */
typedef struct msg_lost_counts {
  uint64_t log_records;   /* refused by the bus (the monitor's queue was full), or held back */
  uint64_t state_reports; /* still refused after MSG_STATE_REPORT_RETRY_MS, or held back */
} msg_lost_counts;

/* Copies the counts since the process started. -1 for a null out. Any thread. */
QMB_API int msg_get_lost(msg_lost_counts *out);

#ifdef __cplusplus
}
#endif

#endif /* QMB_MSG_H */

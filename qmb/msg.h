/* Message box and levelled debug log of the device bus (C API). */
#ifndef QMB_MSG_H
#define QMB_MSG_H

#include <stdint.h>

#ifndef QMB_API
#define QMB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmb_handler qmb_handler;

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

#ifdef __cplusplus
}
#endif

#endif /* QMB_MSG_H */

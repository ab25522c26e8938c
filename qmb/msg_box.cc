// Message box: the process's one bus handler and the msg_* functions on it.
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qmb/msg.h"
#include "qmb/qmb_internal.h"

// Keeps one shared handler pointer and puts message-id rules in front of the bus calls. Each entry
// point loads the pointer afresh, and those that take an id check it before they reach the bus.
// State reports and log records leave through their own delivery functions, other messages through
// the plain send calls. msg_box_init has to succeed before the pointer is anything but null.
static_assert(sizeof(msg_log_record) == 204);
// The offsets leave no padding: three 4-byte fields end at 12, 12 + 32 = 44, and 44 + 160 = 204.
static_assert(offsetof(msg_log_record, level) == 0);
static_assert(offsetof(msg_log_record, line) == 4);
static_assert(offsetof(msg_log_record, time) == 8);
static_assert(offsetof(msg_log_record, function) == 12);
static_assert(offsetof(msg_log_record, text) == 44);

namespace {

constexpr int kMaxReceivesPerCall = 20;
// At most 158 characters and the NUL; the field's last byte always stays 0.
constexpr size_t kLogTextRoom = MSG_LOG_TEXT_LEN - 1;

// Serialises first creations only; later calls never take it.
pthread_mutex_t box_create_lock = PTHREAD_MUTEX_INITIALIZER;

// The acquire load pairs with the release store in msg_box_init, so a thread that sees the pointer
// also sees the handler's fields filled in.
qmb_handler *box() { return __atomic_load_n(&g_msg_box_handler, __ATOMIC_ACQUIRE); }

// Both ranges are inclusive: 32 is refused and 33 passes, 12288 passes, 12289 and 20480 are
// refused, 20481 passes.
bool refused(uint32_t mid) {
  return mid <= QMB_MID_RESERVED_MAX || (mid >= QMB_MID_BOX_REFUSED_MIN && mid <= QMB_MID_GLOBAL_MAX);
}

}  // namespace

extern "C" int msg_box_init(uint32_t id) {
  if (box() != nullptr) return 0;
  pthread_mutex_lock(&box_create_lock);
  // Checked again under the lock, since another thread may have created the handler while this one
  // waited. A failed creation stores nothing, so a later call tries again.
  if (box() == nullptr) {
    qmb_handler *h = qmb_create_handler(id);
    if (h != nullptr) __atomic_store_n(&g_msg_box_handler, h, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&box_create_lock);
  return box() != nullptr ? 0 : -1;
}

extern "C" int msg_attach_handler(uint32_t mid, qmb_callback callback) {
  if (refused(mid)) return -1;
  return qmb_attach_event(box(), mid, callback);
}

extern "C" int msg_detach_handler(uint32_t mid, qmb_callback callback) {
  if (refused(mid)) return -1;
  return qmb_detach_event(box(), mid, callback);
}

extern "C" int msg_get_fd(void) { return qmb_get_sockfd(box()); }

extern "C" int msg_recv_handler(int fd) {
  qmb_handler *h = box();
  if (h == nullptr || fd != h->fd) {
    QMB_DIAG("msg_recv_handler: invalid fd.\n");
    return -1;
  }
  int rc = 0;
  // Any nonzero result ends the loop and is returned, so 0 means that all 20 receives succeeded.
  for (int i = 0; i < kMaxReceivesPerCall; ++i) {
    rc = qmb_receive(h);
    if (rc != 0) break;
  }
  return rc;
}

extern "C" int msg_send(uint32_t mid, const void *payload, unsigned len) {
  if (refused(mid)) return -1;
  qmb_handler *h = box();
  if (mid == MSG_STATE_REPORT_MSG && h != nullptr) return msg_deliver_state_report(h, payload, len, 0);
  return qmb_send(h, mid, payload, len);
}

extern "C" int msg_sendto(uint32_t mid, const void *payload, unsigned len, uint32_t dst) {
  if (refused(mid)) return -1;
  qmb_handler *h = box();
  // The null test comes first because h->id is read next. Id 20481, for example, passes only when
  // dst is the box's own id.
  if (mid > QMB_MID_GLOBAL_MAX && (h == nullptr || dst != h->id)) return -1;
  if (mid == MSG_STATE_REPORT_MSG && h != nullptr && dst != 0) return msg_deliver_state_report(h, payload, len, dst);
  return qmb_sendto(h, qmb_get_sockfd(h), mid, payload, len, dst);
}

extern "C" int msg_push_log(int level, const char *function, int line, const char *format, ...) {
  qmb_handler *h = box();
  if (h == nullptr) {
    QMB_DIAG("msgbox: do not init ready.\n");
    return -1;
  }
  if (function == nullptr || format == nullptr) return -1;
  msg_log_record record;
  // The whole record is sent, so without this the bytes behind short strings would carry old stack
  // contents.
  memset(&record, 0, sizeof(record));
  record.level = level;
  record.line = line;
  record.time = static_cast<int32_t>(time(nullptr));
  snprintf(record.function, sizeof(record.function), "%.31s", function);
  va_list args;
  va_start(args, format);
  vsnprintf(record.text, kLogTextRoom, format, args);
  va_end(args);
  // Sent only while a trusted monitor advertises the log record; what is
  // lost is counted for msg_get_lost, the caller's result does not change.
  return msg_deliver_log_record(h, &record, sizeof(record));
}

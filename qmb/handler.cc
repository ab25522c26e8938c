// Handlers: creation and destruction, attaching and detaching callbacks,
// receiving and dispatching one message.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qmb/qmb_internal.h"

namespace {

constexpr int kRcvbufBytes = 131072;
constexpr int kSndTimeoutMs = 10;
constexpr long kDetachPollNs = 10 * 1000 * 1000;

using qmb::entry_of;
using qmb::LockGuard;

bool is_created(const qmb_handler *h) { return h->fd >= 0; }

void close_socket(int *sock) {
  if (*sock >= 0) g_network_module.release(*sock);
  *sock = -1;
}

void free_events(qmb_handler *h) {
  struct list_head *link = h->events.next;
  while (link != &h->events) {
    struct list_head *next = link->next;
    list_del(link);
    free(entry_of<qmb_event>(link));
    link = next;
  }
  h->event_count = 0;
}

// say_goodbye is false for a handler that never got its port: a goodbye
// from an unbound socket would only reach the peers from a random port.
void destroy(qmb_handler *h, bool say_goodbye) {
  if (h->fd >= 0) {
    if (say_goodbye) qmb_send_reserved(h, QMB_MID_GOODBYE, nullptr, 0);
    close_socket(&h->fd);
  }
  close_socket(&h->ls_fd);
  close_socket(&h->log_fd);
  if (h->mutex != nullptr) g_network_module.destroy_mutex(&h->mutex);
  free_events(h);
  qmb_free_neighbors(h);
  free(h->batch);
  if (h->log_mutex != nullptr) g_network_module.destroy_mutex(&h->log_mutex);
  free(h);
}

// Opens one socket; the failure text names which.
bool open_socket(int *sock, const char *failure) {
  *sock = g_network_module.init();
  if (*sock >= 0) return true;
  qmb_diag("qmb_create_handler", __LINE__, "%s", failure);
  return false;
}

bool configure(qmb_handler *h) {
  const network_module &nm = g_network_module;
  // In this order; the first failure stops the rest.
  if (nm.set_rcvbuf(h->fd, kRcvbufBytes) != 0) return QMB_DIAG("fd sock_set_rcvbuf fail.\n"), false;
  if (nm.set_nonblocking(h->fd) != 0) return QMB_DIAG("fd sock set_non_blocking fail.\n"), false;
  if (nm.set_sndtimeo(h->fd, kSndTimeoutMs) != 0) return QMB_DIAG("fd sock_set_sndtimeo fail.\n"), false;
  if (nm.set_nonblocking(h->ls_fd) != 0) return QMB_DIAG("ls_fd sock set_non_blocking fail.\n"), false;
  if (nm.set_sndtimeo(h->ls_fd, kSndTimeoutMs) != 0) return QMB_DIAG("ls_fd sock_set_sndtimeo fail.\n"), false;
  if (nm.set_nonblocking(h->log_fd) != 0) return QMB_DIAG("log_fd sock set_non_blocking fail.\n"), false;
  if (nm.set_sndtimeo(h->log_fd, kSndTimeoutMs) != 0) return QMB_DIAG("log_fd sock_set_sndtimeo fail.\n"), false;
  return true;
}

qmb_event *find_event_locked(qmb_handler *h, uint32_t mid, qmb_callback callback) {
  for (struct list_head *link = h->events.next; link != &h->events; link = link->next) {
    qmb_event *e = entry_of<qmb_event>(link);
    if (!e->detach_pending && e->mid == mid && e->callback == callback) return e;
  }
  return nullptr;
}

void unlink_event_locked(qmb_handler *h, qmb_event *e) {
  QMB_DIAG("detach msg[%u] handler[%p]\n", e->mid, reinterpret_cast<void *>(e->callback));
  list_del(&e->link);
  free(e);
  h->event_count--;
}

// Whether the calling thread is inside this handler's dispatch, i.e. every
// busy entry is busy because of a callback further up our own stack.
bool dispatching_here(const qmb_handler *h) {
  return h->dispatch_depth > 0 && pthread_equal(h->dispatch_thread, pthread_self());
}

// The argument checks of attach and detach, reported as `function`.
int check_event_args(const char *function, const qmb_handler *h, uint32_t mid, qmb_callback callback) {
  if (h == nullptr || callback == nullptr) {
    qmb_diag(function, __LINE__, "params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  if (is_created(h) && mid <= QMB_MID_RESERVED_MAX) {
    qmb_diag(function, __LINE__, "mid %d is reserved.\n", static_cast<int>(mid));
    return QMB_ERR_RESERVED;
  }
  return 0;
}

}  // namespace

extern "C" bool qmb_handles_mid_locked(qmb_handler *h, uint32_t mid) {
  for (struct list_head *link = h->events.next; link != &h->events; link = link->next) {
    const qmb_event *e = entry_of<qmb_event>(link);
    if (!e->detach_pending && e->mid == mid) return true;
  }
  return false;
}

extern "C" qmb_handler *qmb_create_handler(uint32_t id) {
  auto *h = static_cast<qmb_handler *>(calloc(1, sizeof(qmb_handler)));
  if (h == nullptr) {
    QMB_DIAG("qmb_handler malloc fail.\n");
    return nullptr;
  }
  h->fd = h->ls_fd = h->log_fd = -1;
  INIT_LIST_HEAD(&h->events);
  INIT_LIST_HEAD(&h->neighbors);

  bool ok = true;
  if (g_network_module.init_mutex(&h->mutex) != 0) {
    QMB_DIAG("qmb init mutex fail.\n");
    ok = false;
  } else if (g_network_module.init_mutex(&h->log_mutex) != 0) {
    QMB_DIAG("qmb init log_mutex fail.\n");
    ok = false;
  }
  // Before the sockets exist, so the reserved ids are accepted and set
  // their group bits (the mask becomes 0x7); nothing is advertised yet.
  ok = ok && qmb_attach_event(h, QMB_MID_PROBE, qmb_probe_cb) == 0 &&
       qmb_attach_event(h, QMB_MID_ADVERTISE, qmb_advertise_cb) == 0 &&
       qmb_attach_event(h, QMB_MID_GOODBYE, qmb_delete_neighbor) == 0;
  ok = ok && open_socket(&h->fd, "sock_create_netlink fail.\n") &&
       open_socket(&h->ls_fd, "create local send sock fail.\n") &&
       open_socket(&h->log_fd, "create log send sock fail.\n");
  h->id = id;
  ok = ok && configure(h) && g_network_module.bind(h->fd, h->id, h->groups) == 0;
  if (!ok) {
    destroy(h, false);
    return nullptr;
  }
  qmb_advertise(h);
  qmb_send_reserved(h, QMB_MID_PROBE, nullptr, 0);
  return h;
}

extern "C" void qmb_destroy_handler(qmb_handler *h) {
  if (h != nullptr) destroy(h, true);
}

extern "C" int qmb_attach_event(qmb_handler *h, uint32_t mid, qmb_callback callback) {
  if (int bad = check_event_args(__func__, h, mid, callback); bad != 0) return bad;
  {
    LockGuard lock(h->mutex);
    if (find_event_locked(h, mid, callback) != nullptr) {
      QMB_DIAG("callback for mid(%d) exists.\n", static_cast<int>(mid));
      return QMB_ERR_EXISTS;
    }
    auto *e = static_cast<qmb_event *>(calloc(1, sizeof(qmb_event)));
    if (e == nullptr) {
      QMB_DIAG("msg handlers is full.\n");
      return QMB_ERR_NOMEM;
    }
    e->mid = mid;
    e->callback = callback;
    list_add(&e->link, &h->events);
    h->event_count++;
    if (mid >= 1 && mid <= QMB_MID_RESERVED_MAX) h->groups |= 1u << (mid - 1);
  }
  if (is_created(h)) qmb_advertise(h);
  return 0;
}

extern "C" int qmb_detach_event(qmb_handler *h, uint32_t mid, qmb_callback callback) {
  if (int bad = check_event_args(__func__, h, mid, callback); bad != 0) return bad;
  {
    LockGuard lock(h->mutex);
    for (;;) {
      // Looked up again after every wait: the entry may have gone meanwhile.
      qmb_event *e = find_event_locked(h, mid, callback);
      if (e == nullptr) {
        QMB_DIAG("handler->id[%u] msg[%u] handler[%p] not found!\n", h->id, mid, reinterpret_cast<void *>(callback));
        break;
      }
      if (e->busy == 0) {
        unlink_event_locked(h, e);
        break;
      }
      if (dispatching_here(h)) {
        // Our own callback (or one further up our stack) is running it:
        // waiting would never end. Hide it now and let dispatch free it
        // when the last running call returns.
        e->detach_pending = 1;
        break;
      }
      lock.unlock();
      struct timespec pause = {0, kDetachPollNs};
      nanosleep(&pause, nullptr);
      lock.relock();
    }
  }
  if (is_created(h)) qmb_advertise(h);
  return 0;
}

namespace {

// What a failed receive tells: a full queue makes the kernel drop
// datagrams, group ones included, and say so once with ENOBUFS. An
// advertisement or a probe may have been among them, and neither is ever
// sent again by itself: advertise and probe anew, so that both sides of a
// lost one meet. Not before the queue is empty, or the answers would find
// it full too.
void note_receive_failure(qmb_handler *h, int err) {
  if (err == ENOBUFS) {
    h->rediscover = 1;
  } else if (h->rediscover != 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    h->rediscover = 0;
    qmb_advertise(h);
    qmb_send_reserved(h, QMB_MID_PROBE, nullptr, 0);
  }
}

// The checks of one received message of len bytes: 0, or the code after its
// diagnostic.
int check_received(qmb_msg *msg, int len) {
  if (len < 0 || static_cast<unsigned>(len) > QMB_MAX_MSG_LEN) {
    qmb_diag("qmb_receive", __LINE__, "receive message len beyond maxlen.\n");
    return QMB_ERR_LENGTH;
  }
  int rc = qmb_msg_sanity_check(msg, len);
  if (rc != 0) qmb_diag("qmb_receive", __LINE__, "msg sanity check fail.\n");
  return rc;
}

// Calls every entry attached for the checked message msg, newest first,
// with the sender's credentials in place (cred null: none); puts the
// credentials of an outer dispatch back when it returns.
void dispatch(qmb_handler *h, const qmb_msg *msg, uint32_t sender, const qmb_sender_cred *cred) {
  const int outer_cred_valid = h->sender_cred_valid;
  const qmb_sender_cred outer_cred = h->sender_cred;
  h->sender_cred_valid = cred != nullptr;
  if (cred != nullptr) h->sender_cred = *cred;

  // Copied out: a callback may reuse the receive buffer.
  const uint32_t mid = msg->mid;
  const int payload_len = msg->msg_len;
  const void *payload = reinterpret_cast<const uint8_t *>(msg) + QMB_HDR_LEN;

  LockGuard lock(h->mutex);
  pthread_t outer_thread = h->dispatch_thread;
  h->dispatch_thread = pthread_self();
  h->dispatch_depth++;
  struct list_head *link = h->events.next;
  while (link != &h->events) {
    qmb_event *e = entry_of<qmb_event>(link);
    if (e->mid != mid || e->detach_pending) {
      link = link->next;
      continue;
    }
    // The busy count keeps the entry (and so our place in the list) alive
    // while the callback runs without the mutex.
    e->busy++;
    lock.unlock();
    e->callback(h, payload, payload_len, sender);
    lock.relock();
    e->busy--;
    link = link->next;
    if (e->busy == 0 && e->detach_pending) unlink_event_locked(h, e);
  }
  h->dispatch_depth--;
  if (h->dispatch_depth > 0) h->dispatch_thread = outer_thread;
  lock.unlock();
  h->sender_cred_valid = outer_cred_valid;
  h->sender_cred = outer_cred;
}

// The buffers of qmb_receive_batch, made on its first call.
constexpr unsigned kBatchSlots = 16;
struct qmb_batch_buffers {
  network_slot slots[kBatchSlots];
  qmb_msg_buffer buffers[kBatchSlots];
};

}  // namespace

extern "C" int qmb_receive(qmb_handler *h) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  // A callback may receive too (to wait for an answer, say). That nested
  // call reads into a buffer of its own, so the payload the outer dispatch
  // still hands to later callbacks stays as it came, and it puts the outer
  // sender's credentials back when it returns. Only the receiving thread
  // writes the dispatch depth, so it reads it without the mutex.
  const bool nested = dispatching_here(h);
  qmb_msg_buffer own;  // left untouched unless nested
  qmb_msg_buffer *buf = nested ? &own : &h->recv_buf;
  int len = 0;
  uint32_t sender = 0;
  qmb_msg *msg = reinterpret_cast<qmb_msg *>(buf->data);
  // The handler's own buffer is zero past what its last datagram filled, so
  // the transport need not clear all of it again; a replaced transport, or
  // a nested call's fresh buffer, gets the described receive. The tracked
  // receive also hands the credentials straight back, not through the
  // thread's record that network_take_sender_cred reads.
  const bool tracked = g_network_module.receive == network_receive && !nested;
  network_cred cred{};
  const int received =
      tracked ? network_receive_tracked(h->fd, msg, QMB_MAX_MSG_LEN, &len, &sender, &h->recv_dirty, &cred)
              : g_network_module.receive(h->fd, msg, QMB_MAX_MSG_LEN, &len, &sender);
  if (received != 0) {
    note_receive_failure(h, errno);
    return QMB_ERR_NOMSG;
  }
  if (!tracked) cred.valid = network_take_sender_cred(&cred.cred) == 0;
  if (int rc = check_received(msg, len); rc != 0) return rc;
  dispatch(h, msg, sender, cred.valid ? &cred.cred : nullptr);
  return 0;
}

extern "C" int qmb_receive_batch(qmb_handler *h, int max) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  if (max <= 0) return QMB_ERR_INVALID;
  // One datagram at a time where the batch cannot serve: a replaced
  // transport, a call from inside a callback, no memory for the buffers.
  if (h->batch == nullptr && g_network_module.receive == network_receive && !dispatching_here(h)) {
    auto *batch = static_cast<qmb_batch_buffers *>(calloc(1, sizeof(qmb_batch_buffers)));
    for (unsigned i = 0; batch != nullptr && i < kBatchSlots; ++i) {
      batch->slots[i].frame = batch->buffers[i].nlhdr;
      batch->slots[i].room = sizeof(qmb_msg_buffer);
    }
    h->batch = batch;
  }
  if (h->batch == nullptr || g_network_module.receive != network_receive || dispatching_here(h)) {
    int taken = 0;
    while (taken < max && qmb_receive(h) != QMB_ERR_NOMSG) ++taken;
    return taken > 0 ? taken : QMB_ERR_NOMSG;
  }
  auto *batch = static_cast<qmb_batch_buffers *>(h->batch);
  const unsigned want = static_cast<unsigned>(max) < kBatchSlots ? static_cast<unsigned>(max) : kBatchSlots;
  const int got = network_receive_many(h->fd, batch->slots, want);
  if (got <= 0) {
    note_receive_failure(h, errno);
    return QMB_ERR_NOMSG;
  }
  for (int i = 0; i < got; ++i) {
    network_slot &slot = batch->slots[i];
    auto *msg = reinterpret_cast<qmb_msg *>(batch->buffers[i].data);
    if (slot.result != 0 || check_received(msg, slot.len) != 0) continue;
    dispatch(h, msg, slot.sender, slot.cred.valid ? &slot.cred.cred : nullptr);
  }
  // Fewer than asked for: the queue is empty now.
  if (static_cast<unsigned>(got) < want) note_receive_failure(h, EAGAIN);
  return got;
}

extern "C" int qmb_get_sender_cred(qmb_handler *h, uint32_t *uid, int32_t *pid) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  if (!h->sender_cred_valid) return QMB_ERR_FAIL;
  if (uid != nullptr) *uid = h->sender_cred.uid;
  if (pid != nullptr) *pid = h->sender_cred.pid;
  return 0;
}

extern "C" int qmb_get_uid(qmb_handler *h) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  return static_cast<int>(h->id);
}

extern "C" int qmb_get_sockfd(qmb_handler *h) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  return h->fd;
}

extern "C" int qmb_get_log_sockfd(qmb_handler *h) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  return h->log_fd;
}

// Peers and sending: the reserved messages, the neighbour list and the send
// operations. Lock order: log_mutex, then mutex.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qmb/qmb_internal.h"

namespace {

using qmb::entry_of;
using qmb::LockGuard;

constexpr uint32_t kMaxWireMid = 0xFFFF;  // the header's mid field is 16 bits

qmb_msg *msg_in(qmb_msg_buffer *buf) { return reinterpret_cast<qmb_msg *>(buf->data); }

// Clears what the next message will occupy, so the pack builds it afresh
// and the reserved bytes go out as zero.
void clear_for(qmb_msg_buffer *buf, unsigned mlen) { memset(buf->data, 0, QMB_MSG_LEN(mlen)); }

// Packs into buf and sends to one port, without groups. Caller holds the
// buffer's lock.
int pack_and_send(qmb_handler *h, qmb_msg_buffer *buf, int sock, uint32_t mid, const void *payload, unsigned mlen,
                  uint32_t dst) {
  qmb_msg *msg = msg_in(buf);
  int rc = qmb_pack_msg(msg, h->id, static_cast<uint16_t>(mid), payload, mlen, dst);
  if (rc != 0) return rc;
  return g_network_module.send(sock, msg, QMB_MSG_LEN(msg->msg_len), dst, 0, h->id);
}

// A group message to port 0 and group mid. Caller holds mutex.
int send_reserved_locked(qmb_handler *h, uint32_t mid, const void *payload, unsigned len) {
  clear_for(&h->send_buf, len <= QMB_MAX_PAYLOAD ? len : 0);
  qmb_msg *msg = msg_in(&h->send_buf);
  int rc = qmb_pack_msg(msg, h->id, static_cast<uint16_t>(mid), payload, len, 0);
  if (rc != 0) return rc;
  uint32_t groups = mid - 1 < 32 ? 1u << (mid - 1) : 0;
  return g_network_module.send(h->fd, msg, QMB_MSG_LEN(msg->msg_len), 0, groups, h->id);
}

qmb_neighbor *find_neighbor_locked(qmb_handler *h, uint32_t id) {
  for (struct list_head *link = h->neighbors.next; link != &h->neighbors; link = link->next) {
    qmb_neighbor *n = entry_of<qmb_neighbor>(link);
    if (n->id == id) return n;
  }
  return nullptr;
}

void free_neighbor(qmb_neighbor *n) {
  list_del(&n->link);
  free(n->mids);
  free(n);
}

bool trusted_neighbor(const qmb_neighbor *n) { return qmb_uid_trusted(n->uid); }

unsigned neighbors_of_user_locked(qmb_handler *h, uint32_t uid) {
  unsigned n = 0;
  for (struct list_head *link = h->neighbors.next; link != &h->neighbors; link = link->next)
    n += entry_of<qmb_neighbor>(link)->uid == uid ? 1 : 0;
  return n;
}

unsigned neighbor_count_locked(qmb_handler *h) {
  unsigned n = 0;
  for (struct list_head *link = h->neighbors.next; link != &h->neighbors; link = link->next) ++n;
  return n;
}

// Makes room for a new neighbour of user uid, or says why there is none.
// Another user's process may register as many ports as it likes, so each
// untrusted user gets a few entries, and when the list is full the oldest
// untrusted entry goes: the device's own processes always find room.
bool admit_neighbor_locked(qmb_handler *h, uint32_t port, uint32_t uid) {
  constexpr const char *kReporter = "qmb_advertise_cb";
  if (!qmb_uid_trusted(uid) && neighbors_of_user_locked(h, uid) >= kMaxNeighborsPerUser) {
    qmb_diag(kReporter, __LINE__, "neighbor %u of uid %u refused: %u neighbors of that user already.\n", port, uid,
             kMaxNeighborsPerUser);
    return false;
  }
  if (neighbor_count_locked(h) < kMaxNeighbors) return true;
  // Newest first: the oldest entry is the last.
  for (struct list_head *link = h->neighbors.prev; link != &h->neighbors; link = link->prev) {
    qmb_neighbor *old = entry_of<qmb_neighbor>(link);
    if (trusted_neighbor(old)) continue;
    qmb_diag(kReporter, __LINE__, "neighbor %u of uid %u dropped for neighbor %u: %u neighbors.\n", old->id, old->uid,
             port, kMaxNeighbors);
    free_neighbor(old);
    return true;
  }
  qmb_diag(kReporter, __LINE__, "neighbor %u of uid %u refused: %u neighbors.\n", port, uid, kMaxNeighbors);
  return false;
}

bool any_neighbor_handles_locked(qmb_handler *h, uint32_t mid) {
  for (struct list_head *link = h->neighbors.next; link != &h->neighbors; link = link->next)
    if (qmb_neighbor_find_mid(entry_of<qmb_neighbor>(link), mid)) return true;
  return false;
}

// The ids of the live event entries that pass keep(), in list order, in a
// malloc'd array; null with *count 0 when there are none. Under mutex.
template <typename Keep>
uint32_t *collect_mids_locked(qmb_handler *h, unsigned *count, bool *no_memory, Keep keep) {
  *count = 0;
  *no_memory = false;
  for (struct list_head *link = h->events.next; link != &h->events; link = link->next) {
    const qmb_event *e = entry_of<qmb_event>(link);
    if (!e->detach_pending && keep(e->mid)) ++*count;
  }
  if (*count == 0) return nullptr;
  auto *mids = static_cast<uint32_t *>(malloc(*count * sizeof(uint32_t)));
  if (mids == nullptr) {
    *no_memory = true;
    return nullptr;
  }
  unsigned i = 0;
  for (struct list_head *link = h->events.next; link != &h->events; link = link->next) {
    const qmb_event *e = entry_of<qmb_event>(link);
    if (!e->detach_pending && keep(e->mid)) mids[i++] = e->mid;
  }
  return mids;
}

// The argument checks every send operation shares, reported as `function`.
int check_send_args(const char *function, const qmb_handler *h, uint32_t mid, unsigned mlen) {
  if (h == nullptr || mid > kMaxWireMid) return QMB_ERR_INVALID;
  if (mlen > QMB_MAX_PAYLOAD) {
    qmb_diag(function, __LINE__, "mlen %d is longer than %d", static_cast<int>(mlen),
             static_cast<int>(QMB_MAX_PAYLOAD));
    return QMB_ERR_LENGTH;
  }
  return 0;
}

int report_send(const char *function, int rc, uint32_t mid, unsigned mlen) {
  if (rc != 0)
    qmb_diag(function, __LINE__, "msg mid(%d) mlen(%d) send failed\n", static_cast<int>(mid), static_cast<int>(mlen));
  return rc;
}

// Sends the ids of the live event entries that pass keep() as an
// advertisement: to the groups when to_port is 0, else to that port alone.
// The list is read and sent under one hold of mutex, so of two
// advertisements racing on two threads the peers always keep the newer list.
template <typename Keep>
int send_mid_list(qmb_handler *h, const char *function, uint32_t to_port, Keep keep) {
  unsigned count = 0;
  bool no_memory = false;
  int rc;
  {
    LockGuard lock(h->mutex);
    uint32_t *mids = collect_mids_locked(h, &count, &no_memory, keep);
    if (no_memory) {
      lock.unlock();
      qmb_diag(function, __LINE__, "%s():Send failed, no memory.\n", function);
      return QMB_ERR_NOMEM;
    }
    if (count == 0) return 0;
    const unsigned bytes = count * sizeof(uint32_t);
    if (to_port == 0) {
      rc = send_reserved_locked(h, QMB_MID_ADVERTISE, mids, bytes);
    } else {
      clear_for(&h->send_buf, bytes <= QMB_MAX_PAYLOAD ? bytes : 0);
      rc = pack_and_send(h, &h->send_buf, h->fd, QMB_MID_ADVERTISE, mids, bytes, to_port);
    }
    free(mids);
  }
  return report_send(function, rc, QMB_MID_ADVERTISE, count * sizeof(uint32_t));
}

}  // namespace

extern "C" bool qmb_uid_trusted(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(geteuid()); }

extern "C" qmb_peer_trust qmb_neighbor_trust(qmb_handler *h, uint32_t id, uint32_t mid) {
  LockGuard lock(h->mutex);
  qmb_neighbor *n = find_neighbor_locked(h, id);
  if (n == nullptr || !qmb_neighbor_find_mid(n, mid)) return QMB_PEER_ABSENT;
  return trusted_neighbor(n) ? QMB_PEER_TRUSTED : QMB_PEER_UNTRUSTED;
}

extern "C" void qmb_free_neighbors(qmb_handler *h) {
  while (!list_empty(&h->neighbors)) free_neighbor(entry_of<qmb_neighbor>(h->neighbors.next));
}

extern "C" int qmb_send_reserved(qmb_handler *h, uint32_t mid, const void *payload, unsigned len) {
  if (h == nullptr) return QMB_ERR_INVALID;
  int rc;
  {
    LockGuard lock(h->mutex);
    rc = send_reserved_locked(h, mid, payload, len);
  }
  return report_send(__func__, rc, mid, len);
}

extern "C" int qmb_advertise(qmb_handler *h) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.\n");
    return QMB_ERR_INVALID;
  }
  return send_mid_list(h, __func__, 0, [](uint32_t) { return true; });
}

extern "C" int qmb_advertise_cb(qmb_handler *h, const void *payload, int len, uint32_t sender) {
  if (h == nullptr || payload == nullptr || len <= 3) {
    QMB_DIAG("params sanity check failed.");
    return QMB_ERR_INVALID;
  }
  unsigned n = static_cast<unsigned>(len) / 4;  // trailing bytes are ignored
  const uint8_t *bytes = static_cast<const uint8_t *>(payload);
  for (unsigned i = 0; i < n; ++i) {
    uint32_t mid;
    memcpy(&mid, bytes + 4 * i, sizeof(mid));
    if (mid == 0) {
      QMB_DIAG("qmb_advertise_cb():Add neighbor failed, invalid format.\n");
      return QMB_ERR_FORMAT;
    }
  }
  auto *mids = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
  if (mids == nullptr) return QMB_ERR_NOMEM;
  memcpy(mids, bytes, n * sizeof(uint32_t));

  // Inside a dispatch the kernel's credentials of the advertisement's sender.
  const uint32_t uid = h->sender_cred_valid ? h->sender_cred.uid : QMB_UID_UNKNOWN;
  LockGuard lock(h->mutex);
  qmb_neighbor *nb = find_neighbor_locked(h, sender);
  if (nb == nullptr) {
    if (!admit_neighbor_locked(h, sender, uid)) {
      free(mids);
      return QMB_ERR_FAIL;
    }
    nb = static_cast<qmb_neighbor *>(calloc(1, sizeof(qmb_neighbor)));
    if (nb == nullptr) {
      free(mids);
      return QMB_ERR_NOMEM;
    }
    nb->id = sender;
    nb->uid = uid;
    list_add(&nb->link, &h->neighbors);
  }
  free(nb->mids);
  nb->mids = mids;
  nb->count = n;
  return 0;
}

extern "C" int qmb_probe_cb(qmb_handler *h, const void *, int, uint32_t sender) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed.");
    return QMB_ERR_INVALID;
  }
  return send_mid_list(h, __func__, sender, [](uint32_t mid) {
    return mid > QMB_MID_RESERVED_MAX && mid <= QMB_MID_GLOBAL_MAX;
  });
}

extern "C" int qmb_delete_neighbor(qmb_handler *h, const void *, int, uint32_t sender) {
  if (h == nullptr) {
    QMB_DIAG("params sanity check failed\n");
    return QMB_ERR_INVALID;
  }
  LockGuard lock(h->mutex);
  qmb_neighbor *nb = find_neighbor_locked(h, sender);
  if (nb == nullptr) return QMB_ERR_FAIL;
  free_neighbor(nb);
  return 0;
}

extern "C" int qmb_neighbor_find_mid(struct qmb_neighbor *n, uint32_t mid) {
  if (n == nullptr || mid == 0) {
    QMB_DIAG("qmb_neighbor_find_mid: params sanity check failed\n");
    return 0;
  }
  for (unsigned i = 0; i < n->count; ++i)
    if (n->mids[i] == mid) return 1;
  return 0;
}

extern "C" int qmb_sendto(qmb_handler *h, int sock, uint32_t mid, const void *payload, unsigned mlen,
                          uint32_t dst) {
  if (int bad = check_send_args(__func__, h, mid, mlen); bad != 0) return bad;
  int rc;
  {
    LockGuard lock(h->mutex);
    clear_for(&h->send_buf, mlen);
    rc = pack_and_send(h, &h->send_buf, sock, mid, payload, mlen, dst);
  }
  return report_send(__func__, rc, mid, mlen);
}

extern "C" int qmb_log_sendto(qmb_handler *h, int sock, uint32_t mid, const void *payload, unsigned mlen,
                              uint32_t dst) {
  if (int bad = check_send_args(__func__, h, mid, mlen); bad != 0) return bad;
  int rc;
  {
    LockGuard log_lock(h->log_mutex);
    clear_for(&h->log_buf, mlen);
    if (mid <= QMB_MID_GLOBAL_MAX) {
      LockGuard lock(h->mutex);
      if (!any_neighbor_handles_locked(h, mid)) return 0;
    }
    rc = pack_and_send(h, &h->log_buf, sock, mid, payload, mlen, dst);
  }
  return report_send(__func__, rc, mid, mlen);
}

extern "C" int qmb_send_each(qmb_handler *h, uint32_t mid, const void *payload, unsigned mlen,
                             const qmb_send_hooks *hooks) {
  if (int bad = check_send_args("qmb_send", h, mid, mlen); bad != 0) return bad;
  bool local;
  {
    LockGuard lock(h->mutex);
    local = qmb_handles_mid_locked(h, mid);
  }
  // Every destination is tried; the first failure is what we return, so one
  // destination that fails never cuts the others off.
  int first_rc = 0;
  if (local && qmb_sendto(h, h->ls_fd, mid, payload, mlen, h->id) != 0) {
    qmb_diag("qmb_send", __LINE__, "send local failed.\n");
    first_rc = QMB_ERR_FAIL;
  }
  if (mid > QMB_MID_GLOBAL_MAX) return first_rc;

  int peer_rc = 0;
  {
    LockGuard lock(h->mutex);
    clear_for(&h->send_buf, mlen);
    struct list_head *link = h->neighbors.next;
    while (link != &h->neighbors) {
      qmb_neighbor *n = entry_of<qmb_neighbor>(link);
      link = link->next;
      if (!qmb_neighbor_find_mid(n, mid)) continue;
      if (hooks != nullptr && hooks->want != nullptr && !hooks->want(hooks->ctx, n->id, n->uid)) continue;
      // The first pack builds the message, the others re-address it.
      int rc = pack_and_send(h, &h->send_buf, h->fd, mid, payload, mlen, n->id);
      const int err = rc == 0 ? 0 : errno;
      if (hooks != nullptr && hooks->result != nullptr) hooks->result(hooks->ctx, n->id, rc, err);
      if (rc == 0) continue;
      // A port that no longer exists belongs to a peer that ended without
      // a goodbye; it comes back with its next advertisement.
      if (err == ECONNREFUSED) free_neighbor(n);
      if (peer_rc == 0) peer_rc = rc;
    }
  }
  report_send("qmb_send", peer_rc, mid, mlen);
  return first_rc != 0 ? first_rc : peer_rc;
}

extern "C" int qmb_send(qmb_handler *h, uint32_t mid, const void *payload, unsigned mlen) {
  return qmb_send_each(h, mid, payload, mlen, nullptr);
}

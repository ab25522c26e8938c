// Internals of libqmb shared by its sources, its tests, fuzzer and tools.
// Never installed.
#ifndef QMB_QMB_INTERNAL_H
#define QMB_QMB_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include "qmb/qmb.h"

// The bus's own diagnostics: "[function()]:[line]: " and the text, on
// standard output (not through msg_debug).
#define QMB_DIAG(...) qmb_diag(__func__, __LINE__, __VA_ARGS__)
// "step: system error string\n" for the current errno; errno is kept.
#define QMB_DIAG_ERRNO(step) qmb_diag_errno(__func__, __LINE__, step)

extern "C" {

void qmb_diag(const char *function, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void qmb_diag_errno(const char *function, int line, const char *step);

// ---- Message format ----

// CRC-32/BZIP2 (poly 0x04C11DB7, init and final XOR 0xFFFFFFFF, MSB first).
uint32_t qmb_msg_crc32(const void *bytes, unsigned n);
// The same, one byte at a time through the one 256-entry table: the
// reference the tests compare qmb_msg_crc32 with.
uint32_t qmb_msg_crc32_ref(const void *bytes, unsigned n);
// Fills an 8216-byte buffer with a sealed message. When the buffer already
// holds this message (magic, version, mid, msg_len, src) only dst is
// rewritten and the message re-sealed. -2 for len above 8192.
int qmb_pack_msg(qmb_msg *msg, uint32_t src, uint16_t mid, const void *payload, unsigned len, uint32_t dst);

// ---- Transport ----

// The credentials the kernel attached to one datagram, if it did.
struct network_cred {
  bool valid;
  qmb_sender_cred cred;
};

// network_receive for a buffer whose bytes from *dirty on are known to be 0:
// it clears only what earlier datagrams left past this one, so the buffer
// ends as network_receive leaves it, and updates *dirty. The sender's
// credentials go to *cred, not to network_take_sender_cred. With a null
// dirty it clears the whole area, as network_receive does.
int network_receive_tracked(int sock, void *buf, int maxlen, int *len_out, uint32_t *sender_out, uint32_t *dirty,
                            network_cred *cred);

// One buffer of network_receive_many and what came into it.
struct network_slot {
  uint8_t *frame;      // 16 bytes of header room, then the message buffer
  size_t room;         // bytes from frame on
  uint32_t dirty;      // frame is 0 from here on (kept by the transport)
  int result;          // 0, or -1 with the datagram's report written
  int len;             // the message length its netlink header claims
  uint32_t sender;     // the sending port
  network_cred cred;
};

// Takes every datagram waiting on sock, up to count (at most 64), with one
// system call, each into its slot as network_receive_tracked would; the
// number taken, or -1 with errno (EAGAIN: nothing was waiting).
int network_receive_many(int sock, network_slot *slots, unsigned count);

// Moves the credentials of the last datagram network_receive took on this
// thread into *out and forgets them; 0 when there were some, -1 otherwise.
int network_take_sender_cred(qmb_sender_cred *out);

// ---- Handler internals ----

// Event entry: one attached (mid, callback). Under the handler's mutex.
struct qmb_event {
  struct list_head link;
  uint32_t mid;
  int busy;              // dispatches currently running this entry
  int detach_pending;    // detached by its own callback: freed when busy drops to 0
  qmb_callback callback;
};

// Neighbour entry: one known peer and the ids it advertised. Under mutex.
struct qmb_neighbor {
  struct list_head link;
  uint32_t id;      // the peer's netlink port = its handler id
  uint32_t *mids;   // malloc'd
  unsigned count;
  uint32_t uid;     // user that sent its first advertisement (kernel's word); QMB_UID_UNKNOWN without one
};

// The uid of a neighbour whose advertisement came without credentials.
constexpr uint32_t QMB_UID_UNKNOWN = 0xFFFFFFFFu;
// Neighbours of one user that is neither root nor ours, and of all users:
// the list of every handler is open to any local process, so it is bounded.
constexpr unsigned kMaxNeighborsPerUser = 32;
constexpr unsigned kMaxNeighbors = 512;

int qmb_advertise(qmb_handler *h);
int qmb_send_reserved(qmb_handler *h, uint32_t mid, const void *payload, unsigned len);
int qmb_advertise_cb(qmb_handler *h, const void *payload, int len, uint32_t sender);
int qmb_delete_neighbor(qmb_handler *h, const void *payload, int len, uint32_t sender);
int qmb_probe_cb(qmb_handler *h, const void *payload, int len, uint32_t sender);
int qmb_neighbor_find_mid(struct qmb_neighbor *n, uint32_t mid);
// Whether uid is root or this process's own user: a sender trusted with what
// the device's own processes send each other.
bool qmb_uid_trusted(uint32_t uid);
// What the handler knows of neighbour id for mid: not known as handling it,
// advertised by a user that is neither root nor ours, or by one that is.
// Takes mutex.
enum qmb_peer_trust { QMB_PEER_ABSENT, QMB_PEER_UNTRUSTED, QMB_PEER_TRUSTED };
qmb_peer_trust qmb_neighbor_trust(qmb_handler *h, uint32_t id, uint32_t mid);
// Whether any live (not pending-detach) event entry has mid. Under mutex.
bool qmb_handles_mid_locked(qmb_handler *h, uint32_t mid);
// Frees every neighbour entry. Under mutex or on a dying handler.
void qmb_free_neighbors(qmb_handler *h);

// ---- Delivery to the monitor ----

// A state report: to every peer that handles it (dst 0) or to dst, never to
// an untrusted 5000, retried while refused; 0 when nothing was lost.
int msg_deliver_state_report(qmb_handler *h, const void *payload, unsigned len, uint32_t dst);
// A log record to 5000 while a trusted 5000 advertises it; always 0.
int msg_deliver_log_record(qmb_handler *h, const void *record, unsigned len);

}  // extern "C"

namespace qmb {

// Holds a bus lock for a scope, through the transport table.
class LockGuard {
 public:
  explicit LockGuard(qmb_lock lock) : lock_(lock) { g_network_module.lock(lock_); }
  ~LockGuard() { unlock(); }
  void unlock() {
    if (held_) g_network_module.unlock(lock_);
    held_ = false;
  }
  void relock() {
    if (!held_) g_network_module.lock(lock_);
    held_ = true;
  }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  qmb_lock lock_;
  bool held_ = true;
};

template <typename T>
T *entry_of(struct list_head *link) {
  return reinterpret_cast<T *>(link);  // the link is each entry's first member
}

}  // namespace qmb

#endif  // QMB_QMB_INTERNAL_H

/* Device bus: message format, netlink transport and the handler API (C API).
 *
 * A message is a 20-byte header, the payload and a CRC-32 (little-endian,
 * unaligned) over the whole; it travels as one netlink datagram behind a
 * 16-byte netlink header. Every message buffer of the bus is preceded by 16
 * bytes of room for that header. */
#ifndef QMB_QMB_H
#define QMB_QMB_H

#include <pthread.h>
#include <stdint.h>

/* The handler's lists are libutils' lists. A host that has libutils (the
 * device, or a desk with the platform stand-ins) gets them from its header;
 * one built against this library's headers alone gets the list link, the
 * only part of libutils this header needs, with the same layout. */
#if defined(__has_include)
#if __has_include("libutils.h")
#define QMB_LIBUTILS_FOUND 1
#endif
#else
#define QMB_LIBUTILS_FOUND 1
#endif
#if defined(QMB_LIBUTILS_FOUND)
#include "libutils.h"
#elif !defined(LIBUTILS_H)
struct list_head {
  struct list_head *next;
  struct list_head *prev;
};
#endif
#undef QMB_LIBUTILS_FOUND

#ifndef QMB_API
#define QMB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Message format ---- */

#define QMB_MAGIC 0x20180921u
#define QMB_VERSION 1u
#define QMB_HDR_LEN 20u
#define QMB_CRC_LEN 4u
#define QMB_MAX_PAYLOAD 8192u
/* Whole message of n payload bytes: header, payload, crc. */
#define QMB_MSG_LEN(n) ((unsigned)(n) + QMB_HDR_LEN + QMB_CRC_LEN)
#define QMB_MAX_MSG_LEN QMB_MSG_LEN(QMB_MAX_PAYLOAD) /* 8216 */
/* Room for the netlink header in front of every message buffer. */
#define QMB_NLHDR_ROOM 16u

/* Message ids. 1-32 are the bus's own and also its netlink groups. */
#define QMB_MID_ADVERTISE 1u
#define QMB_MID_GOODBYE 2u
#define QMB_MID_PROBE 3u
#define QMB_MID_RESERVED_MAX 32u
#define QMB_MID_BOX_REFUSED_MIN 12289u /* 12289-20480: refused by the message box */
#define QMB_MID_GLOBAL_MAX 20480u      /* above: handler-local ids */

/* Result codes shared by every bus operation; 0 is success. */
enum {
  QMB_ERR_FAIL = -1,
  QMB_ERR_INVALID = -2,
  QMB_ERR_EXISTS = -3,
  QMB_ERR_NOMEM = -4,
  QMB_ERR_NOMSG = -6,
  QMB_ERR_LENGTH = -7,
  QMB_ERR_FORMAT = -8,
  QMB_ERR_CRC = -9,
  QMB_ERR_RESERVED = -12,
};

/* The message header; the payload follows it and the crc follows the
 * payload. All fields little-endian (the device's native order). */
typedef struct qmb_msg {
  uint32_t magic;    /* QMB_MAGIC */
  uint16_t version;  /* QMB_VERSION */
  uint16_t reserved; /* sent as zero, covered by the crc, ignored on receipt */
  uint32_t src;      /* id of the sending handler */
  uint32_t dst;      /* id of the addressed handler; 0 in group messages */
  uint16_t mid;      /* message id */
  uint16_t msg_len;  /* payload bytes, 0..8192 */
} qmb_msg;

/* Writes magic, version, src, dst, mid and msg_len; leaves reserved, payload
 * and crc alone. -2 for a null msg. */
QMB_API int qmb_msg_build_header(qmb_msg *msg, uint32_t src, uint32_t dst, uint16_t mid, uint16_t msg_len);
/* Seals the message: CRC-32/BZIP2 over msg_len + 24 bytes, crc field as zero. */
QMB_API int qmb_msg_set_crc(qmb_msg *msg);
/* Checks a received message of len bytes: magic, version, length, crc, in
 * this order. Leaves the bytes as received. 0, -2, -7, -8 or -9. */
QMB_API int qmb_msg_sanity_check(qmb_msg *msg, int len);

/* ---- Netlink transport ---- */

/* A lock handle: a heap-allocated default mutex, or null for none. */
typedef pthread_mutex_t *qmb_lock;

/* Every socket and lock operation of the handler code goes through this
 * table, so a test can replace one slot. The order of the slots is fixed. */
typedef struct network_module {
  int (*init)(void);
  int (*set_nonblocking)(int sock);
  int (*set_rcvbuf)(int sock, int bytes);
  int (*set_sndtimeo)(int sock, int milliseconds);
  int (*bind)(int sock, uint32_t port, uint32_t groups);
  int (*send)(int sock, qmb_msg *msg, unsigned len, uint32_t dst_port, uint32_t dst_groups, uint32_t src_id);
  int (*receive)(int sock, void *buf, int maxlen, int *len_out, uint32_t *sender_out);
  int (*release)(int sock);
  int (*init_mutex)(qmb_lock *h);
  int (*destroy_mutex)(qmb_lock *h);
  int (*lock)(qmb_lock h);
  int (*unlock)(qmb_lock h);
} network_module;

QMB_API extern network_module g_network_module;

/* Opens a netlink datagram socket of the bus protocol (close-on-exec, with
 * sender credentials passed on receipt). -1 on failure. */
QMB_API int network_init(void);
QMB_API int network_set_nonblocking(int sock);
QMB_API int network_set_rcvbuf(int sock, int bytes);
QMB_API int network_set_sndtimeo(int sock, int milliseconds);
/* Binds to port id `port` and joins group g for every bit g - 1 of groups. */
QMB_API int network_bind(int sock, uint32_t port, uint32_t groups);
/* Sends the len-byte message msg (16 bytes of room before it) as one
 * datagram of NLMSG_SPACE(len) bytes. nlmsg_len carries len, without the
 * netlink header. On failure errno tells the cause (ECONNREFUSED: no such
 * port). */
QMB_API int network_send(int sock, qmb_msg *msg, unsigned len, uint32_t dst_port, uint32_t dst_groups,
                         uint32_t src_id);
/* Receives one datagram into the 16 bytes before buf and maxlen bytes from
 * buf. *len_out gets the message length claimed by the netlink header (it may
 * exceed maxlen: the datagram was cut), *sender_out the sending port. -1 with
 * no report when nothing is waiting. */
QMB_API int network_receive(int sock, void *buf, int maxlen, int *len_out, uint32_t *sender_out);
QMB_API int network_release(int sock);
QMB_API int init_mutex(qmb_lock *h);
QMB_API int destroy_mutex(qmb_lock *h);
QMB_API int send_mutex_lock(qmb_lock h);
QMB_API int send_mutex_unlock(qmb_lock h);

/* ---- Handlers ---- */

typedef struct qmb_handler qmb_handler;

/* A message callback. Runs on the thread that called qmb_receive, without
 * the handler's mutex held, so it may send, attach and detach (detaching its
 * own entry takes effect when it returns). payload points into the handler's
 * receive buffer (for a qmb_receive called from a callback: into a buffer of
 * that call) and is valid only during the call. sender_port is the
 * netlink port that sent the datagram. The result is ignored. */
typedef int (*qmb_callback)(qmb_handler *h, const void *payload, int payload_len, uint32_t sender_port);

/* A message buffer with the netlink header room in front of it. */
typedef struct qmb_msg_buffer {
  uint8_t nlhdr[QMB_NLHDR_ROOM];
  uint8_t data[QMB_MAX_MSG_LEN];
} __attribute__((aligned(8))) qmb_msg_buffer;

/* Credentials of the process that sent the datagram being dispatched, as
 * the kernel supplied them. */
typedef struct qmb_sender_cred {
  int32_t pid;
  uint32_t uid;
  uint32_t gid;
} qmb_sender_cred;

/* One per participating process (or identity). The fields up to log_buf are
 * in the order of the bus's record; the ones after it are this library's.
 * Lock order: log_mutex, then mutex; mutex is never held while a callback
 * runs. */
struct qmb_handler {
  int fd;                    /* receiving socket, bound to id; also sends to peers */
  int ls_fd;                 /* local send socket (unbound): copies to ourselves */
  uint32_t id;               /* identity = port id of fd */
  uint32_t groups;           /* bit g - 1 for every reserved id g attached before binding */
  qmb_msg_buffer recv_buf;   /* receiving thread only */
  struct list_head events;   /* event entries, newest first (under mutex) */
  int event_count;           /* under mutex */
  struct list_head neighbors; /* known peers, newest first (under mutex) */
  qmb_lock mutex;            /* events, neighbours, send_buf */
  qmb_msg_buffer send_buf;   /* under mutex */
  int log_fd;                /* log send socket (unbound) */
  qmb_lock log_mutex;        /* log_buf */
  qmb_msg_buffer log_buf;    /* under log_mutex */
  /* Dispatch state, under mutex: the thread running qmb_receive's callbacks
   * and how deeply, so a callback that detaches its own entry is recognised. */
  pthread_t dispatch_thread;
  int dispatch_depth;
  /* Receiving thread only: the sender of the datagram being dispatched. */
  int sender_cred_valid;
  qmb_sender_cred sender_cred;
  /* Receiving thread only: the kernel dropped datagrams for fd (ENOBUFS);
   * once the queue is empty the handler advertises and probes again. */
  int rediscover;
  /* Receiving thread only: recv_buf is 0 from this offset of its header
   * room on, so a receive clears only what the last datagram left. */
  uint32_t recv_dirty;
  /* Receiving thread only: the buffers of qmb_receive_batch, made on its
   * first call, freed with the handler. */
  void *batch;
};

/* Creates a handler with identity id: three sockets, the reserved callbacks,
 * bound to port id; advertises and probes. Null on failure (also when
 * another live handler holds the identity). */
QMB_API qmb_handler *qmb_create_handler(uint32_t id);
/* Says goodbye to the peers and frees everything. No other thread may use h. */
QMB_API void qmb_destroy_handler(qmb_handler *h);
/* Attaches (mid, callback), newest first, and re-advertises. -2, -3, -4, or
 * -12 for a mid of 32 or less on a created handler. */
QMB_API int qmb_attach_event(qmb_handler *h, uint32_t mid, qmb_callback callback);
/* Detaches (mid, callback), waiting for a running call of it on another
 * thread; re-advertises. 0 also when not found. */
QMB_API int qmb_detach_event(qmb_handler *h, uint32_t mid, qmb_callback callback);
/* Receives and dispatches one message. -6 when nothing is waiting. One thread
 * at a time per handler; a callback may call it again (nested). */
QMB_API int qmb_receive(qmb_handler *h);
/* Receives every message waiting, up to max (16 at a time), with one system
 * call, and dispatches each in order as qmb_receive does; a message that
 * fails its checks is dropped with its diagnostic. The number of datagrams
 * taken, -6 when nothing was waiting, -2 for a null h or a max below 1. */
QMB_API int qmb_receive_batch(qmb_handler *h, int max);
QMB_API int qmb_get_uid(qmb_handler *h);
QMB_API int qmb_get_sockfd(qmb_handler *h);
QMB_API int qmb_get_log_sockfd(qmb_handler *h);
/* The kernel-supplied credentials of the sender of the message being
 * dispatched (the innermost one, when receives nest). Valid only inside a
 * callback, on its thread. Either output may be null. 0, -2 for a null h,
 * -1 outside a callback. */
QMB_API int qmb_get_sender_cred(qmb_handler *h, uint32_t *uid, int32_t *pid);

/* ---- Peers and sending ---- */

/* To every neighbour that handles mid, plus a local copy when h handles it
 * itself. Every neighbour is tried; returns the first failure. A neighbour
 * whose port is gone is dropped until it advertises again. */
QMB_API int qmb_send(qmb_handler *h, uint32_t mid, const void *payload, unsigned mlen);
/* Per-peer hooks of qmb_send_each. Both run with the handler's mutex held
 * and must not call the bus. */
typedef struct qmb_send_hooks {
  /* Whether to send to peer `port`, whose advertisement came from user uid
   * (0xFFFFFFFF: unknown). Null: every peer that handles the id. */
  int (*want)(void *ctx, uint32_t port, uint32_t uid);
  /* The outcome of the send to peer `port`: 0 or the failure code, and
   * errno's value after it (EAGAIN: its queue was full). May be null. */
  void (*result)(void *ctx, uint32_t port, int rc, int err);
  void *ctx;
} qmb_send_hooks;

/* qmb_send, telling the caller about each peer (not the local copy). */
QMB_API int qmb_send_each(qmb_handler *h, uint32_t mid, const void *payload, unsigned mlen,
                          const qmb_send_hooks *hooks);
/* To the one handler dst, from socket sock. */
QMB_API int qmb_sendto(qmb_handler *h, int sock, uint32_t mid, const void *payload, unsigned mlen, uint32_t dst);
/* Like qmb_sendto through the log buffer, and only while some neighbour
 * handles mid (or mid is handler-local); otherwise 0 without sending. */
QMB_API int qmb_log_sendto(qmb_handler *h, int sock, uint32_t mid, const void *payload, unsigned mlen,
                           uint32_t dst);

#ifdef __cplusplus
}
#endif

#endif /* QMB_QMB_H */

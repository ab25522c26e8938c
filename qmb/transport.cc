// Netlink transport: one message per datagram behind a 16-byte netlink
// header, and the bus's lock operations. Keeps no state of its own except the
// credentials of the last datagram received on each thread.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qmb/qmb_internal.h"

namespace {

// The device's kernel registers this protocol. A development machine has no
// such protocol; there the bus runs on NETLINK_USERSOCK, which routes
// unicasts and groups between user sockets the same way.
constexpr int kBusProtocol = 30;

// What network_receive took last on this thread, for
// network_take_sender_cred: the described receive has no place to return it.
thread_local network_cred t_received_cred;

size_t datagram_len(uint64_t msg_len) { return NLMSG_SPACE(msg_len); }

bool is_usersock(int sock) {
  int protocol = -1;
  socklen_t size = sizeof(protocol);
  return getsockopt(sock, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_USERSOCK;
}

void read_cred(struct msghdr *mh, network_cred *out) {
  out->valid = false;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c != nullptr; c = CMSG_NXTHDR(mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len < CMSG_LEN(sizeof(struct ucred)))
      continue;
    struct ucred uc;
    memcpy(&uc, CMSG_DATA(c), sizeof(uc));
    out->cred = {uc.pid, uc.uid, uc.gid};
    out->valid = true;
  }
}

// As if the area had been cleared before the datagram came: zero from its
// end to the end of what earlier ones left, and no further.
void clear_past(uint8_t *frame, size_t room, size_t got, uint32_t *dirty) {
  const size_t filled = got < room ? got : room;
  if (*dirty > filled) memset(frame + filled, 0, *dirty - filled);
  *dirty = static_cast<uint32_t>(filled);
}

// The checks of one received datagram of got bytes: a netlink source
// address, and a length that matches its header (nlmsg_len into *len_out).
// Each failure sets errno and is reported as `reporter`.
int check_datagram(const char *reporter, const uint8_t *frame, size_t got, socklen_t namelen, int *len_out) {
  if (namelen != sizeof(struct sockaddr_nl)) {
    errno = EPROTO;  // not from a netlink socket
    qmb_diag_errno(reporter, __LINE__, "recv");
    return -1;
  }
  uint32_t claimed;
  memcpy(&claimed, frame, sizeof(claimed));  // nlmsg_len
  *len_out = static_cast<int>(claimed);
  if (static_cast<uint64_t>(got) != datagram_len(claimed)) {
    errno = EBADMSG;
    qmb_diag_errno(reporter, __LINE__, "recv_len != NLMSG_SPACE(*recv_buflen)");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int network_take_sender_cred(qmb_sender_cred *out) {
  if (!t_received_cred.valid) return -1;
  *out = t_received_cred.cred;
  t_received_cred.valid = false;
  return 0;
}

extern "C" int network_init(void) {
  // Close-on-exec: a child started through the shell must not keep the
  // bus port alive after we are gone.
  int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, kBusProtocol);
  if (sock < 0 && errno == EPROTONOSUPPORT) sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (sock < 0) {
    QMB_DIAG_ERRNO("socket");
    return -1;
  }
  // The kernel then attaches the sender's pid/uid/gid to every datagram.
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    QMB_DIAG_ERRNO("setsockopt SO_PASSCRED");
    close(sock);
    return -1;
  }
  return sock;
}

extern "C" int network_set_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    QMB_DIAG_ERRNO("fcntl F_GETFL");
    return -1;
  }
  if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    QMB_DIAG_ERRNO("fcntl F_SETFL O_NONBLOCK");
    return -1;
  }
  return 0;
}

extern "C" int network_set_rcvbuf(int sock, int bytes) {
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    QMB_DIAG_ERRNO("setsockopt SO_RCVBUF");
    return -1;
  }
  return 0;
}

extern "C" int network_set_sndtimeo(int sock, int milliseconds) {
  struct timeval tv {};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (static_cast<long>(milliseconds) * 1000) % 1000000;
  if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    QMB_DIAG_ERRNO("setsockopt SO_SNDTIMEO");
    return -1;
  }
  return 0;
}

extern "C" int network_bind(int sock, uint32_t port, uint32_t groups) {
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  addr.nl_groups = groups;
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    QMB_DIAG_ERRNO("bind");
    return -1;
  }
  return 0;
}

extern "C" int network_send(int sock, qmb_msg *msg, unsigned len, uint32_t dst_port, uint32_t dst_groups,
                            uint32_t src_id) {
  if (msg == nullptr || sock < 0) {
    QMB_DIAG_ERRNO("sock_send_netlink(): invalid parameter");
    return -1;
  }
  uint8_t *frame = reinterpret_cast<uint8_t *>(msg) - QMB_NLHDR_ROOM;
  struct nlmsghdr nh {};
  nh.nlmsg_len = len;  // the message alone: both ends leave the header out
  nh.nlmsg_pid = src_id;
  memcpy(frame, &nh, sizeof(nh));
  size_t total = datagram_len(len);
  memset(frame + QMB_NLHDR_ROOM + len, 0, total - QMB_NLHDR_ROOM - len);

  struct sockaddr_nl dst {};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = dst_port;
  dst.nl_groups = dst_groups;
  ssize_t sent = sendto(sock, frame, total, 0, reinterpret_cast<struct sockaddr *>(&dst), sizeof(dst));
  if (sent < 0) {
    // NETLINK_USERSOCK has no kernel receiver at port 0: the group got the
    // datagram, then the unicast part is refused. That is a sent message.
    if (dst_port == 0 && dst_groups != 0 && errno == ECONNREFUSED && is_usersock(sock)) return 0;
    QMB_DIAG_ERRNO("sendto error");
    return -1;
  }
  if (static_cast<size_t>(sent) != total) {
    QMB_DIAG("sendto return %d, buflen:%u \n", static_cast<int>(sent), static_cast<unsigned>(total));
    QMB_DIAG_ERRNO("sendto unfinished");
    return -1;
  }
  return 0;
}

extern "C" int network_receive(int sock, void *buf, int maxlen, int *len_out, uint32_t *sender_out) {
  return network_receive_tracked(sock, buf, maxlen, len_out, sender_out, nullptr, &t_received_cred);
}

extern "C" int network_receive_tracked(int sock, void *buf, int maxlen, int *len_out, uint32_t *sender_out,
                                       uint32_t *dirty, network_cred *cred) {
  constexpr const char *kReporter = "network_receive";  // the described function
  cred->valid = false;
  // Every failure sets errno itself: the caller tells an overrun (ENOBUFS)
  // and an empty socket (EAGAIN) by it, and a value left over from an
  // earlier call would be read as either.
  if (buf == nullptr || sock < 0 || len_out == nullptr || sender_out == nullptr || maxlen < 0) {
    errno = EINVAL;
    qmb_diag_errno(kReporter, __LINE__, "sock_receive_netlink(): invalid parameter");
    return -1;
  }
  uint8_t *frame = static_cast<uint8_t *>(buf) - QMB_NLHDR_ROOM;
  size_t room = QMB_NLHDR_ROOM + static_cast<size_t>(maxlen);
  if (dirty == nullptr) memset(frame, 0, room);

  struct sockaddr_nl src {};
  struct iovec iov = {frame, room};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr mh {};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof(src);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof(control);
  // MSG_TRUNC: the result is the datagram's real length even when it did
  // not fit, so an oversized datagram is recognised instead of cut silently.
  ssize_t got = recvmsg(sock, &mh, MSG_TRUNC);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  if (got < 0) {
    qmb_diag_errno(kReporter, __LINE__, "recv");
    return -1;
  }
  if (dirty != nullptr) clear_past(frame, room, static_cast<size_t>(got), dirty);
  if (check_datagram(kReporter, frame, static_cast<size_t>(got), mh.msg_namelen, len_out) != 0) return -1;
  *sender_out = src.nl_pid;
  read_cred(&mh, cred);
  return 0;
}

extern "C" int network_receive_many(int sock, network_slot *slots, unsigned count) {
  constexpr const char *kReporter = "network_receive";
  constexpr unsigned kMax = 64;
  if (count > kMax) count = kMax;
  struct mmsghdr mm[kMax];
  struct sockaddr_nl src[kMax];
  struct iovec iov[kMax];
  alignas(struct cmsghdr) char control[kMax][CMSG_SPACE(sizeof(struct ucred))];
  for (unsigned i = 0; i < count; ++i) {
    src[i] = {};
    iov[i] = {slots[i].frame, slots[i].room};
    mm[i] = {};
    mm[i].msg_hdr.msg_name = &src[i];
    mm[i].msg_hdr.msg_namelen = sizeof(src[i]);
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_control = control[i];
    mm[i].msg_hdr.msg_controllen = sizeof(control[i]);
  }
  // One system call for every datagram waiting, up to count.
  int got = recvmmsg(sock, mm, count, MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  if (got < 0) {
    qmb_diag_errno(kReporter, __LINE__, "recv");
    return -1;
  }
  for (int i = 0; i < got; ++i) {
    network_slot &slot = slots[i];
    const size_t bytes = mm[i].msg_len;
    clear_past(slot.frame, slot.room, bytes, &slot.dirty);
    slot.result = check_datagram(kReporter, slot.frame, bytes, mm[i].msg_hdr.msg_namelen, &slot.len);
    slot.sender = src[i].nl_pid;
    read_cred(&mm[i].msg_hdr, &slot.cred);
  }
  return got;
}

extern "C" int network_release(int sock) { return close(sock); }

extern "C" int init_mutex(qmb_lock *h) {
  if (h == nullptr) {
    QMB_DIAG("mutex is null!\n");
    return -1;
  }
  if (*h != nullptr) {
    QMB_DIAG("mutex cannot be initialized twice!\n");
    return -1;
  }
  auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) {
    QMB_DIAG_ERRNO("malloc pthread_mutex_t");
    return -1;
  }
  int rc = pthread_mutex_init(m, nullptr);
  if (rc != 0) {
    errno = rc;
    QMB_DIAG_ERRNO("pthread_mutex_init");
    free(m);
    return -1;
  }
  *h = m;
  return 0;
}

extern "C" int destroy_mutex(qmb_lock *h) {
  if (h == nullptr) {
    QMB_DIAG("mutex is null!\n");
    return -1;
  }
  if (*h == nullptr) {
    QMB_DIAG_ERRNO("pthread_mutex_t is null");
    return -1;
  }
  int rc = pthread_mutex_destroy(*h);
  if (rc != 0) {
    errno = rc;
    QMB_DIAG_ERRNO("pthread_mutex_destroy");
    return -1;
  }
  free(*h);
  *h = nullptr;
  return 0;
}

extern "C" int send_mutex_lock(qmb_lock h) {
  if (h == nullptr) {
    QMB_DIAG("mutex is null!\n");
    return -1;
  }
  return pthread_mutex_lock(h) == 0 ? 0 : -1;
}

extern "C" int send_mutex_unlock(qmb_lock h) {
  if (h == nullptr) {
    QMB_DIAG("mutex is null!\n");
    return -1;
  }
  return pthread_mutex_unlock(h) == 0 ? 0 : -1;
}

network_module g_network_module = {
    network_init,    network_set_nonblocking, network_set_rcvbuf, network_set_sndtimeo,
    network_bind,    network_send,            network_receive,    network_release,
    init_mutex,      destroy_mutex,           send_mutex_lock,    send_mutex_unlock,
};

// Netlink transport on real sockets (private network namespace).
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb_internal.h"
#include "support/log_capture.h"

#include <sys/syscall.h>

namespace {
// Written by the setsockopt() below and read by the time-out test. The -1 pair is a value none of
// its cases expects, so it shows that no time-out was set.
timeval last_sndtimeo{-1, -1};
}

// Records the send time-out as asked for: the kernel rounds what it keeps to
// its clock ticks, so reading it back would not show the split.
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t size) {
  // Copied before the kernel sees it, so the value is recorded even if the call then fails.
  if (level == SOL_SOCKET && name == SO_SNDTIMEO && size == sizeof(timeval)) memcpy(&last_sndtimeo, value, size);
  // This definition stands in for the C library's, so calling setsockopt() here would recurse.
  // syscall() keeps the usual contract of -1 plus errno, which the error texts checked below
  // depend on.
  return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, size));
}

namespace {

using bustest::has_diag;

// A bus socket bound to a port, closed at the end of the test.
struct BoundSocket {
  // Stays -1 if either step fails: a socket that could not be bound is closed at once, so a
  // descriptor of 0 or more is always a bound one.
  int fd = -1;
  explicit BoundSocket(uint32_t port, uint32_t groups = 0) {
    fd = network_init();
    if (fd >= 0 && network_bind(fd, port, groups) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~BoundSocket() {
    if (fd >= 0) close(fd);
  }
};

// Raw receive of one datagram: its bytes and its sending port.
std::vector<uint8_t> raw_recv(int fd, uint32_t *port = nullptr) {
  // Does not wait: an empty queue and an error both give an empty vector, and the port is then 0.
  // That suits netlink, which queues a datagram at its receiver before the send returns.
  std::vector<uint8_t> data(9000);
  sockaddr_nl src{};
  socklen_t size = sizeof(src);
  ssize_t n = recvfrom(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &size);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (port != nullptr) *port = src.nl_pid;
  return data;
}

// Goes round network_send(), so the bytes leave exactly as given, and a test can forge a header
// that does not match its datagram.
int raw_send(int fd, uint32_t port, const void *data, size_t n) {
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = port;
  return static_cast<int>(sendto(fd, data, n, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)));
}

TEST(Transport, DatagramIsHeaderPlusMessagePaddedToFour) {
  BoundSocket rx(900), tx(901);
  ASSERT_GE(rx.fd, 0);
  ASSERT_GE(tx.fd, 0);
  // An empty message is 24 bytes, and 16 + 24 = 40 needs no padding. One payload byte makes 16 +
  // 25 = 41, which is padded to 44.
  for (unsigned payload : {0u, 1u}) {
    qmb_msg_buffer buf{};
    auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
    const uint8_t byte = 0x7F;
    ASSERT_EQ(qmb_pack_msg(msg, 901, 50, &byte, payload, 900), 0);
    const unsigned len = QMB_MSG_LEN(payload);
    ASSERT_EQ(network_send(tx.fd, msg, len, 900, 0, 901), 0);
    uint32_t port = 0;
    std::vector<uint8_t> got = raw_recv(rx.fd, &port);
    ASSERT_EQ(got.size(), payload == 0 ? 40u : 44u);
    nlmsghdr nh{};
    memcpy(&nh, got.data(), sizeof(nh));
    // The header's length is that of the message alone, 24 or 25, without the 16 header bytes that
    // netlink's own convention would count in.
    EXPECT_EQ(nh.nlmsg_len, len);
    EXPECT_EQ(nh.nlmsg_type, 0);
    EXPECT_EQ(nh.nlmsg_flags, 0);
    EXPECT_EQ(nh.nlmsg_seq, 0u);
    EXPECT_EQ(nh.nlmsg_pid, 901u);
    EXPECT_EQ(port, 901u);
    EXPECT_EQ(memcmp(got.data() + 16, buf.data, len), 0);
    // Runs over bytes 41 to 43 for the one-byte payload and over none for the empty one.
    for (size_t i = 16 + len; i < got.size(); ++i) EXPECT_EQ(got[i], 0) << "pad byte " << i;
  }
}

TEST(Transport, SendTimeoutSplitsMilliseconds) {
  int fd = network_init();
  ASSERT_GE(fd, 0);
  struct Case {
    // 1500 ms must become 1 s and 500000 us, since a timeval's microseconds have to stay below one
    // million.
    int ms;
    long sec, usec;
  } cases[] = {{10, 0, 10000}, {1500, 1, 500000}, {0, 0, 0}};
  for (const Case &c : cases) {
    // Reset for each case, so a value left by the one before cannot pass for this one's.
    last_sndtimeo = {-1, -1};
    ASSERT_EQ(network_set_sndtimeo(fd, c.ms), 0);
    EXPECT_EQ(last_sndtimeo.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(last_sndtimeo.tv_usec, c.usec) << c.ms;
  }
  close(fd);
}

TEST(Transport, SocketsAreCloseOnExecAndNonBlockingOnRequest) {
  int fd = network_init();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // A new socket blocks; non-blocking mode has to be asked for.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(network_set_nonblocking(fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(network_set_rcvbuf(fd, 131072), 0);
  EXPECT_EQ(network_release(fd), 0);
  const int closed = 999;  // never opened by this test program
  test::StdoutCapture out;
  // A descriptor that is not open makes both calls fail in the kernel, so the diagnostics must
  // carry the system's error text.
  EXPECT_EQ(network_set_nonblocking(closed), -1);
  EXPECT_EQ(network_set_rcvbuf(closed, 1), -1);
  EXPECT_TRUE(has_diag(out.text(), "network_set_nonblocking", "fcntl F_GETFL: Bad file descriptor\n")) << out.text();
  EXPECT_TRUE(has_diag(out.text(), "network_set_rcvbuf", "setsockopt SO_RCVBUF: Bad file descriptor\n"));
}

TEST(Transport, EmptyNonBlockingReceiveIsSilent) {
  BoundSocket rx(902);
  // Without this the receive would wait for ever on the empty queue.
  ASSERT_EQ(network_set_nonblocking(rx.fd), 0);
  qmb_msg_buffer buf{};
  int len = -5;
  uint32_t sender = 7;
  test::StdoutCapture out;
  // An empty queue is an everyday result in a poll loop, so it gives -1 like an error but prints
  // nothing.
  EXPECT_EQ(network_receive(rx.fd, buf.data, QMB_MAX_MSG_LEN, &len, &sender), -1);
  EXPECT_EQ(out.text(), "");
}

TEST(Transport, DatagramLengthMustMatchItsHeader) {
  BoundSocket rx(903), tx(904);
  ASSERT_EQ(network_set_nonblocking(rx.fd), 0);
  uint8_t datagram[60] = {};
  const uint32_t claimed = 100;
  // The length is the first field of a netlink header, so these four bytes are enough to set it. A
  // claim of 100 calls for a datagram of 116 bytes, but 60 are sent.
  memcpy(datagram, &claimed, sizeof(claimed));
  ASSERT_EQ(raw_send(tx.fd, 903, datagram, sizeof(datagram)), 60);
  qmb_msg_buffer buf{};
  int len = 0;
  uint32_t sender = 0;
  test::StdoutCapture out;
  EXPECT_EQ(network_receive(rx.fd, buf.data, QMB_MAX_MSG_LEN, &len, &sender), -1);
  // The claimed length is handed out even though the receive fails, so len is no sign of success.
  EXPECT_EQ(len, 100);
  EXPECT_TRUE(has_diag(out.text(), "network_receive", "recv_len != NLMSG_SPACE(*recv_buflen): ")) << out.text();
}

TEST(Transport, OversizedDatagramReportsItsRealLength) {
  BoundSocket rx(905), tx(906);
  // 16 + 9000 bytes agree with the claimed 9000, so the length check passes and only the
  // receiver's room of 100 is too small.
  std::vector<uint8_t> datagram(16 + 9000, 0);
  const uint32_t claimed = 9000;
  memcpy(datagram.data(), &claimed, sizeof(claimed));
  ASSERT_EQ(raw_send(tx.fd, 905, datagram.data(), datagram.size()), static_cast<int>(datagram.size()));
  // The layout is 16 bytes in front, 100 of room and 8 guards, which puts the guards at offsets
  // 116 to 123.
  std::vector<uint8_t> area(16 + 100 + 8, 0xCC);  // 8 guard bytes after the room
  int len = 0;
  uint32_t sender = 0;
  // Returns 0 although the message did not fit. The caller has to compare len with its room: 9000
  // against 100 tells it the data was cut.
  EXPECT_EQ(network_receive(rx.fd, area.data() + 16, 100, &len, &sender), 0);
  EXPECT_EQ(len, 9000);
  EXPECT_EQ(sender, 906u);
  for (size_t i = 116; i < area.size(); ++i) EXPECT_EQ(area[i], 0xCC) << "guard byte " << i;
}

TEST(Transport, ReceiveRecordsTheSendersCredentials) {
  BoundSocket rx(907), tx(908);
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  ASSERT_EQ(qmb_pack_msg(msg, 908, 50, nullptr, 0, 907), 0);
  ASSERT_EQ(network_send(tx.fd, msg, 24, 907, 0, 908), 0);
  qmb_msg_buffer in{};
  int len = 0;
  uint32_t sender = 0;
  ASSERT_EQ(network_receive(rx.fd, in.data, QMB_MAX_MSG_LEN, &len, &sender), 0);
  qmb_sender_cred cred{};
  // The credentials do not come back through the receive's arguments; they are kept aside until
  // taken. Taking them clears them, so those of one message cannot be mistaken for another's.
  ASSERT_EQ(network_take_sender_cred(&cred), 0);
  // Both sockets belong to this process, so its own ids are expected.
  EXPECT_EQ(cred.pid, getpid());
  EXPECT_EQ(cred.uid, getuid());
  EXPECT_EQ(cred.gid, getgid());
  EXPECT_EQ(network_take_sender_cred(&cred), -1) << "taken once";
}

// Callers tell "nothing waiting" and "overrun" from real failures by errno. A failed receive that
// left errno alone would pass on the value of some earlier call.
TEST(Transport, EveryFailedReceiveSetsItsOwnErrorNumber) {
  int pair[2];  // a Unix datagram socket: its source addresses are not netlink's
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  BoundSocket rx(909), tx(910);
  uint8_t short_datagram[60] = {};
  const uint32_t claimed = 100;
  memcpy(short_datagram, &claimed, sizeof(claimed));
  struct Case {
    const char *what;
    std::function<int()> prepare;  // queues the datagram; the socket to receive from
    bool null_output;
  };
  const Case cases[] = {
      {"wrong source address", [&] { return send(pair[1], "datagram", 8, 0) == 8 ? pair[0] : -1; }, false},
      {"length not matching the header",
       [&] { return raw_send(tx.fd, 909, short_datagram, sizeof(short_datagram)) == 60 ? rx.fd : -1; }, false},
      {"null output", [&] { return rx.fd; }, true},
  };
  for (const Case &c : cases) {
    // Each case runs with both stale values, and prepare() runs each time because a receive uses
    // up the queued datagram.
    for (int stale : {EAGAIN, ENOBUFS}) {
      const int sock = c.prepare();
      ASSERT_GE(sock, 0) << c.what;
      qmb_msg_buffer buf{};
      int len = 0;
      uint32_t sender = 0;
      test::StdoutCapture out;
      // Set last, since the calls before it may change errno themselves.
      errno = stale;  // what an earlier call left: "nothing waiting", "overrun"
      EXPECT_EQ(network_receive(sock, buf.data, QMB_MAX_MSG_LEN, &len, c.null_output ? nullptr : &sender), -1)
          << c.what;
      EXPECT_NE(errno, stale) << c.what;
      EXPECT_NE(out.text(), "") << c.what << ": reported";
    }
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(Transport, InvalidParametersAreReported) {
  qmb_msg_buffer buf{};
  int len = 0;
  uint32_t sender = 0;
  test::StdoutCapture out;
  // Each call breaks one rule at a time: a bad descriptor with valid pointers, or descriptor 3
  // with one null pointer.
  EXPECT_EQ(network_send(-1, reinterpret_cast<qmb_msg *>(buf.data), 24, 1, 0, 2), -1);
  EXPECT_EQ(network_send(3, nullptr, 24, 1, 0, 2), -1);
  EXPECT_EQ(network_receive(-1, buf.data, 10, &len, &sender), -1);
  EXPECT_EQ(network_receive(3, buf.data, 10, nullptr, &sender), -1);
  const std::string text = out.text();
  EXPECT_TRUE(has_diag(text, "network_send", "sock_send_netlink(): invalid parameter: ")) << text;
  EXPECT_TRUE(has_diag(text, "network_receive", "sock_receive_netlink(): invalid parameter: ")) << text;
}

TEST(Transport, UnicastToMissingPortFailsWithConnectionRefused) {
  BoundSocket tx(909);
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  ASSERT_EQ(qmb_pack_msg(msg, 909, 50, nullptr, 0, 4444), 0);
  test::StdoutCapture out;
  // No socket is bound to 4444, so the kernel refuses the datagram at once.
  EXPECT_EQ(network_send(tx.fd, msg, 24, 4444, 0, 909), -1);
  // errno must outlast the printing of the diagnostic, so that the caller can still see why the
  // send failed.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_TRUE(has_diag(out.text(), "network_send", "sendto error: Connection refused\n")) << out.text();
}

TEST(Transport, GroupMessageReachesMembersButNotTheSender) {
  // Groups are given as a bit mask. member and sender share bit 4, while other has bit 5 and must
  // stay out.
  BoundSocket member(910, 1u << 4), other(911, 1u << 5), sender(912, 1u << 4);
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  ASSERT_EQ(qmb_pack_msg(msg, 912, 5, nullptr, 0, 0), 0);
  test::StdoutCapture out;
  // Port 0 with a group mask addresses the group instead of a single peer.
  EXPECT_EQ(network_send(sender.fd, msg, 24, 0, 1u << 4, 912), 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(raw_recv(member.fd).size(), 40u);
  EXPECT_TRUE(raw_recv(other.fd).empty());
  // The sender belongs to the group too, but netlink leaves the sending socket out of its own
  // broadcast.
  EXPECT_TRUE(raw_recv(sender.fd).empty());
}

TEST(Transport, BindingATakenPortFails) {
  BoundSocket first(913);
  ASSERT_GE(first.fd, 0);
  // Opened by hand, because BoundSocket would hide the result of the failed bind behind fd == -1.
  int fd = network_init();
  test::StdoutCapture out;
  EXPECT_EQ(network_bind(fd, 913, 0), -1);
  EXPECT_TRUE(has_diag(out.text(), "network_bind", "bind: Address already in use\n")) << out.text();
  close(fd);
}

TEST(Locks, InitTwiceKeepsTheFirstLock) {
  // A null handle means "not initialized", so it has to start as null; init_mutex() takes anything
  // else for a lock already made.
  qmb_lock lock = nullptr;
  ASSERT_EQ(init_mutex(&lock), 0);
  ASSERT_NE(lock, nullptr);
  qmb_lock first = lock;
  {
    test::StdoutCapture out;
    // The refusal leaves the handle alone. Overwriting it would lose the first lock while others
    // may hold it.
    EXPECT_EQ(init_mutex(&lock), -1);
    EXPECT_TRUE(has_diag(out.text(), "init_mutex", "mutex cannot be initialized twice!\n"));
  }
  EXPECT_EQ(lock, first);
  EXPECT_EQ(send_mutex_lock(lock), 0);
  EXPECT_EQ(send_mutex_unlock(lock), 0);
  // Takes the handle's address in order to set it back to null, the state init_mutex() accepts.
  EXPECT_EQ(destroy_mutex(&lock), 0);
  EXPECT_EQ(lock, nullptr);
}

TEST(Locks, MissingHandlesAreReported) {
  qmb_lock empty = nullptr;
  test::StdoutCapture out;
  EXPECT_EQ(init_mutex(nullptr), -1);
  EXPECT_EQ(destroy_mutex(nullptr), -1);
  // Two different mistakes: no place for a handle, and a handle that was never initialized. Both
  // give -1.
  EXPECT_EQ(destroy_mutex(&empty), -1);
  EXPECT_EQ(send_mutex_lock(nullptr), -1);
  EXPECT_EQ(send_mutex_unlock(nullptr), -1);
  const std::string text = out.text();
  EXPECT_TRUE(has_diag(text, "init_mutex", "mutex is null!\n"));
  EXPECT_TRUE(has_diag(text, "destroy_mutex", "pthread_mutex_t is null: "));
  EXPECT_TRUE(has_diag(text, "send_mutex_lock", "mutex is null!\n"));
  EXPECT_TRUE(has_diag(text, "send_mutex_unlock", "mutex is null!\n"));
}

TEST(Locks, TableHoldsTheTransportInOrder) {
  const void *expected[] = {
      reinterpret_cast<const void *>(network_init),    reinterpret_cast<const void *>(network_set_nonblocking),
      reinterpret_cast<const void *>(network_set_rcvbuf), reinterpret_cast<const void *>(network_set_sndtimeo),
      reinterpret_cast<const void *>(network_bind),    reinterpret_cast<const void *>(network_send),
      reinterpret_cast<const void *>(network_receive), reinterpret_cast<const void *>(network_release),
      reinterpret_cast<const void *>(init_mutex),      reinterpret_cast<const void *>(destroy_mutex),
      reinterpret_cast<const void *>(send_mutex_lock), reinterpret_cast<const void *>(send_mutex_unlock),
  };
  // Twelve pointers and nothing else, with no padding, is what lets the table be read as an array
  // below. A new member stops the build here until the expected list is extended.
  static_assert(sizeof(network_module) == 12 * sizeof(void *));
  const void *const *slots = reinterpret_cast<const void *const *>(&g_network_module);
  // Slots are compared by position, so two swapped entries are found even where their types match.
  // The message counts them from 1.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(slots[i], expected[i]) << "slot " << i + 1;
}

}  // namespace

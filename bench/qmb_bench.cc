// Round trip of a 64-byte message between two processes, each side in a
// select loop: qmb_send + qmb_receive, beside the floor (a raw netlink
// ping-pong over the same protocol) and a Unix datagram socket ping-pong.
// Runs in a private network namespace when it may make one. On a busy
// machine pin it to one CPU (taskset -c N) so that all three pay the same
// wake-ups and the comparison shows the bus's own cost.
#include <benchmark/benchmark.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "qmb/qmb_internal.h"

namespace {

constexpr unsigned kPayload = 64;
constexpr uint32_t kPing = 100, kPong = 101;

bool wait_readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  return select(fd + 1, &set, nullptr, nullptr, nullptr) > 0;
}

pid_t spawn(const std::function<void()> &child) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---- qmb ----

int echo(qmb_handler *h, const void *p, int n, uint32_t) {
  qmb_send(h, kPong, p, static_cast<unsigned>(n));
  return 0;
}

bool pong_seen = false;
int on_pong(qmb_handler *, const void *, int, uint32_t) {
  pong_seen = true;
  return 0;
}

bool knows(qmb_handler *h, uint32_t mid) {
  qmb::LockGuard lock(h->mutex);
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next)
    if (qmb_neighbor_find_mid(qmb::entry_of<qmb_neighbor>(l), mid)) return true;
  return false;
}

void BM_QmbRoundTrip(benchmark::State &state) {
  qmb_handler *a = qmb_create_handler(7000);
  qmb_attach_event(a, kPong, on_pong);
  pid_t child = spawn([] {
    qmb_handler *b = qmb_create_handler(7001);
    qmb_attach_event(b, kPing, echo);
    for (;;) {
      wait_readable(b->fd);
      qmb_receive(b);  // one datagram per wake, as the raw peers do
    }
  });
  while (!knows(a, kPing)) {
    wait_readable(a->fd);
    while (qmb_receive(a) != QMB_ERR_NOMSG) {
    }
  }
  usleep(20000);  // the child has our answer to its probe
  while (qmb_receive(a) != QMB_ERR_NOMSG) {
  }
  char payload[kPayload] = {};
  for (auto _ : state) {
    pong_seen = false;
    qmb_send(a, kPing, payload, kPayload);
    while (!pong_seen) {
      wait_readable(a->fd);
      qmb_receive(a);
    }
  }
  stop(child);
  qmb_destroy_handler(a);
}
BENCHMARK(BM_QmbRoundTrip)->Name("RoundTrip64B_qmb")->UseRealTime();

// ---- raw netlink, the floor ----

int raw_socket(uint32_t port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM, 30);
  if (fd < 0) fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  return fd;
}

void raw_send(int fd, uint32_t port, const void *p, size_t n) {
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = port;
  sendto(fd, p, n, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
}

void BM_RawNetlinkRoundTrip(benchmark::State &state) {
  // The same datagram size as the bus's: netlink header, 20-byte header,
  // payload and crc.
  constexpr size_t kDatagram = NLMSG_SPACE(QMB_MSG_LEN(kPayload));
  int a = raw_socket(7100);
  pid_t child = spawn([] {
    int b = raw_socket(7101);
    char buf[kDatagram];
    for (;;) {
      wait_readable(b);
      ssize_t n = recv(b, buf, sizeof(buf), 0);
      if (n > 0) raw_send(b, 7100, buf, static_cast<size_t>(n));
    }
  });
  char buf[kDatagram] = {};
  usleep(20000);
  for (auto _ : state) {
    raw_send(a, 7101, buf, sizeof(buf));
    wait_readable(a);
    benchmark::DoNotOptimize(recv(a, buf, sizeof(buf), 0));
  }
  stop(child);
  close(a);
}
BENCHMARK(BM_RawNetlinkRoundTrip)->Name("RoundTrip64B_rawnetlink")->UseRealTime();

// ---- Unix datagram socket ----

void BM_UnixDgramRoundTrip(benchmark::State &state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  pid_t child = spawn([&] {
    close(sv[0]);
    char buf[kPayload];
    for (;;) {
      wait_readable(sv[1]);
      ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
      if (n > 0) send(sv[1], buf, static_cast<size_t>(n), 0);
    }
  });
  close(sv[1]);
  char buf[kPayload] = {};
  for (auto _ : state) {
    send(sv[0], buf, sizeof(buf), 0);
    wait_readable(sv[0]);
    benchmark::DoNotOptimize(recv(sv[0], buf, sizeof(buf), 0));
  }
  stop(child);
  close(sv[0]);
}
BENCHMARK(BM_UnixDgramRoundTrip)->Name("RoundTrip64B_unixdgram")->UseRealTime();

// ---- the receive path alone ----
// Each iteration queues kBatch datagrams of the round trip's size (not
// timed) and times taking them: qmb_receive with its dispatch, beside a
// bare recv of the same datagrams, a recvmsg that also asks for the
// sender's credentials and port, as the bus does, and one for the port alone.

constexpr int kBatch = 64;

// Times take_all, which takes the kBatch datagrams fill queued.
template <typename Fill, typename TakeAll>
void time_batches(benchmark::State &state, Fill fill, TakeAll take_all) {
  for (auto _ : state) {
    fill();
    auto start = std::chrono::steady_clock::now();
    take_all();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

int received = 0;
int count_received(qmb_handler *, const void *, int, uint32_t) {
  ++received;
  return 0;
}

// qmb_receive or qmb_receive_batch on a handler of this process, fed
// by a second one.
template <typename TakeAll>
void qmb_receive_path(benchmark::State &state, TakeAll take_all) {
  qmb_handler *rx = qmb_create_handler(7200);
  qmb_handler *tx = qmb_create_handler(7201);
  qmb_attach_event(rx, kPing, count_received);
  while (qmb_receive(rx) != QMB_ERR_NOMSG) {
  }
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  char payload[kPayload] = {};
  qmb_pack_msg(msg, 7201, kPing, payload, kPayload, 7200);
  received = 0;
  time_batches(
      state, [&] { for (int i = 0; i < kBatch; ++i) network_send(tx->fd, msg, QMB_MSG_LEN(kPayload), 7200, 0, 7201); },
      [&] { take_all(rx); });
  if (received != state.iterations() * kBatch) state.SkipWithError("a message was not dispatched");
  qmb_destroy_handler(tx);
  qmb_destroy_handler(rx);
}

void BM_QmbReceive(benchmark::State &state) {
  qmb_receive_path(state, [](qmb_handler *rx) {
    for (int i = 0; i < kBatch; ++i) qmb_receive(rx);
  });
}
BENCHMARK(BM_QmbReceive)->Name("Receive64B_qmb")->UseManualTime();

// The same datagrams taken by qmb_receive_batch, 16 to a system call, as
// the monitor takes its queue.
void BM_QmbReceiveBatch(benchmark::State &state) {
  qmb_receive_path(state, [](qmb_handler *rx) {
    for (int taken = 0, n = 0; taken < kBatch; taken += n) {
      n = qmb_receive_batch(rx, kBatch - taken);
      if (n <= 0) break;
    }
  });
}
BENCHMARK(BM_QmbReceiveBatch)->Name("Receive64BBatched_qmb")->UseManualTime();

template <typename Take>
void raw_receive(benchmark::State &state, bool credentials, Take take) {
  constexpr size_t kDatagram = NLMSG_SPACE(QMB_MSG_LEN(kPayload));
  int rx = raw_socket(7300), tx = raw_socket(7301);
  int on = 1;
  if (credentials) setsockopt(rx, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  char out[kDatagram] = {};
  time_batches(
      state, [&] { for (int i = 0; i < kBatch; ++i) raw_send(tx, 7300, out, sizeof out); },
      [&] { for (int i = 0; i < kBatch; ++i) take(rx); });
  close(tx);
  close(rx);
}

void BM_RawRecv(benchmark::State &state) {
  char buf[QMB_NLHDR_ROOM + QMB_MAX_MSG_LEN];
  raw_receive(state, false, [&](int fd) { benchmark::DoNotOptimize(recv(fd, buf, sizeof buf, 0)); });
}
// Registered once beside each of ours, so that each gets its ratios.
BENCHMARK(BM_RawRecv)->Name("Receive64B_rawrecv")->UseManualTime();
BENCHMARK(BM_RawRecv)->Name("Receive64BBatched_rawrecv")->UseManualTime();

// recvmsg with the source address (the sender's port, which the bus
// returns) and, with credentials, SO_PASSCRED and room for SCM_CREDENTIALS.
void raw_recvmsg(benchmark::State &state, bool credentials) {
  char buf[QMB_NLHDR_ROOM + QMB_MAX_MSG_LEN];
  raw_receive(state, credentials, [&](int fd) {
    sockaddr_nl src{};
    iovec iov = {buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_name = &src;
    mh.msg_namelen = sizeof src;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (credentials) {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
    }
    benchmark::DoNotOptimize(recvmsg(fd, &mh, 0));
  });
}

void BM_RawRecvmsgWithCredentials(benchmark::State &state) { raw_recvmsg(state, true); }
BENCHMARK(BM_RawRecvmsgWithCredentials)->Name("Receive64B_recvmsgcred")->UseManualTime();
BENCHMARK(BM_RawRecvmsgWithCredentials)->Name("Receive64BBatched_recvmsgcred")->UseManualTime();

// The sender's port alone, no credentials: what the kernel's recvmsg costs
// before the credentials are added.
void BM_RawRecvmsgWithAddress(benchmark::State &state) { raw_recvmsg(state, false); }
BENCHMARK(BM_RawRecvmsgWithAddress)->Name("Receive64B_recvmsgaddr")->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
  // Away from any real bus on this machine when we may (root).
  if (unshare(CLONE_NEWNET) != 0) fprintf(stderr, "qmb_bench: running in the current network namespace\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

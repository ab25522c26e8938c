// Peers in several processes: discovery, goodbye, delivery, the local copy,
// handler-local ids, credentials, a dead peer, and a burst without loss.
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb_internal.h"
#include "support/log_capture.h"

namespace {

using bustest::Handler;
using bustest::has_diag;
using bustest::neighbor_count;
using bustest::neighbor_mids;
using bustest::Peer;
using bustest::pump;
using bustest::Received;

using Mids = std::vector<uint32_t>;

// Filled by record() in the order messages are dispatched. One vector serves all handlers in this
// process, so a test that attaches record() to two ids tells the messages apart by mid. A forked
// child works on its own copy, which the parent does not see.
std::vector<Received> got;
// The callback gets no message id as an argument, so the id is read from the message header at the
// start of the handler's receive buffer. The payload is copied with its explicit length because it
// may hold zero bytes, as the burst test's does.
int record(qmb_handler *h, const void *p, int n, uint32_t sender) {
  Received r;
  r.mid = reinterpret_cast<qmb_msg *>(h->recv_buf.data)->mid;
  r.sender = sender;
  r.payload.assign(static_cast<const char *>(p), static_cast<size_t>(n));
  qmb_get_sender_cred(h, &r.uid, &r.pid);
  got.push_back(r);
  return 0;
}

class Peers : public testing::Test {
 protected:
  // The vector outlives each fixture, and tests wait on `!got.empty()`, so a leftover message
  // would end such a wait at once.
  void SetUp() override { got.clear(); }
};

// Exact lists tell the two routes apart. The peer is given 40 and 50; its group advertisement
// shows them newest first and then 2, 1, 3, while its answer to a probe holds just 50 and 40.
TEST_F(Peers, DiscoveryByAdvertisementAndByProbe) {
  Handler p(2000);
  Peer a(2001, {40, 50});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2001) == Mids{50, 40, 2, 1, 3}; }))
      << "group advertisements in list order";
  Handler q(2002);  // joins later: learns the peer from its answer to our probe
  EXPECT_TRUE(pump(q, 2000, [&] { return neighbor_mids(q, 2001) == Mids{50, 40}; }));
  EXPECT_FALSE(neighbor_mids(q, 2000).has_value()) << "a handler with no ids does not answer probes";
  // q attached nothing itself, yet p lists 2, 1, 3 for it, so "no ids" above means none beyond
  // these three.
  EXPECT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2002) == Mids{2, 1, 3}; }));
}

TEST_F(Peers, GoodbyeRemovesThePeer) {
  Handler p(2010);
  Peer a(2011, {40});
  // Discovery has to be seen first: before it the peer is absent too, and the last check would
  // pass without any goodbye.
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2011).has_value(); }));
  a.quit();
  EXPECT_TRUE(pump(p, 2000, [&] { return !neighbor_mids(p, 2011).has_value(); }));
}

TEST_F(Peers, MessageGoesToEveryHandlerOfItsIdAndNoOther) {
  Handler p(2020);
  Peer a(2021, {60}), b(2022, {60, 61}), c(2023, {61});
  // Sending starts once all three peers are known, so a missing delivery cannot be put down to
  // slow discovery.
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_count(p) == 3; }));
  ASSERT_EQ(qmb_send(p, 60, "hello", 5), 0);
  // A message that must not arrive cannot be waited for. The second send settles it: c handles 61
  // but not 60, so if the first message c reports is 61, no 60 came before it.
  ASSERT_EQ(qmb_send(p, 61, "sync", 4), 0);
  for (Peer *peer : {&a, &b}) {
    std::optional<Received> r = peer->next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mid, 60u);
    EXPECT_EQ(r->payload, "hello");
    EXPECT_EQ(r->sender, 2020u);
    // The peer runs in its own process and reports what it saw, so the pid it names is that of
    // this test process.
    EXPECT_EQ(r->pid, getpid());
  }
  std::optional<Received> r = c.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mid, 61u) << "the peer without 60 got nothing before the sync";
}

TEST_F(Peers, OwnIdGetsOnlyTheLocalCopy) {
  Handler p(2030);
  Peer a(2031, {71});
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2031).has_value(); }));
  ASSERT_EQ(qmb_attach_event(p, 70, record), 0);
  ASSERT_EQ(qmb_send(p, 70, "me", 2), 0);
  ASSERT_TRUE(pump(p, 1000, [] { return !got.empty(); }));
  EXPECT_EQ(got[0].payload, "me");
  EXPECT_NE(got[0].sender, 2030u) << "the copy comes from the local send socket";
  EXPECT_EQ(got[0].pid, getpid());
  // The peer handles 71 but not 70. As its first message is this later one, the send on 70 stayed
  // inside the handler.
  ASSERT_EQ(qmb_send(p, 71, "sync", 4), 0);
  std::optional<Received> r = a.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mid, 71u);
}

TEST_F(Peers, HandlerLocalIdsNeverLeaveTheHandler) {
  Handler p(2040);
  Peer a(2041, {20481, 72});
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2041).has_value(); }));
  ASSERT_EQ(qmb_attach_event(p, 20482, record), 0);
  // The peer does list 20481, so the id is kept back although a neighbour asks for it, and the
  // send still returns 0. The message on 72 then proves that nothing came to the peer earlier.
  EXPECT_EQ(qmb_send(p, 20481, "peer", 4), 0);
  EXPECT_EQ(qmb_send(p, 20482, "self", 4), 0);
  ASSERT_EQ(qmb_send(p, 72, "sync", 4), 0);
  std::optional<Received> r = a.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mid, 72u);
  // The local copy of 20482 still reaches the handler's own callback; 20481 has no callback here,
  // so it cannot be the first entry.
  ASSERT_TRUE(pump(p, 1000, [] { return !got.empty(); }));
  EXPECT_EQ(got[0].mid, 20482u);
}

TEST_F(Peers, CallbackSeesThePeerProcessCredentials) {
  Handler p(2050);
  // Attached before the peer starts, so that the peer's probe can be answered with an id.
  ASSERT_EQ(qmb_attach_event(p, 90, record), 0);
  Peer a(2051, {});
  ASSERT_TRUE(a.ok());
  // The peer learns us from its probe before it sends.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    // Pumping p lets it answer the probe; the second pump picks up the message. Early sends may go
    // out before the peer knows p, hence the repeated rounds, and more than one copy may arrive,
    // so the checks look at the first.
    pump(p, 10);
    a.send(90, "cred");
    pump(p, 20);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].payload, "cred");
  EXPECT_EQ(got[0].sender, 2051u);
  EXPECT_EQ(got[0].pid, a.pid());
  EXPECT_EQ(got[0].uid, getuid());
}

TEST_F(Peers, DeadPeerDoesNotCutOffTheOthers) {
  Handler p(2060);
  Peer a(2061, {60}), b(2062, {60}), c(2063, {60});
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_count(p) == 3; }));
  // Being first in the list matters: its failure comes before a and b are served, so a send that
  // stopped at the first error would leave both without the message.
  c.kill_hard();  // the newest neighbour, first in the list; no goodbye
  {
    test::StdoutCapture out;
    // The result is -1 if one neighbour fails, even though the others are served. A caller cannot
    // read it as "nobody got it".
    EXPECT_EQ(qmb_send(p, 60, "after", 5), -1);
    EXPECT_TRUE(has_diag(out.text(), "qmb_send", "msg mid(60) mlen(5) send failed\n")) << out.text();
  }
  for (Peer *peer : {&a, &b}) {
    std::optional<Received> r = peer->next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload, "after");
  }
  EXPECT_FALSE(neighbor_mids(p, 2063).has_value()) << "the gone port is dropped";
  // The failed send removed the dead neighbour, so the same send now succeeds.
  EXPECT_EQ(qmb_send(p, 60, "again", 5), 0);
}

TEST_F(Peers, FailedLocalCopyDoesNotCutOffThePeers) {
  Handler p(2065);
  Peer a(2066, {62});
  ASSERT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2066).has_value(); }));
  ASSERT_EQ(qmb_attach_event(p, 62, record), 0);
  // Fill our own receive queue, big copies first, then small ones, so the
  // local copy cannot be queued.
  std::vector<char> big(8192, 'b');
  {
    test::StdoutCapture quiet;
    // Nothing is pumped here, so the queue only grows. The 8192-byte copies stop when the room
    // left is too small for one more; the empty ones then use up that rest, until even the
    // smallest message is refused. The loop limit keeps the test finite if the queue never fills.
    for (unsigned size : {8192u, 0u})
      for (int i = 0; i < 100000 && qmb_sendto(p, p->ls_fd, 62, big.data(), size, 2065) == 0; ++i) {
      }
  }
  test::StdoutCapture out;
  EXPECT_EQ(qmb_send(p, 62, "both", 4), -1);
  EXPECT_TRUE(has_diag(out.text(), "qmb_send", "send local failed.\n")) << out.text();
  // The peer gets the message although the send returned -1 for the local copy.
  std::optional<Received> r = a.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, "both");
}

TEST_F(Peers, ReservedCallbacksCheckTheirPayloads) {
  Handler p(2070);
  // The callbacks are called directly, with made-up ports and no socket traffic. Lengths are in
  // bytes: 6 covers the one id 45 plus two spare bytes, while 3 is too short for a single id.
  const uint32_t one[2] = {45, 0};
  EXPECT_EQ(qmb_advertise_cb(p, one, 6, 777), 0) << "trailing bytes are ignored";
  EXPECT_EQ(neighbor_mids(p, 777), Mids{45});
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_advertise_cb(p, one, 3, 778), QMB_ERR_INVALID);
    EXPECT_TRUE(has_diag(out.text(), "qmb_advertise_cb", "params sanity check failed.")) << out.text();
  }
  const uint32_t with_zero[3] = {46, 0, 47};
  {
    test::StdoutCapture out;
    // Twelve bytes are three ids with a zero in the middle. The whole list is refused, not cut at
    // the zero, and port 777 keeps its earlier {45}.
    EXPECT_EQ(qmb_advertise_cb(p, with_zero, 12, 777), QMB_ERR_FORMAT);
    EXPECT_TRUE(has_diag(out.text(), "qmb_advertise_cb",
                         "qmb_advertise_cb():Add neighbor failed, invalid format.\n"));
  }
  EXPECT_EQ(neighbor_mids(p, 777), Mids{45}) << "unchanged";
  const uint32_t two[2] = {48, 49};
  // A new advertisement replaces the old list and does not merge with it: 45 is gone afterwards.
  EXPECT_EQ(qmb_advertise_cb(p, two, 8, 777), 0);
  EXPECT_EQ(neighbor_mids(p, 777), (Mids{48, 49})) << "replaced";
  // Deleting a port that is not listed is an error, not a silent success.
  EXPECT_EQ(qmb_delete_neighbor(p, nullptr, 0, 999), QMB_ERR_FAIL);
  EXPECT_EQ(qmb_delete_neighbor(p, nullptr, 0, 777), 0);
  EXPECT_EQ(neighbor_count(p), 0);
  test::StdoutCapture out;
  EXPECT_EQ(qmb_neighbor_find_mid(nullptr, 5), 0);
  EXPECT_TRUE(has_diag(out.text(), "qmb_neighbor_find_mid", "qmb_neighbor_find_mid: params sanity check failed\n"));
}

TEST_F(Peers, RefusedSendsSendNothing) {
  Handler p(2080);
  Handler watch(2081);
  ASSERT_EQ(qmb_attach_event(watch, 34, record), 0);
  ASSERT_EQ(qmb_attach_event(watch, 35, record), 0);
  // p has to learn port 2081 from watch's advertisement first, because the delete further down
  // must find that neighbour.
  pump(p, 20);
  pump(watch, 20);
  // One byte more than the largest payload of 8192.
  std::vector<uint8_t> big(8193);
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_sendto(p, p->fd, 34, big.data(), 8193, 2081), QMB_ERR_LENGTH);
    EXPECT_TRUE(has_diag(out.text(), "qmb_sendto", "mlen 8193 is longer than 8192")) << out.text();
  }
  EXPECT_EQ(qmb_send(p, 34, big.data(), 8193), QMB_ERR_LENGTH);
  EXPECT_EQ(qmb_send(p, 70000, "x", 1), QMB_ERR_INVALID) << "does not fit the 16-bit mid";
  // With no neighbour that handles 34 the log path sends nothing.
  ASSERT_EQ(qmb_delete_neighbor(p, nullptr, 0, 2081), 0);
  // The log path returns 0 even when it sends nothing, so the result alone proves little; the
  // message on 35 does the proving.
  EXPECT_EQ(qmb_log_sendto(p, p->log_fd, 34, "log", 3, 2081), 0);
  // Addressed by port, this send works although the neighbour entry was just deleted. Any 34 that
  // had slipped through would lie ahead of it in watch's queue and be got[0].
  ASSERT_EQ(qmb_sendto(p, p->fd, 35, "sync", 4, 2081), 0);
  ASSERT_TRUE(pump(watch, 1000, [] { return !got.empty(); }));
  EXPECT_EQ(got[0].mid, 35u);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(Peers, LogPathSendsWhileSomeNeighbourHandlesTheId) {
  Handler monitor(2090);
  ASSERT_EQ(qmb_attach_event(monitor, 34, record), 0);
  Handler p(2091);  // its probe is answered with 34
  // Both handlers live in this process, so the condition pumps the monitor as well; otherwise it
  // would never answer p's probe.
  ASSERT_TRUE(pump(p, 1000, [&] {
    pump(monitor, 5);
    return neighbor_mids(p, 2090) == Mids{34};
  }));
  EXPECT_EQ(qmb_log_sendto(p, p->log_fd, 34, "log", 3, 2090), 0);
  ASSERT_TRUE(pump(monitor, 1000, [] { return !got.empty(); }));
  EXPECT_EQ(got[0].payload, "log");
  EXPECT_NE(got[0].sender, 2091u) << "from the log socket";
}

// One process sends 10,000 messages as fast as it can to another that reads
// in a select loop. Each message arrives intact and in order, or its send
// reported failure: nothing is lost silently.
int neighbors_of(qmb_handler *h, uint32_t uid) {
  // The lock is held for the whole walk so that no entry is unlinked under it. The list is
  // circular and ends back at its head, and the cast relies on the link being the first member of
  // qmb_neighbor.
  qmb::LockGuard lock(h->mutex);
  int n = 0;
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next)
    n += reinterpret_cast<qmb_neighbor *>(l)->uid == uid ? 1 : 0;
  return n;
}

TEST_F(Peers, AnotherUsersFakePeersAreBoundedAndTheDevicesOwnStillGetIn) {
  Handler p(2100);
  ASSERT_NE(p.h, nullptr);
  // 2048 ids of 4 bytes make 8192 bytes, the payload limit.
  const Mids fake_mids(2048, 68);  // the largest advertisement
  {
    test::StdoutCapture out;
    // Each advertisement comes from a new port and so looks like a new neighbour. 3000 of them go
    // far beyond the 32 entries one user may hold.
    ASSERT_EQ(bustest::in_child_as(bustest::kNobody, p, [&] {
      for (int i = 0; i < 3000; ++i)
        if (bustest::advertise_from_fresh_port(2100, fake_mids) != 0) return 1;
      return 0;
    }), 0);
    EXPECT_EQ(neighbors_of(p, bustest::kNobody), static_cast<int>(kMaxNeighborsPerUser));
    EXPECT_TRUE(has_diag(out.text(), "qmb_advertise_cb", "neighbor ")) << out.text().substr(0, 2000);
    EXPECT_NE(out.text().find(" of uid 65534 refused: 32 neighbors of that user already.\n"), std::string::npos);
  }
  // The device's own processes fill the rest; once the list is full each
  // newcomer of theirs pushes out the oldest stranger.
  test::StdoutCapture out;
  // What is left beside the strangers' share. The loop below adds three more than fit, so three
  // strangers are dropped: 32 - 3 = 29 remain.
  const int room = static_cast<int>(kMaxNeighbors - kMaxNeighborsPerUser);
  ASSERT_EQ(bustest::in_child_as(getuid(), p, [&] {
    for (int i = 0; i < room + 3; ++i)
      if (bustest::advertise_from_fresh_port(2100, {40}) != 0) return 1;
    return 0;
  }), 0);
  EXPECT_EQ(neighbor_count(p), static_cast<int>(kMaxNeighbors));
  EXPECT_EQ(neighbors_of(p, bustest::kNobody), static_cast<int>(kMaxNeighborsPerUser) - 3);
  EXPECT_NE(out.text().find(" of uid 65534 dropped for neighbor "), std::string::npos);
  // It arrives while the list is full.
  Peer late(2101, {40});
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(pump(p, 2000, [&] { return neighbor_mids(p, 2101).has_value(); })) << "a real peer still gets in";
}

TEST_F(Peers, BurstLosesNothingSilently) {
  constexpr int kCount = 10000;
  Handler r(2100);
  ASSERT_EQ(qmb_attach_event(r, 100, record), 0);
  // Carries one byte per message from child to parent: 1 if qmb_send() returned 0, else 0.
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  // Text still buffered would be copied by fork() and printed twice.
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    // Every refused send writes its diagnostics; they are expected here.
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(5);
    qmb_handler *s = qmb_create_handler(2101);
    if (s == nullptr) _exit(2);
    // The parent answers this probe from its poll loop below. The exit codes 2 to 5 name the step
    // that failed, and _exit() keeps the child from running the parent's test cleanup.
    if (!pump(s, 3000, [&] { return neighbor_mids(s, 2100).has_value(); })) _exit(3);
    std::vector<char> sent(kCount);
    for (int i = 0; i < kCount; ++i) {
      char payload[64];
      // Every byte depends on the sequence number, which then overwrites the first four. For
      // message 10, byte 4 is 10 * 7 + 4 = 74.
      for (int k = 0; k < 64; ++k) payload[k] = static_cast<char>(i * 7 + k);
      memcpy(payload, &i, sizeof(i));
      sent[i] = qmb_send(s, 100, payload, sizeof(payload)) == 0 ? 1 : 0;
    }
    ssize_t w = write(results[1], sent.data(), sent.size());
    qmb_destroy_handler(s);
    _exit(w == kCount ? 0 : 4);
  }
  // With the parent's write end closed, a child that dies early makes read() return 0 and the test
  // fails instead of waiting.
  close(results[1]);
  std::vector<char> sent;
  char buf[kCount];
  size_t have = 0;
  while (have < sizeof(buf)) {
    pollfd pfds[2] = {{r->fd, POLLIN, 0}, {results[0], POLLIN, 0}};
    ASSERT_GT(poll(pfds, 2, 10000), 0) << "stalled";
    // Drained completely before the next poll, to keep room in the receive queue. Only "no
    // message" ends the loop; another error does not, as more messages may be waiting behind it.
    if (pfds[0].revents & POLLIN)
      while (qmb_receive(r) != QMB_ERR_NOMSG) {
      }
    if (pfds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(results[0], buf + have, sizeof(buf) - have);
      ASSERT_GT(n, 0);
      have += static_cast<size_t>(n);
    }
  }
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The results may be complete while the last messages are still queued.
  pump(r, 50);
  std::vector<int> expected, arrived;
  for (int i = 0; i < kCount; ++i)
    if (buf[i]) expected.push_back(i);
  for (const Received &m : got) {
    if (m.mid != 100) continue;
    ASSERT_EQ(m.payload.size(), 64u);
    int seq;
    memcpy(&seq, m.payload.data(), sizeof(seq));
    for (int k = 4; k < 64; ++k) ASSERT_EQ(m.payload[k], static_cast<char>(seq * 7 + k)) << "seq " << seq;
    arrived.push_back(seq);
  }
  // Equal lists mean no loss, no duplicate, no reordering, and no delivery of a send that reported
  // failure. If just message 5 was refused, both lists go from 4 to 6.
  EXPECT_EQ(arrived, expected);
  // Two empty lists would also be equal.
  EXPECT_GT(expected.size(), 0u);
  printf("burst: %zu of %d sends succeeded\n", expected.size(), kCount);
}

}  // namespace

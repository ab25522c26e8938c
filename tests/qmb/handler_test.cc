// Handlers in one process: creation, attach and detach, dispatch, receive.
#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/qmb_internal.h"
#include "support/log_capture.h"

namespace {

using bustest::Handler;
using bustest::has_diag;
using bustest::neighbor_mids;
using bustest::pump;

// One entry per callback run. The credential callbacks reuse the fields: they put the sender's
// process id in which and its user id in mid.
struct Call {
  int which;
  uint32_t mid;
  std::string payload;
  uint32_t sender;
};
// Shared by the recording callbacks and unlocked, so they must run on the thread that reads it.
// The test with a second receiving thread uses atomics instead.
std::vector<Call> calls;

// The id is not an argument, so it is read from the handler's receive buffer, which must still
// hold the message being dispatched. The payload is copied by length, so zero bytes inside it
// survive.
int record_a(qmb_handler *h, const void *p, int n, uint32_t sender) {
  calls.push_back({0, reinterpret_cast<qmb_msg *>(h->recv_buf.data)->mid,
                   std::string(static_cast<const char *>(p), static_cast<size_t>(n)), sender});
  return 0;
}
// Differs from record_a in its tag and its address. The address matters because an entry is
// identified by id and callback together, so both can be attached to one id.
int record_b(qmb_handler *h, const void *p, int n, uint32_t sender) {
  calls.push_back({1, reinterpret_cast<qmb_msg *>(h->recv_buf.data)->mid,
                   std::string(static_cast<const char *>(p), static_cast<size_t>(n)), sender});
  return 0;
}

class Handlers : public testing::Test {
 protected:
  // The list outlives each test, so leftovers would upset checks such as calls.size() == 2.
  void SetUp() override { calls.clear(); }
};

TEST_F(Handlers, CreatedHandlerHoldsTheReservedEntriesAndItsPort) {
  Handler h(1000);
  ASSERT_NE(h.h, nullptr);
  EXPECT_EQ(qmb_get_uid(h), 1000);
  EXPECT_GE(qmb_get_sockfd(h), 0);
  EXPECT_GE(qmb_get_log_sockfd(h), 0);
  EXPECT_GE(h->ls_fd, 0);
  // One bit per netlink group: 0x7 is groups 1, 2 and 3.
  EXPECT_EQ(h->groups, 0x7u);
  EXPECT_EQ(h->event_count, 3);
  std::vector<uint32_t> mids;
  // The list is circular and its head carries no event, so the walk starts after the head and
  // stops on coming back to it. Later attaches go in front of these three entries.
  for (list_head *l = h->events.next; l != &h->events; l = l->next) mids.push_back(qmb::entry_of<qmb_event>(l)->mid);
  EXPECT_EQ(mids, (std::vector<uint32_t>{2, 1, 3}));
}

// The identity is the netlink port, which one socket per protocol and network namespace can hold.
// The first handler has to stay alive for the second bind to fail.
TEST_F(Handlers, DuplicateIdentityIsRefusedAtBind) {
  Handler first(1001);
  ASSERT_NE(first.h, nullptr);
  test::StdoutCapture out;
  EXPECT_EQ(qmb_create_handler(1001), nullptr);
  EXPECT_TRUE(has_diag(out.text(), "network_bind", "bind: Address already in use\n")) << out.text();
}

// Creation must bind before it sends anything, or a refused duplicate would tell peers about a
// handler that does not exist. A raw socket in all three groups listens for such traffic.
TEST_F(Handlers, FailedCreationSaysNothingToThePeers) {
  Handler first(1021);
  // Listens to every reserved group, as a peer's handler does.
  int groups = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 1022;
  addr.nl_groups = 0x7;
  // Bound after the first handler exists, so that handler's own creation messages are not in this
  // queue to be mistaken for the failed one's.
  ASSERT_EQ(bind(groups, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  {
    test::StdoutCapture quiet;
    EXPECT_EQ(qmb_create_handler(1021), nullptr);
  }
  // One byte is enough: a longer datagram is cut to fit and recv still returns 1. With
  // MSG_DONTWAIT an empty queue gives -1 at once.
  char byte;
  EXPECT_LT(recv(groups, &byte, 1, MSG_DONTWAIT), 0) << "no goodbye, advertisement or probe was sent";
  // The counter-check: without it, a socket that could hear nothing would pass the silence test
  // too.
  Handler second(1023);
  EXPECT_GT(recv(groups, &byte, 1, MSG_DONTWAIT), 0) << "a created handler is heard";
  close(groups);
}

// The other arguments are acceptable, for instance 40 lies above the reserved ids, so the null
// handler is what gets refused.
TEST_F(Handlers, NullHandlerIsRefusedEverywhere) {
  test::StdoutCapture out;
  EXPECT_EQ(qmb_get_uid(nullptr), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_get_sockfd(nullptr), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_get_log_sockfd(nullptr), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_receive(nullptr), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_attach_event(nullptr, 40, record_a), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_detach_event(nullptr, 40, record_a), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_send(nullptr, 40, "x", 1), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_sendto(nullptr, 3, 40, "x", 1, 2), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_log_sendto(nullptr, 3, 40, "x", 1, 2), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_get_sender_cred(nullptr, nullptr, nullptr), QMB_ERR_INVALID);
  qmb_destroy_handler(nullptr);
  // The text is the same for both calls, so the function name is what tells the diagnostics apart.
  EXPECT_TRUE(has_diag(out.text(), "qmb_get_uid", "params sanity check failed.\n"));
  EXPECT_TRUE(has_diag(out.text(), "qmb_attach_event", "params sanity check failed.\n"));
}

TEST_F(Handlers, AttachRulesAndTheirCodes) {
  Handler watcher(1003);
  Handler h(1002);
  ASSERT_NE(h.h, nullptr);
  ASSERT_NE(watcher.h, nullptr);
  // The watcher must know the handler before the attaches, so that the last check sees an update
  // and not a first meeting.
  ASSERT_TRUE(pump(watcher, 1000, [&] { return neighbor_mids(watcher, 1002).has_value(); }));
  test::StdoutCapture out;
  // Ids up to 32 are reserved: 32 is refused here and 33 is accepted below.
  EXPECT_EQ(qmb_attach_event(h, 32, record_a), QMB_ERR_RESERVED);
  EXPECT_EQ(qmb_detach_event(h, 3, record_a), QMB_ERR_RESERVED);
  EXPECT_EQ(qmb_attach_event(h, 33, nullptr), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_attach_event(h, 33, record_a), 0);
  EXPECT_EQ(qmb_attach_event(h, 33, record_a), QMB_ERR_EXISTS);
  // A second callback on the same id is a new entry. Only the same pair of id and callback counts
  // as a duplicate.
  EXPECT_EQ(qmb_attach_event(h, 33, record_b), 0);
  const std::string text = out.text();
  EXPECT_TRUE(has_diag(text, "qmb_attach_event", "mid 32 is reserved.\n")) << text;
  EXPECT_TRUE(has_diag(text, "qmb_detach_event", "mid 3 is reserved.\n")) << text;
  EXPECT_TRUE(has_diag(text, "qmb_attach_event", "callback for mid(33) exists.\n")) << text;
  // Three reserved entries plus the two successful attaches. The refused ones left nothing behind.
  EXPECT_EQ(h->event_count, 5);
  // Each successful attach re-advertised the whole list.
  EXPECT_TRUE(pump(watcher, 1000, [&] {
    // The advertisement has one id per entry, newest first, so an id with two callbacks appears
    // twice.
    return neighbor_mids(watcher, 1002) == std::vector<uint32_t>{33, 33, 2, 1, 3};
  }));
}

TEST_F(Handlers, EveryCallbackForAnIdRunsNewestFirst) {
  Handler h(1004);
  Handler peer(1005);
  ASSERT_EQ(qmb_attach_event(h, 60, record_a), 0);
  ASSERT_EQ(qmb_attach_event(h, 60, record_b), 0);
  // An entry for another id with the same callback. If dispatch ignored the id, a third call would
  // be recorded.
  ASSERT_EQ(qmb_attach_event(h, 61, record_a), 0);
  // Sending through peer->fd, the socket bound to the peer's port, is what makes the sender read
  // 1005.
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 60, "abc", 3, 1004), 0);
  ASSERT_TRUE(pump(h, 1000, [] { return calls.size() >= 2; }));
  ASSERT_EQ(calls.size(), 2u);
  // record_b was attached last, so its tag 1 comes first.
  EXPECT_EQ(calls[0].which, 1);
  EXPECT_EQ(calls[1].which, 0);
  EXPECT_EQ(calls[0].payload, "abc");
  EXPECT_EQ(calls[0].sender, 1005u);
}

TEST_F(Handlers, UnhandledIdIsCheckedAndDropped) {
  Handler h(1006);
  Handler peer(1007);
  ASSERT_EQ(qmb_attach_event(h, 60, record_a), 0);
  pump(h, 20);  // the peer's advertisement and probe
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 99, "zz", 2, 1006), 0);
  usleep(10000);
  test::StdoutCapture out;
  // Returns 0, as for a handled message, and takes the datagram off the queue: the next receive
  // finds nothing. An id without a callback is no error and prints nothing.
  EXPECT_EQ(qmb_receive(h), 0);
  EXPECT_EQ(qmb_receive(h), QMB_ERR_NOMSG);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Handlers, DetachUnknownEntryIsNotAnErrorAndReadvertises) {
  Handler watcher(1009);  // first, so it hears the creation advertisement
  Handler h(1008);
  ASSERT_TRUE(pump(watcher, 1000, [&] { return neighbor_mids(watcher, 1008).has_value(); }));
  // The list of ids will not change, so comparing it could not reveal a new advertisement. With
  // the neighbor forgotten, its return proves that one was sent.
  ASSERT_EQ(qmb_delete_neighbor(watcher, nullptr, 0, 1008), 0);  // forget it, to see the next advertisement
  test::StdoutCapture out;
  EXPECT_EQ(qmb_detach_event(h, 77, record_a), 0);
  char expected[128];
  // Formatted here with %p as well, so the pointer text matches whatever the C library prints.
  snprintf(expected, sizeof(expected), "handler->id[1008] msg[77] handler[%p] not found!\n",
           reinterpret_cast<void *>(record_a));
  EXPECT_TRUE(has_diag(out.text(), "qmb_detach_event", expected)) << out.text();
  EXPECT_TRUE(pump(watcher, 1000, [&] { return neighbor_mids(watcher, 1008).has_value(); }));
}

TEST_F(Handlers, DetachRemovesTheEntryAndTellsPeers) {
  Handler watcher(1011);
  Handler h(1010);
  ASSERT_EQ(qmb_attach_event(h, 70, record_a), 0);
  // Waits for the exact list, not just for the neighbor. The creation advertisement already says
  // {2, 1, 3}, and stopping there would let the last check pass without the detach being heard.
  ASSERT_TRUE(pump(watcher, 1000, [&] { return neighbor_mids(watcher, 1010) == std::vector<uint32_t>{70, 2, 1, 3}; }));
  test::StdoutCapture out;
  EXPECT_EQ(qmb_detach_event(h, 70, record_a), 0);
  char expected[96];
  snprintf(expected, sizeof(expected), "detach msg[70] handler[%p]\n", reinterpret_cast<void *>(record_a));
  EXPECT_TRUE(has_diag(out.text(), "unlink_event_locked", expected)) << out.text();
  EXPECT_EQ(h->event_count, 3);
  // Group membership belongs to the reserved entries, so attaching and detaching user ids leaves
  // it alone.
  EXPECT_EQ(h->groups, 0x7u);
  EXPECT_TRUE(pump(watcher, 1000, [&] { return neighbor_mids(watcher, 1010) == std::vector<uint32_t>{2, 1, 3}; }));
}

TEST_F(Handlers, EmptySocketGivesMinusSixSilently) {
  Handler h(1012);
  // Clears what the handler's creation may have put in its own queue, so the receive below meets
  // an empty socket.
  pump(h, 20);
  test::StdoutCapture out;
  EXPECT_EQ(qmb_receive(h), QMB_ERR_NOMSG);
  EXPECT_EQ(out.text(), "");
}

std::atomic<int> self_detach_calls{0};
// Runs inside the dispatch of the entry it detaches. A detach that waited for running callbacks,
// as one from another thread does, would deadlock here.
int detach_myself(qmb_handler *h, const void *, int, uint32_t) {
  self_detach_calls++;
  // Must not wait for itself; the entry goes when this call returns.
  EXPECT_EQ(qmb_detach_event(h, 80, detach_myself), 0);
  EXPECT_EQ(qmb_detach_event(h, 80, detach_myself), 0) << "already detached: not found";
  return 0;
}

// Message "1" runs detach_myself and then record_a; message "2" runs record_a alone. That gives
// one self-detach, two recorded calls and 3 + 1 = 4 entries.
TEST_F(Handlers, CallbackDetachingItselfTakesEffectWhenItReturns) {
  Handler h(1013);
  Handler peer(1014);
  // Attached first, so it comes after detach_myself in the list. This shows that dispatch carries
  // on past an entry that removes itself.
  ASSERT_EQ(qmb_attach_event(h, 80, record_a), 0);
  ASSERT_EQ(qmb_attach_event(h, 80, detach_myself), 0);
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 80, "1", 1, 1013), 0);
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 80, "2", 1, 1013), 0);
  ASSERT_TRUE(pump(h, 1000, [] { return calls.size() >= 2; }));
  EXPECT_EQ(self_detach_calls.load(), 1);
  EXPECT_EQ(calls.size(), 2u) << "the older entry still ran for both";
  EXPECT_EQ(h->event_count, 4);
  // Attaching it again works once it is gone.
  EXPECT_EQ(qmb_attach_event(h, 80, detach_myself), 0);
}

std::atomic<bool> slow_running{false};
std::atomic<bool> slow_done{false};
// Raises one flag on entry and the other just before returning. The sleep leaves the other thread
// time to call detach while the callback is still running.
int slow_callback(qmb_handler *, const void *, int, uint32_t) {
  slow_running = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  slow_done = true;
  return 0;
}

// Once detach returns, the caller may free what the callback uses, so it must not return while the
// callback is running on another thread.
TEST_F(Handlers, DetachFromAnotherThreadWaitsForTheRunningCallback) {
  Handler h(1015);
  Handler peer(1016);
  ASSERT_EQ(qmb_attach_event(h, 81, slow_callback), 0);
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 81, "x", 1, 1015), 0);
  std::thread receiver([&] { pump(h, 1000, [] { return slow_done.load(); }); });
  while (!slow_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(qmb_detach_event(h, 81, slow_callback), 0);
  // Checked before the join: afterwards the flag would be set whether or not detach had waited.
  EXPECT_TRUE(slow_done.load()) << "detach returned while the callback still ran";
  receiver.join();
  // qmb_handles_mid_locked expects the caller to hold the mutex. The guard is declared after the
  // handler, so it is released before the handler is destroyed.
  qmb::LockGuard lock(h->mutex);
  EXPECT_FALSE(qmb_handles_mid_locked(h, 81));
}

// Starts from values the call must overwrite, so an output left unset shows up as 12345 or -1.
int check_cred(qmb_handler *h, const void *, int, uint32_t) {
  uint32_t uid = 12345;
  int32_t pid = -1;
  EXPECT_EQ(qmb_get_sender_cred(h, &uid, &pid), 0);
  calls.push_back({static_cast<int>(pid), uid, "", 0});
  return 0;
}

TEST_F(Handlers, CallbackReadsTheSendersCredentials) {
  Handler h(1017);
  Handler peer(1018);
  ASSERT_EQ(qmb_attach_event(h, 82, check_cred), 0);
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 82, nullptr, 0, 1017), 0);
  ASSERT_TRUE(pump(h, 1000, [] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].which, getpid());
  EXPECT_EQ(calls[0].mid, getuid());
  // The null outputs are not the reason for the failure: a null pid is accepted during a callback
  // in receiving_callback. What is missing is a message being dispatched.
  EXPECT_EQ(qmb_get_sender_cred(h, nullptr, nullptr), QMB_ERR_FAIL) << "only valid during a callback";
}

// A callback that waits for a second message by receiving itself, then
// looks at what it was given and at who sent it.
struct NestedSeen {
  std::string outer_payload_after, inner_payload, later_payload;
  // Starts at -1, so a 0 can only come from a credential lookup that succeeded.
  int outer_cred_after = -1;
  uint32_t inner_sender = 0;
};
NestedSeen nested_seen;

int inner_callback(qmb_handler *, const void *p, int n, uint32_t sender) {
  nested_seen.inner_payload.assign(static_cast<const char *>(p), static_cast<size_t>(n));
  nested_seen.inner_sender = sender;
  return 0;
}
// Runs after receiving_callback for the same message, so it shows whether dispatch still hands on
// the outer payload once a nested receive has finished.
int later_callback(qmb_handler *, const void *p, int n, uint32_t) {
  nested_seen.later_payload.assign(static_cast<const char *>(p), static_cast<size_t>(n));
  return 0;
}
// The nested qmb_receive runs inner_callback on this thread before it returns. The loop retries
// only while nothing is waiting; any other result ends it.
int receiving_callback(qmb_handler *h, const void *p, int n, uint32_t) {
  // A copy taken before the nested receive. Reading through p again afterwards is the actual test,
  // as p points to memory the inner message might have overwritten.
  const std::string before(static_cast<const char *>(p), static_cast<size_t>(n));
  while (qmb_receive(h) == QMB_ERR_NOMSG) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  nested_seen.outer_payload_after.assign(static_cast<const char *>(p), static_cast<size_t>(n));
  EXPECT_EQ(nested_seen.outer_payload_after, before);
  uint32_t uid = 12345;
  nested_seen.outer_cred_after = qmb_get_sender_cred(h, &uid, nullptr);
  return 0;
}

TEST_F(Handlers, AReceiveInsideACallbackLeavesTheOuterMessageAlone) {
  // Global state that the fixture does not reset. The pump below stops on later_payload, so an old
  // value would end it too early.
  nested_seen = {};
  Handler h(1021);
  Handler peer(1022);
  ASSERT_EQ(qmb_attach_event(h, 84, later_callback), 0);      // runs second
  ASSERT_EQ(qmb_attach_event(h, 84, receiving_callback), 0);  // runs first
  ASSERT_EQ(qmb_attach_event(h, 85, inner_callback), 0);
  ASSERT_EQ(qmb_sendto(peer, peer->fd, 84, "outer message", 13, 1021), 0);
  // At 36 bytes against 13, it would overwrite the whole outer payload if both shared a buffer.
  // Going through ls_fd gives it a sender port other than 1022, so the two messages can be told
  // apart.
  ASSERT_EQ(qmb_sendto(peer, peer->ls_fd, 85, "inner, and longer than the outer one", 36, 1021), 0);
  ASSERT_TRUE(pump(h, 1000, [] { return !nested_seen.later_payload.empty(); }));
  EXPECT_EQ(nested_seen.inner_payload, "inner, and longer than the outer one");
  EXPECT_NE(nested_seen.inner_sender, 1022u) << "the inner message came from the local send socket";
  EXPECT_EQ(nested_seen.outer_payload_after, "outer message") << "the outer payload after the inner receive";
  EXPECT_EQ(nested_seen.later_payload, "outer message") << "the later callback gets the outer message";
  EXPECT_EQ(nested_seen.outer_cred_after, 0) << "the outer sender's credentials are back";
  EXPECT_EQ(qmb_get_sender_cred(h, nullptr, nullptr), QMB_ERR_FAIL) << "and gone after the dispatch";
}

TEST_F(Handlers, ADatagramFromAnotherKindOfSocketIsNotTakenForAnOverrun) {
  Handler h(1023);
  ASSERT_NE(h.h, nullptr);
  // A datagram whose source address is not a netlink one: the receive
  // fails, and must not leave the error number of an earlier call behind.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  // Puts one end of a Unix socket pair under the handler's descriptor number. The handler goes on
  // using h->fd and now reads datagrams without a netlink source address.
  ASSERT_EQ(dup2(pair[0], h->fd), h->fd);
  ASSERT_EQ(send(pair[1], "not netlink", 11, 0), 11);
  // A receive that succeeds leaves errno alone, so this value would still be there when the
  // address is rejected. Netlink reports a queue overrun as ENOBUFS, and code that trusted errno
  // would take this for one.
  errno = ENOBUFS;  // what an earlier overrun left
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_receive(h), QMB_ERR_NOMSG);
    EXPECT_TRUE(has_diag(out.text(), "network_receive", "recv: ")) << out.text();
  }
  EXPECT_EQ(h->rediscover, 0) << "no overrun happened";
  close(pair[0]);
  close(pair[1]);
}

int check_cred_of_each(qmb_handler *h, const void *p, int n, uint32_t sender) {
  uint32_t uid = 12345;
  int32_t pid = -1;
  EXPECT_EQ(qmb_get_sender_cred(h, &uid, &pid), 0);
  calls.push_back({static_cast<int>(pid), uid, std::string(static_cast<const char *>(p), static_cast<size_t>(n)),
                   sender});
  return 0;
}

// Six datagrams wait: "a", 8192 bytes, an empty one, the damaged one, "dd" and 300 bytes. The
// first batch takes three and the second the other three, but only five reach the callback, as the
// damaged one counts as handled.
TEST_F(Handlers, ABatchDispatchesEveryWaitingMessageInOrderAndDropsABadOne) {
  Handler h(1024);
  Handler peer(1025);
  ASSERT_EQ(qmb_attach_event(h, 86, check_cred_of_each), 0);
  // Empties the queue of the peer's creation messages, which would otherwise add to the batch
  // counts.
  pump(h, 20);
  EXPECT_EQ(qmb_receive_batch(h, 16), QMB_ERR_NOMSG) << "nothing waiting";
  const std::vector<std::string> payloads = {"a", std::string(8192, 'b'), "", "dd", std::string(300, 'e')};
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_EQ(qmb_sendto(peer, peer->fd, 86, payloads[i].data(), static_cast<unsigned>(payloads[i].size()), 1024), 0);
    if (i == 2) {  // a sealed message changed afterwards, between the others
      qmb_msg_buffer buf{};
      auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
      ASSERT_EQ(qmb_pack_msg(msg, 1025, 86, "zzzz", 4, 1024), 0);
      // The header is 20 bytes, so this is the second payload byte. The CRC no longer matches, and
      // 20 + 4 + 4 = 28 bytes are sent.
      buf.data[21] ^= 1;
      ASSERT_EQ(network_send(peer->fd, msg, 28, 1024, 0, 1025), 0);
    }
  }
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_receive_batch(h, 3), 3) << "at most max";
    EXPECT_EQ(qmb_receive_batch(h, 16), 3) << "the rest";
    EXPECT_TRUE(has_diag(out.text(), "qmb_receive", "msg sanity check fail.\n")) << out.text();
  }
  ASSERT_EQ(calls.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(calls[i].payload, payloads[i]) << i;
    // Credentials are checked per message: a batch must present those of the message being
    // dispatched, not of the last one read.
    EXPECT_EQ(calls[i].which, getpid()) << i;
    EXPECT_EQ(calls[i].mid, getuid()) << i;
    EXPECT_EQ(calls[i].sender, 1025u) << i;
  }
  EXPECT_EQ(qmb_get_sender_cred(h, nullptr, nullptr), QMB_ERR_FAIL) << "only valid during a callback";
  EXPECT_EQ(qmb_receive_batch(h, 16), QMB_ERR_NOMSG);
  EXPECT_EQ(qmb_receive_batch(h, 0), QMB_ERR_INVALID);
  EXPECT_EQ(qmb_receive_batch(nullptr, 1), QMB_ERR_INVALID);
}

TEST_F(Handlers, OversizedAndMalformedDatagramsAreDropped) {
  Handler h(1019);
  Handler peer(1020);
  ASSERT_EQ(qmb_attach_event(h, 83, record_a), 0);
  pump(h, 20);
  // A 16-byte netlink header followed by 9000 bytes, more than the largest message of 20 + 8192 +
  // 4 = 8216.
  std::vector<uint8_t> frame(16 + 9000, 0);
  uint32_t claimed = 9000;
  // The netlink header begins with its 32-bit length in host byte order. The rest stays zero.
  memcpy(frame.data(), &claimed, 4);
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = 1019;
  // Sent with plain sendto, as the packing function refuses payloads over 8192 bytes.
  ASSERT_GT(sendto(peer->fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
  usleep(10000);
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_receive(h), QMB_ERR_LENGTH);
    EXPECT_TRUE(has_diag(out.text(), "qmb_receive", "receive message len beyond maxlen.\n")) << out.text();
  }
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  ASSERT_EQ(qmb_pack_msg(msg, 1020, 83, "abcd", 4, 1019), 0);
  buf.data[21] ^= 1;  // payload changed after sealing
  ASSERT_EQ(network_send(peer->fd, msg, 28, 1019, 0, 1020), 0);
  usleep(10000);
  {
    test::StdoutCapture out;
    // A single receive returns the code of the failed check, whereas a batch counts the bad
    // message and goes on.
    EXPECT_EQ(qmb_receive(h), QMB_ERR_CRC);
    EXPECT_TRUE(has_diag(out.text(), "qmb_receive", "msg sanity check fail.\n")) << out.text();
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace

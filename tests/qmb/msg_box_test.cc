// The message box: one handler per process, refused ids, receiving in
// batches, and log records pushed to the monitor. The box lives once per
// process, so every case runs in a fresh child process.
#include <linux/netlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "qmb/msg.h"
#include "qmb/qmb_internal.h"
#include "support/log_capture.h"

namespace {

using bustest::has_diag;
using bustest::in_child_process;
using bustest::neighbor_mids;
using bustest::Peer;
using bustest::Received;

// Whether some socket of this namespace holds the port.
bool port_taken(uint32_t port) {
  // Tests the port by trying to bind it, and counts any bind failure as taken. Closing the socket
  // frees the port again, so the probe does not disturb a later check.
  int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  bool taken = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0;
  close(fd);
  return taken;
}

// Receives on the box until done() or timeout_ms.
bool pump_box(int timeout_ms, const std::function<bool()> &done) {
  // Counts the sleeps, not the clock, so time spent in callbacks comes on top of timeout_ms.
  // Receiving goes first in each round, so messages already waiting can satisfy done() without a
  // sleep.
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    msg_recv_handler(msg_get_fd());
    if (done()) return true;
    usleep(5000);
  }
  // One last look after the final sleep, for a condition that another thread may have met
  // meanwhile.
  return done();
}

// Atomic because in one case a second thread runs the callbacks while the main thread is inside a
// send.
std::atomic<int> box_calls{0};
int count_call(qmb_handler *, const void *, int, uint32_t) {
  box_calls++;
  return 0;
}

TEST(MessageBox, RefusesReservedRangesAndPassesTheRest) {
  in_child_process([] {
    // The peer listens for 12289 as well, so the refusal of that id cannot be put down to a lack
    // of receivers.
    Peer peer(3001, {12289, 33});
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(msg_box_init(3000), 0);
    // The box sends to the neighbors it knows, so it has to learn of the peer before the sends.
    ASSERT_TRUE(pump_box(2000, [] { return neighbor_mids(g_msg_box_handler, 3001).has_value(); }));
    struct Case {
      uint32_t mid;
      int expected;
    } sends[] = {{32, -1}, {12289, -1}, {20480, -1}, {1, -1}, {33, 0}, {20481, 0}};
    // The cases sit on the edges: up to 32 refused and 33 sent, 12289 to 20480 refused and 20481
    // accepted. The last one succeeds although no handler for it is attached yet.
    for (const Case &c : sends) EXPECT_EQ(msg_send(c.mid, "x", 1), c.expected) << c.mid;
    EXPECT_EQ(msg_attach_handler(32, count_call), -1);
    EXPECT_EQ(msg_attach_handler(12289, count_call), -1);
    EXPECT_EQ(msg_detach_handler(20480, count_call), -1);
    EXPECT_EQ(msg_sendto(12289, "x", 1, 3001), -1);
    EXPECT_EQ(msg_sendto(20481, "x", 1, 3001), -1) << "handler-local id to another handler";
    std::optional<Received> r = peer.next();
    ASSERT_TRUE(r.has_value());
    // 12289 was tried before 33, so it would have arrived first had it slipped through.
    EXPECT_EQ(r->mid, 33u) << "12289 was not sent";
    ASSERT_EQ(msg_attach_handler(20481, count_call), 0);
    // Ids from 20481 stay within a handler: the same call with 3001 as destination was refused
    // above.
    EXPECT_EQ(msg_sendto(20481, "x", 1, 3000), 0) << "to its own id";
    EXPECT_TRUE(pump_box(1000, [] { return box_calls.load() == 1; }));
    EXPECT_EQ(msg_detach_handler(20481, count_call), 0);
  });
}

TEST(MessageBox, SecondInitKeepsTheFirstHandler) {
  in_child_process([] {
    ASSERT_EQ(msg_box_init(3010), 0);
    qmb_handler *first = g_msg_box_handler;
    // Reports success but ignores the new id. Callers cannot tell from the result which id the box
    // holds.
    EXPECT_EQ(msg_box_init(3011), 0);
    EXPECT_EQ(g_msg_box_handler, first);
    EXPECT_EQ(qmb_get_uid(g_msg_box_handler), 3010);
    // A second handler created and then forgotten would still hold this port.
    EXPECT_FALSE(port_taken(3011));
  });
}

TEST(MessageBox, ConcurrentFirstInitsCreateOneHandler) {
  in_child_process([] {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Starts at a value that init is not expected to return, so a thread that stored nothing would
    // be noticed.
    std::vector<int> results(kThreads, -9);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready++;
        // Spins until all eight threads are here, so their init calls start as close together as
        // possible. Sleeping instead would spread them out and make a race less likely.
        while (ready.load() < kThreads) {
        }
        results[i] = msg_box_init(3020 + i);
      });
    }
    for (auto &t : threads) t.join();
    int bound = 0;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i], 0);
      // The eight ids differ, so each handler created would hold a port of its own. One taken port
      // out of 3020 to 3027 means one handler.
      bound += port_taken(3020 + i) ? 1 : 0;
    }
    EXPECT_EQ(bound, 1) << "exactly one handler was created";
    ASSERT_NE(g_msg_box_handler, nullptr);
    EXPECT_TRUE(port_taken(static_cast<uint32_t>(qmb_get_uid(g_msg_box_handler))));
  });
}

TEST(MessageBox, FailedInitLeavesNoBoxAndNoLog) {
  in_child_process([] {
    // Holds the port, which makes the bind inside msg_box_init fail.
    Peer holder(3040, {});
    ASSERT_TRUE(holder.ok());
    test::StdoutCapture out;
    EXPECT_EQ(msg_box_init(3040), -1);
    EXPECT_EQ(g_msg_box_handler, nullptr);
    EXPECT_EQ(msg_debug(3, "f", 1, "x"), -1);
    EXPECT_EQ(msg_push_log(3, "f", 1, "x"), -1);
    EXPECT_TRUE(has_diag(out.text(), "msg_push_log", "msgbox: do not init ready.\n")) << out.text();
    // The failure is not remembered: the one-time creation must stay open until it succeeds.
    EXPECT_EQ(msg_box_init(3041), 0) << "a later call may still create it";
  });
}

TEST(MessageBox, ReceiveHandlesWaitingMessagesInBatchesOfTwenty) {
  in_child_process([] {
    ASSERT_EQ(msg_box_init(3050), 0);
    ASSERT_EQ(msg_attach_handler(40, count_call), 0);
    usleep(10000);
    // Takes the box's own creation traffic out of the queue, so the counts below concern id 40
    // alone.
    msg_recv_handler(msg_get_fd());  // nothing of ours yet
    for (int i = 0; i < 3; ++i) ASSERT_EQ(msg_send(40, &i, sizeof(i)), 0);
    usleep(10000);
    // Three messages do not fill a batch, so the call runs on to the empty queue and returns that
    // code. Callers should read QMB_ERR_NOMSG as drained, not as a failure.
    EXPECT_EQ(msg_recv_handler(msg_get_fd()), QMB_ERR_NOMSG);
    EXPECT_EQ(box_calls.load(), 3);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(msg_send(40, &i, sizeof(i)), 0);
    usleep(10000);
    // Of 25 messages this call handles 20, making 3 + 20 = 23. The next handles 5, making 28, and
    // meets the empty queue.
    EXPECT_EQ(msg_recv_handler(msg_get_fd()), 0) << "20 handled, more waiting";
    EXPECT_EQ(box_calls.load(), 23);
    EXPECT_EQ(msg_recv_handler(msg_get_fd()), QMB_ERR_NOMSG);
    EXPECT_EQ(box_calls.load(), 28);
    test::StdoutCapture out;
    EXPECT_EQ(msg_recv_handler(msg_get_fd() + 100), -1);
    EXPECT_TRUE(has_diag(out.text(), "msg_recv_handler", "msg_recv_handler: invalid fd.\n"));
  });
}

TEST(MessageBox, PushLogSendsATruncatedRecordToTheMonitor) {
  in_child_process([] {
    Peer monitor(MSG_MONITOR_ID, {LOG_RECORD_MSG});
    ASSERT_TRUE(monitor.ok());
    ASSERT_EQ(msg_box_init(3060), 0);
    // Pushing is silent when no monitor is known, so without this wait the records would simply
    // not be sent.
    ASSERT_TRUE(pump_box(2000, [] { return neighbor_mids(g_msg_box_handler, MSG_MONITOR_ID).has_value(); }));
    struct Case {
      size_t function_len, text_len;
    } cases[] = {{31, 158}, {40, 300}, {5, 0}};
    for (const Case &c : cases) {
      const std::string function(c.function_len, 'f');
      const std::string text(c.text_len, 't');
      const int32_t before = static_cast<int32_t>(time(nullptr));
      ASSERT_EQ(msg_push_log(2, function.c_str(), 77, "%s", text.c_str()), 0);
      std::optional<Received> r = monitor.next();
      ASSERT_TRUE(r.has_value());
      // The record has a fixed size whatever the text length, and receivers may check for it, as
      // take_record does.
      ASSERT_EQ(r->payload.size(), sizeof(msg_log_record));
      EXPECT_EQ(r->mid, LOG_RECORD_MSG);
      msg_log_record record;
      memcpy(&record, r->payload.data(), sizeof(record));
      EXPECT_EQ(record.level, 2);
      EXPECT_EQ(record.line, 77);
      EXPECT_GE(record.time, before);
      // Allows for the clock moving on by a second or two between the two readings.
      EXPECT_LE(record.time, before + 2);
      EXPECT_EQ(std::string(record.function), function.substr(0, 31));
      EXPECT_EQ(std::string(record.text), text.substr(0, 158));
      // Even a text of 300 characters leaves the last two bytes zero, so the record can be read as
      // a C string.
      EXPECT_EQ(record.text[158], '\0');
      EXPECT_EQ(record.text[159], '\0');
      EXPECT_EQ(r->pid, getpid());
    }
    EXPECT_EQ(msg_push_log(1, nullptr, 1, "x"), -1);
    EXPECT_EQ(msg_push_log(1, "f", 1, nullptr), -1);
  });
}

TEST(MessageBox, PushLogIsSilentWithoutAMonitor) {
  in_child_process([] {
    Peer other(MSG_MONITOR_ID, {35});  // at the monitor's identity, without its log record
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(msg_box_init(3070), 0);
    ASSERT_TRUE(pump_box(2000, [] { return neighbor_mids(g_msg_box_handler, MSG_MONITOR_ID).has_value(); }));
    {
      test::StdoutCapture out;
      // Having nobody to send to is no failure, so the caller gets 0 and nothing is printed.
      EXPECT_EQ(msg_push_log(3, "f", 1, "nobody listens"), 0);
      EXPECT_EQ(out.text(), "");
    }
    // A marker: messages from the box arrive in order, so a log record sent before it would be the
    // first thing received.
    ASSERT_EQ(msg_sendto(35, "sync", 4, MSG_MONITOR_ID), 0);
    std::optional<Received> r = other.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mid, 35u) << "no log record came first";
    other.quit();
    ASSERT_TRUE(pump_box(2000, [] { return !neighbor_mids(g_msg_box_handler, MSG_MONITOR_ID).has_value(); }));
    test::StdoutCapture out;
    EXPECT_EQ(msg_push_log(3, "f", 1, "nobody at all"), 0);
    EXPECT_EQ(out.text(), "");
  });
}

// The payload of a state report: a name in a fixed 64-byte field, then the process id.
struct state_report {
  char name[64];
  int32_t pid;
};
// The struct is sent as raw bytes, so padding would change the message.
static_assert(sizeof(state_report) == 68);

// Zeroing first leaves no stray stack bytes in the message. Copying at most 63 characters keeps
// the final zero, so a longer name is cut but still terminated.
state_report report_named(const char *name) {
  state_report r{};
  strncpy(r.name, name, sizeof r.name - 1);
  r.pid = getpid();
  return r;
}

// Makes the box `id` and waits until it knows `monitor`, a handler at 5000
// in this process (pumped meanwhile, to answer the box's probe); then fills
// the monitor's queue, as a busy monitor's is.
void box_beside_a_full_monitor(qmb_handler *monitor, uint32_t id) {
  // The fatal checks return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  // The queue is filled last because the monitor must first hear the probe and answer it.
  ASSERT_EQ(msg_box_init(id), 0);
  ASSERT_TRUE(pump_box(2000, [&] {
    bustest::pump(monitor, 1);
    return neighbor_mids(g_msg_box_handler, MSG_MONITOR_ID).has_value();
  }));
  test::StdoutCapture refusal;
  ASSERT_TRUE(bustest::fill_receive_queue(MSG_MONITOR_ID));
}

msg_lost_counts lost_now() {
  // Starts with all bits set, so a counter the call did not fill in would stand out.
  msg_lost_counts lost{~0ull, ~0ull};
  EXPECT_EQ(msg_get_lost(&lost), 0);
  return lost;
}

TEST(MessageBox, LogsAndStateReportsGoOnlyToAMonitorOfATrustedUser) {
  in_child_process([] {
    ASSERT_EQ(msg_box_init(3090), 0);
    // Another user's process took 5000 first (no groups: those need
    // privilege) and tells the box it is the monitor.
    int got = -1;
    // Runs the other user's process from a thread because this one has to keep pumping the box
    // until it hears the advertisement. got may be read after the join.
    std::thread squatter([&] {
      got = bustest::in_child_as(bustest::kNobody, nullptr, [] {
        int sock = network_init();
        // Setup failures return 200 to 202, well away from the small count of received messages
        // that is returned otherwise.
        if (sock < 0 || network_bind(sock, MSG_MONITOR_ID, 0) != 0) return 200;
        qmb_msg_buffer buf{};
        auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
        // The payload of an advertisement is a plain list of ids. 99 is neither a log record nor a
        // state report, and serves as the end marker.
        const uint32_t mids[] = {LOG_RECORD_MSG, MSG_STATE_REPORT_MSG, 99};
        if (qmb_pack_msg(msg, MSG_MONITOR_ID, QMB_MID_ADVERTISE, mids, sizeof mids, 3090) != 0 ||
            network_send(sock, msg, QMB_MSG_LEN(sizeof mids), 3090, 0, MSG_MONITOR_ID) != 0)
          return 201;
        int taken = 0;
        for (;;) {  // until the box says it is done
          qmb_msg_buffer in{};
          int len = 0;
          uint32_t sender = 0;
          if (network_receive(sock, in.data, QMB_MAX_MSG_LEN, &len, &sender) != 0) return 202;
          const uint16_t mid = reinterpret_cast<qmb_msg *>(in.data)->mid;
          if (mid == 99) return taken;
          taken += mid == LOG_RECORD_MSG || mid == MSG_STATE_REPORT_MSG ? 1 : 0;
        }
      });
    });
    ASSERT_TRUE(pump_box(3000, [] { return neighbor_mids(g_msg_box_handler, MSG_MONITOR_ID).has_value(); }));
    {
      test::StdoutCapture quiet;
      // A withheld log record still returns 0, while a withheld state report returns -1. Both are
      // counted as lost.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(msg_push_log(3, "f", i, "root's secret %d", i), 0);
      const state_report start_done = report_named("KOVA_START_DONE");
      EXPECT_EQ(msg_send(MSG_STATE_REPORT_MSG, &start_done, sizeof start_done), -1);
      EXPECT_EQ(msg_sendto(MSG_STATE_REPORT_MSG, &start_done, sizeof start_done, MSG_MONITOR_ID), -1);
    }
    // Sent last, so anything that leaked has reached the child before it. It also shows that the
    // sender's user is not held against other ids.
    ASSERT_EQ(msg_sendto(99, "done", 4, MSG_MONITOR_ID), 0);
    squatter.join();
    EXPECT_EQ(got, 0) << "what the other user's 5000 received";
    const msg_lost_counts lost = lost_now();
    EXPECT_EQ(lost.log_records, 3u);
    // Two, because the report was tried once with msg_send and once with msg_sendto.
    EXPECT_EQ(lost.state_reports, 2u);
  });
}

TEST(MessageBox, AStateReportRefusedForAFullQueueIsSentAgain) {
  in_child_process([] {
    bustest::Handler monitor(MSG_MONITOR_ID);
    int reports = 0;
    ASSERT_EQ(qmb_attach_event(monitor, MSG_STATE_REPORT_MSG, count_call), 0);
    ASSERT_NO_FATAL_FAILURE(box_beside_a_full_monitor(monitor, 3091));
    // The monitor catches up a moment later; the report waits for it.
    std::thread catching_up([&] {
      // The delay lets the first attempt meet the full queue. It has to stay shorter than the time
      // the box goes on retrying.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      bustest::pump(monitor, 500, [] { return box_calls.load() > 0; });
      reports = box_calls.load();
    });
    const state_report start_done = report_named("KOVA_START_DONE");
    {
      test::StdoutCapture refusals;
      // Blocks while it retries and returns 0 once the monitor has made room. Refusals on the way
      // do not count as a loss.
      EXPECT_EQ(msg_send(MSG_STATE_REPORT_MSG, &start_done, sizeof start_done), 0);
    }
    catching_up.join();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(lost_now().state_reports, 0u);
  });
}

TEST(MessageBox, AStateReportStillRefusedAfterItsRetriesIsCounted) {
  in_child_process([] {
    bustest::Handler monitor(MSG_MONITOR_ID);
    ASSERT_EQ(qmb_attach_event(monitor, MSG_STATE_REPORT_MSG, count_call), 0);
    // Nothing pumps the monitor after this, so its queue stays full throughout the retries.
    ASSERT_NO_FATAL_FAILURE(box_beside_a_full_monitor(monitor, 3092));
    const state_report alive = report_named("KOVA_MAIN_ALIVE");
    const auto start = std::chrono::steady_clock::now();
    {
      test::StdoutCapture refusals;
      EXPECT_EQ(msg_sendto(MSG_STATE_REPORT_MSG, &alive, sizeof alive, MSG_MONITOR_ID), -1);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(MSG_STATE_REPORT_RETRY_MS));
    // The upper bound matters as well: the caller is blocked during the retries, so they have to
    // end. The 500 ms are slack for a slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(MSG_STATE_REPORT_RETRY_MS + 500));
    // One report is one loss, however many attempts were made for it.
    EXPECT_EQ(lost_now().state_reports, 1u);
    EXPECT_EQ(lost_now().log_records, 0u);
  });
}

std::vector<std::string> record_texts;
// Refuses a payload of another size before copying it into the struct, as memcpy would otherwise
// read past a short one.
int take_record(qmb_handler *, const void *p, int n, uint32_t) {
  msg_log_record r;
  if (n != static_cast<int>(sizeof r)) return -1;
  memcpy(&r, p, sizeof r);
  record_texts.push_back(r.text);
  return 0;
}

// Five pushes fail against the full queue. The sixth goes through, but first sends a record saying
// that 5 were lost; the seventh arrives without such a notice.
TEST(MessageBox, RecordsTheMonitorsFullQueueRefusedAreCountedAndToldInTheRing) {
  in_child_process([] {
    bustest::Handler monitor(MSG_MONITOR_ID);
    ASSERT_EQ(qmb_attach_event(monitor, LOG_RECORD_MSG, take_record), 0);
    ASSERT_NO_FATAL_FAILURE(box_beside_a_full_monitor(monitor, 3093));
    {
      test::StdoutCapture refusals;
      for (int i = 0; i < 5; ++i) EXPECT_EQ(msg_push_log(3, "f", i, "refused %d", i), 0);
    }
    EXPECT_EQ(lost_now().log_records, 5u);
    bustest::pump(monitor, 50);  // the monitor catches up
    // What the pump drained was the filling. The refused records were dropped, not kept for later.
    EXPECT_TRUE(record_texts.empty());
    EXPECT_EQ(msg_push_log(3, "f", 9, "through again"), 0);
    bustest::pump(monitor, 200, [] { return record_texts.size() >= 2; });
    EXPECT_EQ(record_texts, (std::vector<std::string>{"5 log records of pid " + std::to_string(getpid()) + " lost",
                                                      "through again"}));
    // Telling the monitor does not reset the total, so msg_get_lost still reports 5.
    EXPECT_EQ(lost_now().log_records, 5u);
    EXPECT_EQ(msg_push_log(3, "f", 10, "and on"), 0);
    bustest::pump(monitor, 200, [] { return record_texts.size() >= 3; });
    EXPECT_EQ(record_texts.back(), "and on") << "told once";
  });
}

TEST(MessageBox, DebugLogWritesOnceTheBoxExists) {
  in_child_process([] {
    EXPECT_EQ(msg_debug(3, "f", 1, "before"), -1);
    ASSERT_EQ(msg_box_init(3080), 0);
    test::StdoutCapture out;
    EXPECT_EQ(msg_debug(3, "f", 1, "after"), 0);
    EXPECT_NE(out.text().find("f():1 - after\n"), std::string::npos) << out.text();
  });
}

}  // namespace

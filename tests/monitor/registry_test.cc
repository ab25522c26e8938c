// Regular check handles, auto-recovery modules, raises and the send rule,
// over a real bus handler at 5000 and a peer at 6000 in a private namespace.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

// These are matched byte for byte against captured output, newline included, so rewording a
// message in the monitor fails the tests.
constexpr char kInvalidArg[] = "Monitor: regular check handle add error, invalid arg.\n";
constexpr char kInvalidMsg[] = "Monitor: receive invalid msg.\n";
constexpr char kAlreadyAdd[] = "Monitor: regular check handle add error, already add.\n";
constexpr char kAlreadyRegistered[] = "Monitor: register_auto_recovery_module, module already registered.\n";

// Sent as raw bytes: five int32_t make the 20 bytes check_register_cb accepts, so field order and
// size are part of the message format.
struct Register {
  int32_t id, type, module, limit, remove;
};

int send_register(Register r) { return check_register_cb(&r, sizeof r); }

int count(const std::string &text, const std::string &piece) {
  int n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
  return n;
}

using Handles = std::vector<std::pair<int32_t, int32_t>>;

class Registry : public MonitorTest {
 protected:
  // Takes everything the peer has received and drops what is not a poll, so a second call counts
  // only later polls, and notices must be counted before it.
  int polls() {
    int n = 0;
    for (const Received &r : peer->take()) n += r.mid == MODULE_POLL_MSG && r.payload.empty() ? 1 : 0;
    return n;
  }
  // Overwrites peer without freeing it, so a test that calls this again must delete the old one
  // first. TearDown() frees the last.
  void with_poll_listener() {
    peer = new BusPeer(6000, {MODULE_POLL_MSG, EXCEPTION_NOTICE_MSG});
    // Lets both handlers process the advertisements of the new peer before the test sends
    // anything.
    pump_all();
  }
};

TEST_F(Registry, DefaultHandlesAreRegisteredInOrder) {
  check_list_init();
  // list_add links at the front, so a walk meets the last default first.
  EXPECT_EQ(handles(), (Handles{{110, 1}, {114, 1}, {109, 3}, {107, 3}, {108, 3}}));
}

// The lists are expected in walk order, newest first. The three counts are how often each log line
// must appear over all messages of the case.
struct RegisterCase {
  const char *name;
  std::vector<Register> messages;
  Handles handles;
  std::vector<std::pair<int32_t, int32_t>> modules;  // (id, limit)
  int invalid_lines, already_add_lines, already_registered_lines;
};

// One message can carry both a handle and a module, and each half is checked alone. In "module
// with id 0" both halves fail on the id, giving 2 invalid lines. In "limit replaced" type 0 costs
// each of the two messages one invalid line, while the module half still works: the second message
// finds module 50, logs that it is registered and sets the limit to 7.
const RegisterCase kRegisterCases[] = {
    {"module alone", {{50, 0, 1, 0, 0}}, {}, {{50, 0}}, 1, 0, 0},
    {"module with id 0", {{0, 5, 1, 3, 0}}, {}, {}, 2, 0, 0},
    {"handle without module", {{50, 5, 0, 0, 0}}, {{50, 5}}, {}, 0, 0, 0},
    {"handle and module", {{50, 5, 1, 0, 0}}, {{50, 5}}, {{50, 0}}, 0, 0, 0},
    {"duplicate handle", {{50, 5, 0, 0, 0}, {50, 5, 0, 0, 0}}, {{50, 5}}, {}, 0, 1, 0},
    {"second type", {{50, 5, 0, 0, 0}, {50, 1, 0, 0, 0}}, {{50, 1}, {50, 5}}, {}, 0, 0, 0},
    {"limit replaced", {{50, 0, 1, 3, 0}, {50, 0, 1, 7, 0}}, {}, {{50, 7}}, 2, 0, 1},
    {"limit 0 keeps the limit", {{50, 0, 1, 3, 0}, {50, 0, 1, 0, 0}}, {}, {{50, 3}}, 2, 0, 1},
    {"remove handle keeps module", {{50, 5, 1, 0, 0}, {50, 5, 0, 0, 1}}, {}, {{50, 0}}, 0, 0, 0},
    {"remove module keeps other handle",
     {{50, 5, 1, 0, 0}, {50, 1, 0, 0, 0}, {50, 5, 1, 0, 1}},
     {{50, 1}},
     {},
     0,
     0,
     0},
    {"remove with type 0", {{50, 5, 0, 0, 0}, {50, 0, 0, 0, 1}}, {{50, 5}}, {}, 1, 0, 0},
    {"remove with id 0 and module", {{50, 5, 1, 0, 0}, {0, 5, 1, 0, 1}}, {{50, 5}}, {{50, 0}}, 2, 0, 0},
    {"remove of an absent handle", {{51, 5, 1, 0, 1}}, {}, {}, 0, 0, 0},
};

TEST_F(Registry, RegistrationMessageCombinations) {
  for (const RegisterCase &c : kRegisterCases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so each must start from empty lists.
    registry_clear();
    test::StdoutCapture out;
    // The callback answers 0 even for a rejected id or type; only the log shows the rejection.
    for (const Register &r : c.messages) EXPECT_EQ(send_register(r), 0);
    const std::string &text = out.text();
    EXPECT_EQ(handles(), c.handles);
    std::vector<std::pair<int32_t, int32_t>> got;
    {
      std::lock_guard<std::mutex> lock(g_module_lock);
      // Walks the list itself, because module(id) would hide a duplicate or a wrong order.
      for (list_head *p = g_module_list.next; p != &g_module_list; p = p->next) {
        auto *m = reinterpret_cast<recovery_module *>(p);
        got.push_back({m->id, m->limit});
        EXPECT_EQ(m->missed, 0u);
        EXPECT_EQ(m->reported, 0);
      }
    }
    EXPECT_EQ(got, c.modules);
    EXPECT_EQ(count(text, kInvalidArg), c.invalid_lines) << text;
    EXPECT_EQ(count(text, kAlreadyAdd), c.already_add_lines) << text;
    EXPECT_EQ(count(text, kAlreadyRegistered), c.already_registered_lines) << text;
  }
}

TEST_F(Registry, ReplacingTheLimitKeepsTheMissedCount) {
  with_poll_listener();
  send_register({50, 0, 1, 3, 0});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(module_check(), 0);
  // Two checks have left the count at 2, within the old limit of 3. The third makes it 3, which
  // exceeds the new limit of 2. Had the replacement cleared the count, it would be 1 and nothing
  // would be reported.
  send_register({50, 0, 1, 2, 0});
  ASSERT_NE(module(50), nullptr);
  EXPECT_EQ(module(50)->missed, 2u);
  EXPECT_EQ(module(50)->limit, 2);
  EXPECT_EQ(module_check(), 50) << "3 missed polls exceed the new limit of 2";
}

TEST_F(Registry, PayloadLengthsAreChecked) {
  using Cb = int (*)(const void *, int);
  struct Case {
    const char *name;
    Cb cb;
    // The one accepted length: two int32_t for alive and raise, five for register.
    int good;
  };
  const Case cases[] = {{"alive", module_alive_cb, 8}, {"register", check_register_cb, 20}, {"raise", event_raise_cb, 8}};
  // Longer than the largest length tried, 21, so a callback that wrongly accepted it would still
  // read inside the array.
  uint8_t payload[32] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int len : {0, c.good - 1, c.good + 1}) {
      test::StdoutCapture out;
      EXPECT_EQ(c.cb(payload, len), -1) << len;
      EXPECT_EQ(out.text(), kInvalidMsg);
    }
    test::StdoutCapture out;
    // The length is right here, so only the null check can refuse the call.
    EXPECT_EQ(c.cb(nullptr, c.good), -1);
    EXPECT_EQ(out.text(), kInvalidMsg);
  }
  EXPECT_EQ(handles(), Handles{});
}

TEST_F(Registry, RaiseRunsEveryHandleInListOrderAndReturnsTheLast) {
  with_poll_listener();
  // Type 5 answers with the send result (0); type 7 is stored but never run.
  add_check_handle(60, ACTION_NOTIFY);
  add_check_handle(60, 7);
  // The walk meets type 7 first and skips it, so the result comes from the notice.
  EXPECT_EQ(raise_event(60), 0);
  EXPECT_EQ(read_lines("/tmp/exception_file").size(), 1u);
  add_check_handle(61, 7);
  EXPECT_EQ(raise_event(61), -1) << "no action ran";
  add_check_handle(62, ACTION_NOTIFY);
  // Id 63 is never raised. Its handle shows that a raise runs only its own id: otherwise the
  // totals below would be 3 instead of 2.
  add_check_handle(63, ACTION_NOTIFY);
  add_check_handle(62, ACTION_NOTIFY + 100);
  EXPECT_EQ(raise_event(62), 0);
  std::vector<std::string> lines = read_lines("/tmp/exception_file");
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the time at the end of the line open.
  EXPECT_EQ(lines[1].rfind("62,0,0,", 0), 0u) << lines[1];
  int notices = 0;
  for (const Received &r : peer->take()) notices += r.mid == EXCEPTION_NOTICE_MSG ? 1 : 0;
  EXPECT_EQ(notices, 2);
}

TEST_F(Registry, RaiseResultIsTheLastActionRun) {
  // The init-script restart refuses without a known process (-1, and it
  // writes nothing); the notice answers 0. The handle met last decides.
  add_check_handle(90, ACTION_INIT_RESTART);
  // Handles are linked at the front, so the walk runs against the order of these calls. Id 90
  // meets the notice (0) and then the restart (-1), giving -1; id 91 meets them the other way
  // round, giving 0.
  add_check_handle(90, ACTION_NOTIFY);
  add_check_handle(91, ACTION_NOTIFY);
  add_check_handle(91, ACTION_INIT_RESTART);
  EXPECT_EQ(raise_event(90), -1);
  EXPECT_EQ(raise_event(91), 0);
  std::vector<std::string> lines = read_lines("/tmp/exception_file");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("90,0,0,", 0), 0u);
  EXPECT_EQ(lines[1].rfind("91,0,0,", 0), 0u);
}

TEST_F(Registry, RaisingZeroOrAnUnknownId) {
  test::StdoutCapture out;
  EXPECT_EQ(raise_event(0), -1);
  EXPECT_EQ(raise_event(4242), -1);
  // Exactly one line: id 0 is logged as invalid, while an unknown id fails silently.
  EXPECT_EQ(out.text(), kInvalidArg);
}

TEST_F(Registry, RaiseMessagesRunTheActions) {
  with_poll_listener();
  add_check_handle(80, ACTION_NOTIFY);
  // The two words are the id and the raise flag.
  int32_t raise0[2] = {80, 0};
  EXPECT_EQ(event_raise_cb(raise0, sizeof raise0), 0);
  EXPECT_TRUE(read_lines("/tmp/exception_file").empty()) << "raise 0 does nothing";
  int32_t raise1[2] = {80, 1};
  EXPECT_EQ(event_raise_cb(raise1, sizeof raise1), 0);
  EXPECT_EQ(module_alive_cb(raise1, sizeof raise1), 0) << "an alive message with raise set raises";
  EXPECT_EQ(read_lines("/tmp/exception_file").size(), 2u);
  int32_t unknown[2] = {81, 1};
  EXPECT_EQ(event_raise_cb(unknown, sizeof unknown), -1);
}

TEST_F(Registry, NoModulesNoPoll) {
  // With a listener in place, a count of 0 means that no poll was sent, not that nobody heard it.
  with_poll_listener();
  EXPECT_EQ(module_check(), 0);
  EXPECT_EQ(polls(), 0);
}

// A module is overdue when its missed count exceeds the limit: limit 3 is passed on run 4, limit 1
// on run 2. A limit of 0 or less acts as 24, so the report comes on run 25.
TEST_F(Registry, ModuleIsReportedOnceAfterItsLimit) {
  struct Case {
    int32_t limit;
    int reported_on;
  };
  for (Case c : {Case{3, 4}, Case{0, 25}, Case{-5, 25}, Case{1, 2}}) {
    SCOPED_TRACE(c.limit);
    registry_clear();
    // Frees id 6000 for the next listener and drops polls left from the previous case; on the
    // first pass peer is null and this does nothing.
    delete peer;
    with_poll_listener();
    send_register({50, 0, 1, c.limit, 0});
    // The three extra runs show that the report is not repeated although polls and the missed
    // count go on.
    for (int run = 1; run <= c.reported_on + 3; ++run) {
      EXPECT_EQ(module_check(), run == c.reported_on ? 50 : 0) << "run " << run;
    }
    EXPECT_EQ(polls(), c.reported_on + 3);
    EXPECT_EQ(module(50)->missed, static_cast<uint32_t>(c.reported_on + 3));
    EXPECT_EQ(module(50)->reported, 1);
  }
}

TEST_F(Registry, TwoOverdueModulesAreReportedOnTwoRuns) {
  with_poll_listener();
  send_register({51, 0, 1, 1, 0});
  send_register({52, 0, 1, 1, 0});
  // Both modules stand at 1 after this run, within their limit. The next run brings both to 2, but
  // a run returns one id only, so the other waits with its report still due.
  EXPECT_EQ(module_check(), 0);
  EXPECT_EQ(module_check(), 52) << "the newest module is met first";
  EXPECT_EQ(module_check(), 51);
  EXPECT_EQ(module_check(), 0);
}

TEST_F(Registry, AliveReportRestartsTheCount) {
  with_poll_listener();
  send_register({50, 0, 1, 2, 0});
  send_register({53, 0, 1, 2, 0});
  // Both counts reach 3 on the third run, past the limit of 2. Module 53 is newer and is reported
  // then; module 50 follows on run 4.
  for (int run = 0; run < 3; ++run) module_check();
  EXPECT_EQ(module(53)->reported, 1);
  EXPECT_EQ(module_check(), 50);
  int32_t alive[2] = {50, 0};
  EXPECT_EQ(module_alive_cb(alive, sizeof alive), 0);
  EXPECT_EQ(module(50)->missed, 0u);
  EXPECT_EQ(module(50)->reported, 0);
  EXPECT_EQ(module(53)->missed, 4u) << "other modules keep their count";
  // Module 50 counts again from 0: 1 and 2 are within the limit, and 3 is reported once more.
  // Module 53 has been reported already and stays quiet.
  EXPECT_EQ(module_check(), 0);
  EXPECT_EQ(module_check(), 0);
  EXPECT_EQ(module_check(), 50);
  int32_t stranger[2] = {99, 0};
  // An alive message from an unregistered id is accepted but adds no module, so the total stays 2.
  EXPECT_EQ(module_alive_cb(stranger, sizeof stranger), 0);
  EXPECT_EQ(modules(), 2);
}

TEST_F(Registry, FailedPollDoesNotCount) {
  send_register({50, 0, 1, 1, 0});
  qmb_handler *saved = bus_handler;
  // Without a handler the poll cannot be sent. The limit is 1, so counted failures would have
  // caused a report on the second run.
  bus_handler = nullptr;
  for (int run = 0; run < 3; ++run) EXPECT_EQ(module_check(), 0);
  // Must be put back before TearDown(), which destroys the handler through this variable.
  bus_handler = saved;
  EXPECT_EQ(module(50)->missed, 0u);
}

// Any process may listen to the poll. One that never reads has its queue
// fill up, and from then on every poll to it is refused.
TEST_F(Registry, AListenerThatNeverReadsDoesNotStopThePollsCounting) {
  with_poll_listener();
  BusPeer deaf(6001, {MODULE_POLL_MSG});
  pump_all();
  // pump_all() knows only the fixture's peer, so this listener needs its own round. It must not be
  // pumped again after its queue is filled, or there would be room for polls.
  pump({bus_handler, deaf.handler()});
  {
    test::StdoutCapture refusal;
    ASSERT_TRUE(bustest::fill_receive_queue(6001));
  }
  send_register({50, 0, 1, 3, 0});
  test::StdoutCapture refusals;
  for (int run = 0; run < 3; ++run) EXPECT_EQ(module_check(), 0);
  EXPECT_EQ(module(50)->missed, 3u);
  EXPECT_EQ(module_check(), 50) << "reported on the 4th poll";
  EXPECT_EQ(polls(), 4) << "the module's own process got every poll";
}

TEST_F(Registry, APollThatDidNotReachTheModulesOwnProcessDoesNotCount) {
  BusPeer owner(6003, {MODULE_POLL_MSG});
  pump({bus_handler, owner.handler()});
  {
    test::StdoutCapture refusal;
    ASSERT_TRUE(bustest::fill_receive_queue(6003));
  }
  Register mine{50, 0, 1, 3, 0}, other{51, 0, 1, 3, 0};
  test::StdoutCapture quiet;
  // The sender id given here ties a module to its process. The same poll is then judged per
  // module: 6003 listens but has a full queue, so module 50 is not charged, while 6005 does not
  // listen at all and module 51 is.
  check_register_from(&mine, sizeof mine, 6003);
  check_register_from(&other, sizeof other, 6005);  // a process that does not listen to the poll
  module_check();
  EXPECT_EQ(module(50)->missed, 0u);
  EXPECT_EQ(module(51)->missed, 1u);
}

TEST_F(Registry, PeriodicChecksRaiseAnOverdueModule) {
  with_poll_listener();
  // Registers both halves at once: the module with limit 1 becomes overdue on the second run, and
  // the type 5 handle is what the raise then finds to run.
  EXPECT_EQ(send_register({50, 5, 1, 1, 0}), 0);
  run_periodic_checks();
  EXPECT_TRUE(read_lines("/tmp/exception_file").empty());
  run_periodic_checks();
  std::vector<std::string> lines = read_lines("/tmp/exception_file");
  ASSERT_EQ(lines.size(), 1u);
  // The fake clock stands still, so the whole line, time included, can be compared.
  EXPECT_EQ(lines[0], "50,0,0," + std::to_string(os.now.load()));
  int notices = 0;
  for (const Received &r : peer->take()) notices += r.mid == EXCEPTION_NOTICE_MSG && r.payload.empty() ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

int local_hits = 0;
// Stands in for BusPeer on the monitor's own handler, which no peer can watch.
int count_local(qmb_handler *, const void *, int, uint32_t) {
  ++local_hits;
  return 0;
}

// Uses no fixture, so it creates and destroys the monitor's handler itself, and no FakeOs is in
// place.
TEST(MonitorSend, RefusesTheReservedRanges) {
  bus_handler = qmb_create_handler(MSG_MONITOR_ID);
  ASSERT_NE(bus_handler, nullptr);
  {
    // The listener also attaches refused ids, so a message that slipped through would show up in
    // its list. The block destroys it before the monitor's handler goes.
    BusPeer listener(6000, {33, 12288, 12289, 20480});
    ASSERT_EQ(qmb_attach_event(bus_handler, 20481, count_local), 0);
    pump({bus_handler, listener.handler()});
    uint32_t word = 7;
    // The ids lie on both sides of each border: 32 and 33, 12288 and 12289, 20480 and 20481.
    for (uint32_t id : {0u, 1u, 32u, 12289u, 15000u, 20480u}) EXPECT_EQ(monitor_send(id, &word, 4), -1) << id;
    for (uint32_t id : {33u, 12288u, 20481u}) EXPECT_EQ(monitor_send(id, &word, 4), 0) << id;
    // A message to the monitor's own handler waits in its queue until pumped, so the counter is
    // still 0 before this.
    pump({bus_handler});
    EXPECT_EQ(local_hits, 1) << "20481 is delivered to the monitor's own handler";
    std::vector<uint32_t> got;
    for (const Received &r : listener.take()) {
      got.push_back(r.mid);
      EXPECT_EQ(r.payload, bytes_of(word));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{33, 12288}));
  }
  qmb_destroy_handler(bus_handler);
  // Cleared so that later code finds null instead of a destroyed handler.
  bus_handler = nullptr;
}

}  // namespace
}  // namespace monitor_test

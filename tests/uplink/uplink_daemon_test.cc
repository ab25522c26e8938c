// The uplink's daemon without a broker: what it spools from the exception
// file, the bus and its clock, and what a restart keeps.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uplink/uplink_internal.h"

namespace uplink {
namespace {

// Drives a Daemon by hand against a temporary folder and a socket nobody listens on, so nothing is
// ever acknowledged and all it publishes stays in the spool, where the helpers read it back. Input
// comes from the exception file, from state reports and from detection summaries; poll_exceptions
// and publish_due turn it into records. A test sets config_ before it builds the daemon and calls
// start before feeding it. The clock is replaced in the global g_uplink_os, which TearDown must
// restore.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the final name over the X's in place.
    char tmpl[] = "/tmp/uplink_daemon_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_.device = "cam-1";
    config_.prefix = "fleet";
    config_.cafile = "/nonexistent/ca.crt";
    config_.username = "cam-1";
    config_.password = "pw";
    // Nothing listens there: the daemon only spools.
    config_.host = dir_ + "/no-broker.sock";
    config_.spool_dir = dir_ + "/spool";
    paths_.exception_file = dir_ + "/exception_file";
    g_uplink_os.monotonic_ms = [] { return now_ms_; };
  }
  void TearDown() override {
    // The table is global to the process: a fake clock left in it would reach the tests that run
    // next.
    g_uplink_os = kUplinkRealOs;
    system(("rm -rf '" + dir_ + "'").c_str());
  }
  void append_exceptions(const std::string &text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next poll.
    std::ofstream(paths_.exception_file, std::ios::app) << text;
  }
  // Topic and payload of every pending record.
  static std::vector<std::pair<std::string, std::string>> pending(Daemon &d) {
    std::vector<std::pair<std::string, std::string>> out;
    SpoolRecord r;
    // next_seq is the number not yet given out, so it stays outside the range; a number that
    // cannot be read is passed over.
    for (uint64_t seq = d.spool().head_seq(); seq < d.spool().next_seq(); ++seq) {
      if (d.spool().read(seq, &r)) out.emplace_back(r.topic, r.payload);
    }
    return out;
  }
  static std::vector<std::string> exception_lines(Daemon &d) {
    std::vector<std::string> lines;
    for (auto &[topic, payload] : pending(d)) {
      if (topic != "fleet/cam-1/exception") continue;
      // The searched text is 8 characters long, so the value starts at + 8 and runs to the next
      // quote. This holds only for lines without a quote of their own.
      size_t at = payload.find("\"line\":\"");
      lines.push_back(payload.substr(at + 8, payload.find('"', at + 8) - at - 8));
    }
    return lines;
  }

  // Static, because the clock lambda captures nothing and could not reach a member of the fixture.
  // Tests leave it at 1000 and pass later times to publish_due as offsets.
  static inline int64_t now_ms_ = 1000;
  std::string dir_;
  Config config_;
  Paths paths_;
};

TEST_F(DaemonTest, ExceptionLinesSurviveARestartNeitherLostNorRepeated) {
  append_exceptions("110,1,0,100\n114,1,0,200\n");
  {
    Daemon d(config_, paths_);
    ASSERT_TRUE(d.start());
    d.poll_exceptions();
    // A second poll of an unchanged file must add nothing.
    d.poll_exceptions();
    EXPECT_EQ(exception_lines(d), (std::vector<std::string>{"110,1,0,100", "114,1,0,200"}));
    EXPECT_EQ(d.app().restarts(), 2);
    append_exceptions("107,0,");  // the monitor is still writing this one
    d.poll_exceptions();
    EXPECT_EQ(exception_lines(d).size(), 2u);
  }  // killed here: nothing was acknowledged, nothing but the spool was saved
  // The first part completes the line left open above to 107,0,1,300; the daemon before had not
  // moved past its start, so the new one gets it whole.
  append_exceptions("1,300\n108,0,1,400\n");
  Daemon d(config_, paths_);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.app().restarts(), 2) << "the restarts of lines read before count again";
  d.poll_exceptions();
  EXPECT_EQ(exception_lines(d),
            (std::vector<std::string>{"110,1,0,100", "114,1,0,200", "107,0,1,300", "108,0,1,400"}));
  // Two restarts counted again by start and two from the new lines, each with one restart flag
  // set.
  EXPECT_EQ(d.app().restarts(), 4);
  EXPECT_STREQ(d.app().state(), "restarted");
}

TEST_F(DaemonTest, UnparsedLineIsStillCarriedAndMarked) {
  append_exceptions("not,a line\n");
  Daemon d(config_, paths_);
  ASSERT_TRUE(d.start());
  d.poll_exceptions();
  auto p = pending(d);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NE(p[0].second.find("\"line\":\"not,a line\",\"unparsed\":true"), std::string::npos) << p[0].second;
}

TEST_F(DaemonTest, StatusOnChangeAndPeriodDetectionsAtTheirRate) {
  config_.status_period_s = 10;
  config_.detections_per_s = 1;
  Daemon d(config_, paths_);
  ASSERT_TRUE(d.start());
  auto count = [&](const char *leaf) {
    int n = 0;
    for (auto &[topic, payload] : pending(d)) n += topic == std::string("fleet/cam-1/") + leaf;
    return n;
  };
  d.publish_due(now_ms_);
  EXPECT_EQ(count("status"), 1) << "the first status";
  d.publish_due(now_ms_ + 100);
  EXPECT_EQ(count("status"), 1) << "nothing changed";
  d.on_state_report("KOVA_START_DONE");
  d.publish_due(now_ms_ + 200);
  EXPECT_EQ(count("status"), 2) << "a change goes at once";
  // Exactly 10 s after the status sent at + 200, so a period that has just run out already counts.
  d.publish_due(now_ms_ + 10200);
  EXPECT_EQ(count("status"), 3) << "and every period";
  auto p = pending(d);
  EXPECT_NE(p.back().second.find("\"online\":true,\"state\":\"running\",\"restarts\":0"), std::string::npos)
      << p.back().second;

  // Messages go out with frames 0, 10 and 20, one second apart. The third has counted frames 0 to
  // 20, which makes 21; the last nine wait.
  for (uint32_t f = 0; f < 30; ++f) {
    detection_summary s{};
    s.frame = f;
    s.objects = 2;
    d.on_detection(s);
    d.publish_due(now_ms_ + 20000 + f * 100);  // 10 frames a second for 3 s
  }
  EXPECT_EQ(count("detections"), 3);
  std::string last;
  for (auto &[topic, payload] : pending(d)) {
    if (topic == "fleet/cam-1/detections") last = payload;
  }
  EXPECT_NE(last.find("\"frames_total\":21"), std::string::npos) << "frames since the last message still wait" << last;
  // Every payload carries the spool's epoch and its own sequence number.
  uint64_t seq = d.spool().head_seq();
  for (auto &[topic, payload] : pending(d)) {
    // One numbering runs through all topics, so status and detection records share it; find
    // returning 0 means the payload begins with this text.
    EXPECT_EQ(payload.find("{\"seq\":" + std::to_string(seq++) + ",\"epoch\":" + std::to_string(d.spool().epoch())), 0u)
        << payload;
  }
}

}  // namespace
}  // namespace uplink

// The uplink's parts on their own: its configuration file, the exception
// file's lines and how it is followed, the spool, the detection window and
// the application's state.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uplink/uplink_internal.h"

namespace uplink {
namespace {

// Tests the uplink's building blocks one by one, without a daemon or a broker: configuration text
// and file, exception lines, the follower that reads them from a growing file, the spool, the
// detection window and the application state. Tests that touch files work in a TempDir, which
// deletes its folder when it goes out of scope; declared before a Spool, it outlives it. Times are
// passed in as plain numbers. Spools are closed and opened again on the same folder to show what a
// restart finds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/uplink_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Without append the file is emptied first, which the follower test uses to put a shorter file in
// place of a longer one. The stream closes on return, so a reader sees all of the text.
void write_file(const std::string &path, const std::string &text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

// A valid base to which the refusal cases append one fault each, so it must end in a newline. The
// spaces around the first equals sign and the extra ones in the password are there on purpose.
constexpr const char kGoodConfig[] =
    "# a camera\n"
    "device = cam-7\n"
    "prefix=fleet\n"
    "cafile=/config/ca.crt\n"
    "username=cam-7\n"
    "password=s3cret=with=equals\n"
    "spool_max_bytes=65536\n"
    "detections_per_s=2.5\n";

TEST(UplinkConfig, ReadsKeysAndKeepsDefaults) {
  Config c;
  std::string error;
  ASSERT_TRUE(parse_config(kGoodConfig, &c, &error)) << error;
  EXPECT_EQ(c.device, "cam-7");
  EXPECT_EQ(c.prefix, "fleet");
  // Only the first equals sign splits key from value; the others belong to the password.
  EXPECT_EQ(c.password, "s3cret=with=equals");
  EXPECT_EQ(c.spool_max_bytes, 65536u);
  EXPECT_DOUBLE_EQ(c.detections_per_s, 2.5);
  // Neither host nor port is in the text, so these are the defaults.
  EXPECT_EQ(c.host, "localhost");
  EXPECT_EQ(c.port, 8883);
}

TEST(UplinkConfig, RefusesWhatCannotWork) {
  struct Case {
    const char *extra;
    const char *error_has;
  } cases[] = {
      {"port=0\n", "bad value for port"},
      {"port=70000\n", "bad value for port"},
      {"device=cam/7\n", "bad value for device"},
      {"prefix=fleet/#\n", "bad value for prefix"},
      {"colour=blue\n", "unknown key colour"},
      {"just a line\n", "not key=value"},
      {"spool_max_bytes=12\n", "bad value for spool_max_bytes"},
      {"spool_dir=relative/path\n", "bad value for spool_dir"},
      {"detections_per_s=0\n", "bad value for detections_per_s"},
      {"certfile=/config/cam.crt\n", "certfile and keyfile go together"},
      {"retry_min_ms=5000\nretry_max_ms=1000\n", "retry_max_ms"},
      {"forward_log=yes\n", "bad value for forward_log"},
  };
  // As the rest of the text is valid, a refusal can only come from the appended lines, and the
  // message must name the cause. A key given twice, such as port's neighbour device, is checked in
  // its later value too.
  for (const Case &k : cases) {
    Config c;
    std::string error;
    EXPECT_FALSE(parse_config(std::string(kGoodConfig) + k.extra, &c, &error)) << k.extra;
    EXPECT_NE(error.find(k.error_has), std::string::npos) << k.extra << " -> " << error;
  }
  Config c;
  std::string error;
  EXPECT_FALSE(parse_config("device=a\nprefix=b\nusername=u\npassword=p\n", &c, &error));
  EXPECT_NE(error.find("cafile"), std::string::npos) << "TLS is not optional: " << error;
  EXPECT_FALSE(parse_config("device=a\nprefix=b\ncafile=/ca\n", &c, &error));
  EXPECT_NE(error.find("username and password"), std::string::npos) << error;
  // A certificate with its key takes the place of username and password; cafile is still given.
  EXPECT_TRUE(parse_config("device=a\nprefix=b\ncafile=/ca\ncertfile=/c\nkeyfile=/k\n", &c, &error)) << error;
}

// The file's owner and mode as the uplink sees them.
uid_t g_fake_uid = 0;
mode_t g_fake_mode = 0;
// Calls the real fstat, then puts in the owner and permissions under test, so that the cases need
// neither root nor chown. The mask clears the permission bits alone and leaves the file type as it
// was. Owner and mode come from globals because the callback's signature has no room for them.
int fake_fstat(int fd, struct stat *st) {
  int rc = ::fstat(fd, st);
  st->st_uid = g_fake_uid;
  st->st_mode = (st->st_mode & ~07777) | g_fake_mode;
  return rc;
}

TEST(UplinkConfig, FileMustBeRootsAlone) {
  TempDir dir;
  write_file(dir.file("uplink.conf"), kGoodConfig);
  g_uplink_os.fstat = fake_fstat;
  struct Case {
    uid_t uid;
    mode_t mode;
    bool accepted;
  } cases[] = {{0, 0400, true}, {0, 0600, true}, {0, 0640, false}, {0, 0604, false}, {1000, 0400, false}};
  for (const Case &k : cases) {
    g_fake_uid = k.uid;
    g_fake_mode = k.mode;
    Config c;
    std::string error;
    EXPECT_EQ(load_config(dir.file("uplink.conf").c_str(), &c, &error), k.accepted)
        << "uid " << k.uid << " mode " << std::oct << k.mode << ": " << error;
    if (!k.accepted) {
      EXPECT_NE(error.find("refusing it"), std::string::npos) << error;
    }
  }
  // Later tests in this process share the table, so the real call goes back in before anything
  // else uses it.
  g_uplink_os.fstat = kUplinkRealOs.fstat;
  // A symbolic link is not followed.
  ASSERT_EQ(symlink(dir.file("uplink.conf").c_str(), dir.file("link.conf").c_str()), 0);
  Config c;
  std::string error;
  EXPECT_FALSE(load_config(dir.file("link.conf").c_str(), &c, &error));
}

TEST(UplinkExceptionLine, ParsesOnlyTheMonitorsFormat) {
  ExceptionLine e;
  ASSERT_TRUE(parse_exception_line("114,1,0,1797804301", &e));
  EXPECT_EQ(e.event, 114);
  EXPECT_EQ(e.init_restart, 1);
  EXPECT_EQ(e.direct_restart, 0);
  EXPECT_EQ(e.time, 1797804301L);
  // An event number may be negative, and a time of 0 is accepted.
  ASSERT_TRUE(parse_exception_line("-3,0,1,0", &e));
  EXPECT_EQ(e.event, -3);
  // In turn: empty, too few fields, one too many, a letter for a flag, an empty field, a space
  // inside a number, a time too large for 64 bits, and a carriage return at the end.
  for (const char *bad : {"", "110", "110,1,0", "110,1,0,1797804301,5", "110,1,x,1", "110,,0,1", "1 10,1,0,1",
                          "110,1,0,99999999999999999999999", "110,1,0,1\r"}) {
    EXPECT_FALSE(parse_exception_line(bad, &e)) << bad;
  }
}

TEST(UplinkLineFollower, HandsOutEachCompleteLineOnce) {
  TempDir dir;
  const std::string path = dir.file("exceptions");
  LineFollower follower(path);
  std::vector<std::string> seen;
  // Returning true accepts a line and lets the follower go on; the position to resume from is kept
  // by the caller, not by the callback.
  auto take = [&](std::string_view line, int64_t) {
    seen.emplace_back(line);
    return true;
  };
  EXPECT_EQ(follower.read_from(0, take), 0) << "no file yet";
  write_file(path, "110,1,0,1\n114,1,0,2\n107,0,");
  int64_t at = follower.read_from(0, take);
  // Two lines of 10 bytes each, newline included. The unfinished third is not handed out, and the
  // position stays at its start so that it can be read whole later.
  EXPECT_EQ(at, 20);
  EXPECT_EQ(seen, (std::vector<std::string>{"110,1,0,1", "114,1,0,2"}));
  write_file(path, "1,3\n", true);
  at = follower.read_from(at, take);
  EXPECT_EQ(seen.back(), "107,0,1,3") << "the line finished by a later write";
  EXPECT_EQ(seen.size(), 3u);
  // With nothing new in the file the position comes back unchanged and the callback is not called.
  EXPECT_EQ(follower.read_from(at, take), at);
  EXPECT_EQ(seen.size(), 3u);
  // A refusal leaves the position before the refused line.
  write_file(path, "108,0,1,4\n109,0,1,5\n", true);
  int calls = 0;
  // Accepts the first line and refuses the second. From 30 the position moves past one line of 10
  // bytes to 40, so the refused line would be offered again.
  int64_t stopped = follower.read_from(at, [&](std::string_view, int64_t) { return ++calls == 1; });
  EXPECT_EQ(stopped, at + 10);
  // A shorter file is a new one: read from its start.
  write_file(path, "110,1,0,9\n");
  seen.clear();
  // The position of 40 lies beyond the new file's 10 bytes, which is how the follower can tell; it
  // starts at 0 and ends at 10.
  EXPECT_EQ(follower.read_from(stopped, take), 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"110,1,0,9"}));
}

// Takes the number from the spool, as append refuses a record with another one. An exception_end
// of -1 marks a record that came from no exception line and leaves the stored file position alone.
SpoolRecord record(Spool &s, const std::string &payload, int64_t exception_end = -1) {
  SpoolRecord r;
  r.seq = s.next_seq();
  r.topic = "fleet/cam/exception";
  r.payload = payload;
  r.exception_end = exception_end;
  return r;
}

std::vector<std::string> pending_payloads(const Spool &s) {
  std::vector<std::string> out;
  SpoolRecord r;
  for (uint64_t seq = s.head_seq(); seq < s.next_seq(); ++seq) {
    if (s.read(seq, &r)) out.push_back(r.payload);
  }
  return out;
}

TEST(UplinkSpool, KeepsUnacknowledgedRecordsInOrderAcrossReopen) {
  TempDir dir;
  uint64_t epoch = 0;
  {
    Spool s;
    std::string error;
    ASSERT_TRUE(s.open(dir.path(), 1 << 20, &error)) << error;
    epoch = s.epoch();
    EXPECT_NE(epoch, 0u);
    EXPECT_EQ(s.next_seq(), 1u);
    // The records get numbers 1 to 5 and end positions 10 to 50.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.append(record(s, "m" + std::to_string(i), 10 * (i + 1))));
    s.ack(2);  // out of order: stays until 1 has gone
    EXPECT_EQ(s.head_seq(), 1u);
    s.ack(1);
    // Number 2 was acknowledged earlier, so when 1 goes the head passes both at once.
    EXPECT_EQ(s.head_seq(), 3u);
    s.sync();
    // Appended after the last explicit sync, yet it must be there when the spool is opened again.
    ASSERT_TRUE(s.append(record(s, "m5")));
  }
  Spool s;
  std::string error;
  ASSERT_TRUE(s.open(dir.path(), 1 << 20, &error)) << error;
  EXPECT_EQ(s.epoch(), epoch) << "the same spool, the same numbering";
  EXPECT_EQ(s.head_seq(), 3u);
  // Six records were numbered 1 to 6, and acknowledging some gives no number back.
  EXPECT_EQ(s.next_seq(), 7u);
  // m4 set 50; m5 carried -1 and did not change it.
  EXPECT_EQ(s.exception_offset(), 50) << "the position after the last exception line spooled";
  EXPECT_EQ(pending_payloads(s), (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
  SpoolRecord skipped = record(s, "x");
  ++skipped.seq;
  EXPECT_FALSE(s.append(skipped)) << "a record must carry the next number";
}

TEST(UplinkSpool, RecordTornByACrashIsCutOff) {
  TempDir dir;
  {
    Spool s;
    std::string error;
    ASSERT_TRUE(s.open(dir.path(), 1 << 20, &error)) << error;
    ASSERT_TRUE(s.append(record(s, "whole", 7)));
    ASSERT_TRUE(s.append(record(s, "torn", 9)));
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("spool").c_str(), &st), 0);
  // Takes three bytes off the end of the second record, as if the process had stopped in the
  // middle of the write.
  ASSERT_EQ(truncate(dir.file("spool").c_str(), st.st_size - 3), 0);
  Spool s;
  std::string error;
  ASSERT_TRUE(s.open(dir.path(), 1 << 20, &error)) << error;
  EXPECT_EQ(pending_payloads(s), (std::vector<std::string>{"whole"}));
  // The torn record's number is free again and goes to the next one appended.
  EXPECT_EQ(s.next_seq(), 2u);
  EXPECT_EQ(s.exception_offset(), 7) << "the torn line is read again";
  // Appending must go on right behind the whole record; leftover bytes of the torn one in between
  // would spoil what follows.
  ASSERT_TRUE(s.append(record(s, "after")));
  EXPECT_EQ(pending_payloads(s), (std::vector<std::string>{"whole", "after"}));
}

TEST(UplinkSpool, FullSpoolDropsTheOldestAndCountsThem) {
  TempDir dir;
  Spool s;
  std::string error;
  ASSERT_TRUE(s.open(dir.path(), 4096, &error)) << error;
  const std::string body(200, 'x');
  // More than 20000 bytes of payload go into 4096, so each append has to succeed by making room,
  // not by refusing.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.append(record(s, std::to_string(i) + body)));
  EXPECT_LE(s.pending_bytes(), 4096u);
  EXPECT_EQ(s.dropped() + s.pending(), 100u);
  EXPECT_GT(s.dropped(), 0u);
  std::vector<std::string> left = pending_payloads(s);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), "99" + body) << "the newest stay";
  // Payloads count from 0: with k records dropped, 0 to k - 1 are gone and the first one left
  // begins with k.
  EXPECT_EQ(left.front(), std::to_string(s.dropped()) + body) << "the oldest went, in order";
  // Even an empty spool could not hold it, so it is refused.
  EXPECT_FALSE(s.append(record(s, std::string(5000, 'y')))) << "a record larger than the spool";
}

TEST(UplinkSpool, CompactionKeepsNumbersAndOrder) {
  TempDir dir;
  {
    Spool s;
    std::string error;
    ASSERT_TRUE(s.open(dir.path(), 200000, &error)) << error;
    const std::string body(100, 'z');
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(s.append(record(s, std::to_string(i) + body, i)));
      // next_seq - 1 is the record just appended. The first 1990 are acknowledged at once; numbers
      // 1991 to 2000 stay pending.
      if (i < 1990) s.ack(s.next_seq() - 1);
      s.sync();
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("spool").c_str(), &st), 0);
    // The payloads alone add up to more than 200000 bytes, so a file that only ever grew would
    // fail here.
    EXPECT_LT(st.st_size, 200000) << "acknowledged records are compacted away";
    EXPECT_EQ(s.pending(), 10u);
  }
  Spool s;
  std::string error;
  ASSERT_TRUE(s.open(dir.path(), 200000, &error)) << error;
  EXPECT_EQ(s.head_seq(), 1991u);
  EXPECT_EQ(s.next_seq(), 2001u);
  // The last record's position, kept through compaction and reopening.
  EXPECT_EQ(s.exception_offset(), 1999);
  std::vector<std::string> left = pending_payloads(s);
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front().substr(0, 4), "1990");
  EXPECT_EQ(left.back().substr(0, 4), "1999");
}

// Fills the class array from the front and sums the objects. It does not check the count, so a
// caller may pass eight classes at most.
detection_summary summary(uint32_t frame, std::vector<std::pair<int32_t, uint32_t>> classes) {
  detection_summary s{};
  s.frame = frame;
  for (auto [id, n] : classes) {
    s.classes[s.class_count++] = {id, n};
    s.objects += n;
  }
  return s;
}

TEST(UplinkDetections, RateLimitedWithEveryFrameCounted) {
  DetectionWindow w(2.0);  // at most one message every 500 ms
  EXPECT_FALSE(w.due(0)) << "nothing to say";
  w.add(summary(10, {{1, 2}, {5, 1}}));
  // The first message need not wait for an interval to pass.
  ASSERT_TRUE(w.due(0));
  EXPECT_EQ(w.take(0),
            "\"frames\":1,\"objects\":3,\"classes\":{\"1\":2,\"5\":1},\"first_frame\":10,\"last_frame\":10,"
            "\"frames_total\":1,\"objects_total\":3");
  w.add(summary(11, {{1, 1}}));
  w.add(summary(12, {{2, 4}}));
  EXPECT_FALSE(w.due(499));
  ASSERT_TRUE(w.due(500));
  // The per-message counts began again at the last take, while the totals run on: 1 + 2 frames and
  // 3 + 5 objects.
  EXPECT_EQ(w.take(500),
            "\"frames\":2,\"objects\":5,\"classes\":{\"1\":1,\"2\":4},\"first_frame\":11,\"last_frame\":12,"
            "\"frames_total\":3,\"objects_total\":8");
  // A count beyond the eight classes is ignored, not read past the array.
  detection_summary s = summary(13, {{1, 1}});
  s.class_count = 1000;
  w.add(s);
  // The frame itself still counts, even though its class count is out of range.
  EXPECT_EQ(w.frames_total(), 4u);
}

TEST(UplinkAppState, FollowsReportsAndRestarts) {
  AppState a;
  EXPECT_STREQ(a.state(), "unknown");
  EXPECT_TRUE(a.take_change()) << "the first status is always sent";
  EXPECT_FALSE(a.take_change());
  a.on_report("KOVA_START");
  EXPECT_STREQ(a.state(), "starting");
  a.on_report("KOVA_START_DONE");
  EXPECT_STREQ(a.state(), "running");
  // take_change reports and clears: starting and running came since the last call and make one
  // change together.
  EXPECT_TRUE(a.take_change());
  a.on_report("KOVA_MAIN_ALIVE");
  EXPECT_FALSE(a.take_change()) << "still running";
  a.on_exception({110, 1, 0, 5});
  EXPECT_STREQ(a.state(), "restarted");
  EXPECT_EQ(a.restarts(), 1);
  // Both restart flags are 0, so the line is counted as no restart whatever its event number.
  a.on_exception({113, 0, 0, 6});
  EXPECT_EQ(a.restarts(), 1) << "a notice is no restart";
  a.on_exception({107, 0, 1, 7}, true);
  EXPECT_EQ(a.restarts(), 2);
  EXPECT_STREQ(a.state(), "restarted") << "history counts, but does not set the state";
  // A sign of life ends the restarted state.
  a.on_report("KOVA_MAIN_ALIVE");
  EXPECT_STREQ(a.state(), "running");
  a.on_report("KOVA_NO_RESTART");
  EXPECT_STREQ(a.state(), "not restarting");
  // After the monitor has given up, a sign of life no longer brings back running.
  a.on_report("KOVA_MAIN_ALIVE");
  EXPECT_STREQ(a.state(), "not restarting");
  // A report it does not know leaves the state as it is.
  a.on_report("SOMETHING_ELSE");
  EXPECT_STREQ(a.state(), "not restarting");
}

}  // namespace
}  // namespace uplink

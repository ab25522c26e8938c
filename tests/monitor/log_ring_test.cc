// The log ring with real System V objects in the sandbox's IPC namespace.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "monitor/daemon_harness.h"
#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

constexpr int32_t kTime = 1700000000;  // ten digits

// Builds a record whose strings are terminated: the memset leaves zeros and strncpy stops one byte
// short of each field. A text field of 160 bytes therefore keeps at most 159 characters, and
// longer text is cut without a sign.
msg_log_record make_record(int level, int32_t time, const std::string &text, const char *function = "fn",
                           int line = 42) {
  msg_log_record r;
  memset(&r, 0, sizeof r);
  r.level = level;
  r.line = line;
  r.time = time;
  strncpy(r.function, function, sizeof r.function - 1);
  strncpy(r.text, text.c_str(), sizeof r.text - 1);
  return r;
}

int push(const msg_log_record &r) { return log_record_cb(&r, sizeof r); }

// The payload of LOG_NOTICE_MSG as three 32-bit counters; notices() copies it byte for byte, so
// the order of the fields matters.
struct Notice {
  uint32_t appended, used, evicted;
};

// Sets up a ring in this process, a bus peer that collects its notices, and a second, read-only
// mapping of the segment. Tests compare that mapping with the counters in g_log_ring, so both what
// readers see and what the writer believes are checked.
class LogRing : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    // The echoed line shows the record's time as a date, so the zone is fixed to make the expected
    // text the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(ring_init(), 0);
    peer = new BusPeer(6000, {LOG_NOTICE_MSG});
    pump_all();
    // A reader's own view of the segment, as the ring's other users see it.
    int id = shmget(kRingShmKey, 0, 0);
    ASSERT_GE(id, 0);
    reader_ = static_cast<const char *>(shmat(id, nullptr, SHM_RDONLY));
    // shmat reports failure as -1 cast to a pointer, not as null.
    ASSERT_NE(reader_, reinterpret_cast<const char *>(-1));
  }
  void TearDown() override {
    shmdt(reader_);
    ring_release();
    MonitorTest::TearDown();
  }
  // Copies the full segment, including the zero bytes, so tests can check what lies between and
  // after the lines.
  std::string segment() const { return std::string(reader_, kRingSegmentBytes); }
  std::vector<Notice> notices() {
    std::vector<Notice> out;
    for (const Received &r : peer->take()) {
      EXPECT_EQ(r.mid, LOG_NOTICE_MSG);
      EXPECT_EQ(r.payload.size(), sizeof(Notice));
      Notice n;
      memcpy(&n, r.payload.data(), sizeof n);
      out.push_back(n);
    }
    return out;
  }
  const char *reader_ = nullptr;
};

TEST_F(LogRing, StoresOneLineAndEchoesTheRecord) {
  test::StdoutCapture out;
  EXPECT_EQ(push(make_record(3, kTime, "abc", "worker_loop", 77)), 0);
  EXPECT_EQ(out.text(), "[2023-11-14 22:13:20] worker_loop():77 - abc\n");
  // 17 bytes: 3 for "<3>", 10 for the time, 3 for "abc" and 1 for the NUL. The function and line
  // number go to the echo but not into the ring.
  EXPECT_EQ(g_log_ring.ring_used, 17u);
  EXPECT_EQ(g_log_ring.appended, 17u);
  std::string seg = segment();
  // The length is given explicitly, since a string built from the literal alone would stop before
  // the NUL.
  EXPECT_EQ(seg.substr(0, 17), std::string("<3>1700000000abc\0", 17));
  EXPECT_EQ(seg.find_first_not_of('\0', 17), std::string::npos);
}

TEST_F(LogRing, NoticeOnThe98thRecordOf21Bytes) {
  auto rec = make_record(3, kTime, "abcdefg");  // "<3>1700000000abcdefg" and its NUL
  for (int i = 1; i <= 97; ++i) ASSERT_EQ(push(rec), 0);
  EXPECT_TRUE(notices().empty());
  // 97 records make 2037 bytes, still under the notice threshold; the 98th brings 2058 and reaches
  // it. Sending the notice then sets both counters back to zero, while the used length stays.
  EXPECT_EQ(g_log_ring.appended, 97u * 21);
  ASSERT_EQ(push(rec), 0);
  std::vector<Notice> got = notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].appended, 2058u);
  EXPECT_EQ(got[0].used, 2058u);
  EXPECT_EQ(got[0].evicted, 0u);
  EXPECT_EQ(g_log_ring.appended, 0u);
  EXPECT_EQ(g_log_ring.evicted, 0u);
}

// The ring as the stored lines describe it: lines that start at or before
// offset n - 1 are dropped whole when a line of n bytes does not fit.
// A record as the ring stores it: "<level>time" and the text. Built by
// appending: GCC 12 warns falsely (-Wrestrict) at -O3 on a string inserted in
// front of a temporary, which `"<" + std::to_string(...)` does.
std::string ring_line(int level, int32_t time, const std::string &text) {
  std::string line(1, '<');
  line += std::to_string(level);
  line += '>';
  line += std::to_string(time);
  line += text;
  return line;
}

// A plain second version of the ring's bookkeeping, kept as a list of lines. Tests feed it the
// same lines as the ring and compare bytes, used length and notices.
struct Model {
  std::deque<std::string> lines;
  uint32_t used = 0, appended = 0, evicted = 0;
  std::vector<Notice> notices;
  void add(const std::string &line) {
    // The NUL that ends a stored line counts towards its length.
    uint32_t n = static_cast<uint32_t>(line.size()) + 1;
    // The last byte of the segment is kept free for a zero, so one byte less than the segment can
    // hold lines.
    if (used + n > kRingSegmentBytes - 1) {
      uint32_t start = 0, cut = 0;
      // Drops lines as long as the next one starts inside the first n bytes. With n = 21 and
      // stored lines of 17 bytes, those at 0 and 17 go and the one at 34 stays, so 34 bytes are
      // cut for a line of 21.
      while (!lines.empty() && start <= n - 1) {
        uint32_t len = static_cast<uint32_t>(lines.front().size()) + 1;
        start += len;
        cut += len;
        lines.pop_front();
      }
      used -= cut;
      evicted += cut;
    }
    lines.push_back(line);
    used += n;
    appended += n;
    // Runs after the line is added, so the notice that falls due includes that line. Only appended
    // and evicted start again from zero; used carries on.
    if (appended >= kRingNoticeBytes) {
      notices.push_back({appended, used, evicted});
      appended = evicted = 0;
    }
  }
  std::string bytes() const {
    std::string out;
    for (const std::string &l : lines) out += l + '\0';
    out.resize(kRingSegmentBytes, '\0');
    return out;
  }
};

TEST_F(LogRing, EvictsWholeLinesFromTheFrontKeepingOrder) {
  Model model;
  std::vector<Notice> sent;
  // A fixed seed gives the same text lengths on each run, so a failure can be repeated.
  srand(7);
  for (int i = 0; i < 3000; ++i) {
    // The longest text is 154 characters, 5 for the number and colon plus 149 letters, so
    // make_record does not cut it and the model sees the same line as the ring.
    std::string text = std::to_string(i) + ":" + std::string(static_cast<size_t>(rand() % 150), 'a' + i % 26);
    auto rec = make_record(i % 4, kTime + i, text);
    {
      test::StdoutCapture quiet;
      ASSERT_EQ(push(rec), 0);
    }
    model.add(ring_line(i % 4, kTime + i, text));
    ASSERT_EQ(g_log_ring.ring_used, model.used) << "record " << i;
    // The used length is compared after each record, but the whole segment only now and then and
    // for the last nine, as copying it each time is costly.
    if (i % 97 == 0 || i > 2990) {
      ASSERT_EQ(segment(), model.bytes()) << "record " << i;
    }
    for (const Notice &n : notices()) sent.push_back(n);
  }
  // Makes sure that many notices were due, so that the comparison below does not pass on two empty
  // lists.
  EXPECT_GT(model.notices.size(), 50u);
  ASSERT_EQ(sent.size(), model.notices.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].appended, model.notices[i].appended) << i;
    EXPECT_EQ(sent[i].used, model.notices[i].used) << i;
    EXPECT_EQ(sent[i].evicted, model.notices[i].evicted) << i;
  }
  EXPECT_EQ(segment().back(), '\0');
}

TEST_F(LogRing, RejectsAnyLengthButTheRecordsOwn) {
  // One byte more than a record, so the longest length tried still lies within the buffer.
  uint8_t bytes[205] = {};
  for (int len : {0, 203, 205}) {
    test::StdoutCapture out;
    EXPECT_EQ(log_record_cb(bytes, len), -1);
    EXPECT_EQ(out.text(), "Monitor: receive invalid msg.\n");
  }
  test::StdoutCapture out;
  EXPECT_EQ(log_record_cb(nullptr, 204), -1);
  EXPECT_EQ(out.text(), "Monitor: receive invalid msg.\n");
  EXPECT_EQ(g_log_ring.ring_used, 0u);
}

TEST_F(LogRing, UnterminatedFieldsAreReadWithinTheRecord) {
  msg_log_record rec = make_record(1, kTime, "");
  // Fills both fields to the last byte without a NUL: a reader that relied on a terminator would
  // run past the field.
  memset(rec.function, 'f', sizeof rec.function);
  memset(rec.text, 't', sizeof rec.text);
  test::StdoutCapture out;
  ASSERT_EQ(push(rec), 0);
  EXPECT_NE(out.text().find(std::string(32, 'f') + "():42 - " + std::string(160, 't') + "\n"), std::string::npos);
  // 13 bytes of level and time, the full 160 bytes of text and the NUL that the ring adds itself.
  EXPECT_EQ(g_log_ring.ring_used, 13u + 160 + 1);
}

// The payload's value decides: 0 empties the ring and 1 is refused, as is a payload that is not 4
// bytes long. The used length of 34, two lines of 17, shows that the refused request changed
// nothing.
TEST_F(LogRing, CleanRequest) {
  auto rec = make_record(3, kTime, "abc");
  push(rec);
  push(rec);
  uint32_t appended = g_log_ring.appended;
  int32_t no = 1;
  {
    test::StdoutCapture out;
    EXPECT_EQ(log_clean_cb(&no, 4), -1);
    EXPECT_EQ(out.text(), "Sending LOG_CLEAN_MSG is disnabled! \n");
  }
  EXPECT_EQ(g_log_ring.ring_used, 34u);
  {
    test::StdoutCapture out;
    EXPECT_EQ(log_clean_cb(&no, 3), -1);
    EXPECT_EQ(out.text(), "Monitor: receive invalid msg.\n");
  }
  int32_t yes = 0;
  EXPECT_EQ(log_clean_cb(&yes, 4), 0);
  EXPECT_EQ(g_log_ring.ring_used, 0u);
  EXPECT_EQ(g_log_ring.appended, appended) << "the notice counters stay";
  EXPECT_EQ(segment(), std::string(kRingSegmentBytes, '\0'));
  push(make_record(2, kTime, "xy"));
  EXPECT_EQ(segment().substr(0, 16), std::string("<2>1700000000xy\0", 16)) << "the next record lands at offset 0";
}

// Another process that takes the ring's semaphore and holds it until
// released (or 10 s pass); SEM_UNDO gives it back when the process ends.
class SemaphoreHolder {
 public:
  SemaphoreHolder() {
    // One pipe carries the child's word that it has the semaphore; the other is never written to,
    // and its closing is the signal to let go.
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the writing end, or the parent's close would not end
      // its poll.
      close(to_child[1]);
      int sem = semget(kRingSemKey, 1, 0);
      struct sembuf take {0, -1, SEM_UNDO};
      char c = 'h';
      if (semop(sem, &take, 1) != 0 || write(to_parent[1], &c, 1) != 1) _exit(1);
      struct pollfd p {to_child[0], POLLIN, 0};
      poll(&p, 1, 10000);
      _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    release_fd_ = to_child[1];
    char c = 0;
    // If the child fails to take the semaphore it exits without writing; with the parent's writing
    // end closed, the read then returns 0 and holding_ stays false.
    holding_ = read(to_parent[0], &c, 1) == 1;
    close(to_parent[0]);
  }
  ~SemaphoreHolder() { release(); }
  bool holding() const { return holding_; }
  // Returns once the semaphore is free again.
  void release() {
    // Makes a second call harmless, such as the destructor's after an explicit release, and skips
    // the case where no child was started.
    if (pid_ <= 0) return;
    close(release_fd_);
    // The kernel undoes the semaphore operation while the child exits, so waiting for its end is
    // what guarantees that the semaphore is free.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int release_fd_ = -1;
  bool holding_ = false;
};

TEST_F(LogRing, LinesHeldUpByAReaderWaitThenLandInOrder) {
  push(make_record(3, kTime, "first"));
  SemaphoreHolder reader;
  ASSERT_TRUE(reader.holding());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) {
    test::StdoutCapture out;
    ASSERT_EQ(push(make_record(3, kTime, "held" + std::to_string(i))), 0);
    EXPECT_EQ(out.text().find("wait for semaphore failed."), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "the daemon does not wait for the reader";
  EXPECT_EQ(segment().find("held"), std::string::npos) << "nothing is written under the reader";
  // False means that lines are still waiting because the semaphore is taken.
  EXPECT_FALSE(ring_flush_backlog());
  EXPECT_TRUE(notices().empty()) << "lines still waiting are not counted yet";

  reader.release();
  EXPECT_TRUE(ring_flush_backlog());
  Model model;
  model.add("<3>1700000000first");
  for (int i = 0; i < 150; ++i) model.add("<3>1700000000held" + std::to_string(i));
  EXPECT_EQ(segment(), model.bytes());
  EXPECT_EQ(g_log_ring.ring_used, model.used);
  std::vector<Notice> got = notices();
  // The first line has 19 bytes and the 150 held ones 3040 together, so the notice threshold is
  // passed once and the rest stays below it.
  ASSERT_EQ(model.notices.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].appended, model.notices[0].appended);
  EXPECT_EQ(got[0].used, model.notices[0].used) << "the used length after the write that made it due";
  EXPECT_EQ(got[0].evicted, model.notices[0].evicted);
}

// A run of records taken at one wake-up goes into the ring together: the
// same lines, order and notices as one record at a time.
TEST_F(LogRing, ARunOfRecordsStoredTogetherMatchesOneAtATime) {
  Model model;
  std::vector<Notice> got;
  test::StdoutCapture quiet;
  for (int run = 0; run < 60; ++run) {
    // The model takes the same lines one by one with no notion of a batch, so agreement shows that
    // grouping changes neither the bytes nor where the notices fall.
    ring_batch_begin();
    for (int i = 0; i < kReceivesPerWake; ++i) {
      std::string text = "run ";
      text += std::to_string(run);
      text += " record ";
      text += std::to_string(i);
      text += std::string(i % 50, 'z');
      ASSERT_EQ(push(make_record(i % 4, kTime, text)), 0);
      model.add(ring_line(i % 4, kTime, text));
    }
    ring_batch_end();
    for (const Notice &n : notices()) got.push_back(n);
  }
  EXPECT_EQ(segment(), model.bytes());
  EXPECT_EQ(g_log_ring.ring_used, model.used);
  ASSERT_EQ(got.size(), model.notices.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].appended, model.notices[i].appended) << i;
    EXPECT_EQ(got[i].used, model.notices[i].used) << i;
    EXPECT_EQ(got[i].evicted, model.notices[i].evicted) << i;
  }
}

TEST_F(LogRing, AFullBacklogCountsWhatItDropsAsEvicted) {
  // 167 bytes a line: of 500 lines held up behind the reader the backlog
  // keeps the newest 392, which fit in 65535 bytes.
  const std::string text(150, 'x');
  // The totals are put together from three places: notices sent while the reader holds the ring,
  // those sent after the flush, and what remains in the counters of g_log_ring.
  uint64_t pushed = 0, evicted = 0, appended = 0;
  {
    SemaphoreHolder reader;
    ASSERT_TRUE(reader.holding());
    for (int i = 0; i < 500; ++i) {
      char tag[8];
      // Three digits for each number keep all lines at 167 bytes and make the first and last ones
      // easy to find.
      snprintf(tag, sizeof tag, "%03d", i);
      push(make_record(3, kTime, tag + text));
      pushed += 13 + 3 + 150 + 1;
    }
    for (const Notice &n : notices()) {
      appended += n.appended;
      evicted += n.evicted;
    }
  }
  ASSERT_TRUE(ring_flush_backlog());
  for (const Notice &n : notices()) {
    appended += n.appended;
    evicted += n.evicted;
  }
  appended += g_log_ring.appended;
  evicted += g_log_ring.evicted;
  EXPECT_EQ(appended, pushed) << "every line counted as stored";
  // Lines dropped from the backlog never reached the segment, yet they must count as both appended
  // and evicted, or a reader working from the notices would lose its place.
  EXPECT_EQ(pushed - evicted, g_log_ring.ring_used) << "what is not in the ring is counted as evicted";
  std::string seg = segment();
  EXPECT_NE(seg.find("<3>1700000000499"), std::string::npos) << "the newest line is in";
  EXPECT_EQ(seg.find("<3>1700000000000"), std::string::npos) << "the oldest was dropped";
}

// The clean takes its place in the order of the waiting work: it drops the stored line and the one
// waiting before it, and keeps the one pushed after it.
TEST_F(LogRing, ACleanRequestWaitsForTheReaderToo) {
  push(make_record(3, kTime, "before"));
  SemaphoreHolder reader;
  ASSERT_TRUE(reader.holding());
  push(make_record(3, kTime, "dropped by the clean"));
  int32_t zero = 0;
  EXPECT_EQ(log_clean_cb(&zero, 4), 0);
  push(make_record(3, kTime, "after"));
  EXPECT_NE(segment().find("before"), std::string::npos) << "untouched while the reader holds it";
  reader.release();
  ASSERT_TRUE(ring_flush_backlog());
  // 13 bytes of level and time, 5 of "after" and the NUL make 19; the rest of the segment is zero.
  EXPECT_EQ(segment(), std::string("<3>1700000000after", 19) + std::string(kRingSegmentBytes - 19, '\0'));
}

TEST_F(LogRing, AMissingSemaphoreLosesTheRecordWithAMessage) {
  // With the semaphore set removed, taking it fails for good, unlike a semaphore that is merely
  // held. The record is then given up and not queued, and the callback still returns 0, while a
  // clean request reports -1.
  ASSERT_EQ(semctl(g_log_ring.ring_sem_id, 0, IPC_RMID), 0);
  test::StdoutCapture out;
  EXPECT_EQ(push(make_record(3, kTime, "abc")), 0);
  EXPECT_NE(out.text().find("wait for semaphore failed.\n"), std::string::npos);
  EXPECT_EQ(g_log_ring.ring_used, 0u);
  EXPECT_TRUE(ring_flush_backlog()) << "nothing is left waiting";
  int32_t zero = 0;
  EXPECT_EQ(log_clean_cb(&zero, 4), -1);
}

// The segment is writable by every local user: bytes put past the stored
// lines must not stay visible to readers.
TEST_F(LogRing, BytesSomeoneWrotePastTheLinesAreClearedWithTheNextRecord) {
  int id = shmget(kRingShmKey, 0, 0);
  ASSERT_GE(id, 0);
  char *writer = static_cast<char *>(shmat(id, nullptr, 0));
  ASSERT_NE(writer, reinterpret_cast<char *>(-1));
  test::StdoutCapture quiet;
  for (int before : {1, 3000}) {  // a ring with room, and one that evicts
    SCOPED_TRACE(before);
    for (int i = 0; i < before; ++i) ASSERT_EQ(push(make_record(3, kTime, "line " + std::to_string(i))), 0);
    const uint32_t used = g_log_ring.ring_used;
    // In a nearly full ring 40 bytes past the lines may lie outside the segment, so the start is
    // held to the last byte and the length below to what remains.
    const uint32_t from = std::min(used + 40, g_log_ring.ring_size - 1);
    memset(writer + from, 'x', std::min<uint32_t>(200, g_log_ring.ring_size - from));
    // The very last byte is set on its own, because the run of 200 may end far before it.
    writer[g_log_ring.ring_size - 1] = 'y';
    ASSERT_EQ(push(make_record(3, kTime, "the next record")), 0);
    const std::string seg = segment();
    EXPECT_EQ(seg.find_first_not_of('\0', g_log_ring.ring_used), std::string::npos)
        << "bytes past the lines at " << seg.find_first_not_of('\0', g_log_ring.ring_used);
  }
  shmdt(writer);
}

// A child running as kNobody creates both objects and exits; System V objects stay behind.
// ring_init has to remove and recreate them, whether the segment has the right size or is too
// small.
TEST(LogRingInit, ReplacesTheObjectsAnotherUserMadeFirst) {
  for (size_t bytes : {size_t{kRingSegmentBytes}, size_t{100}}) {
    SCOPED_TRACE(bytes);
    ASSERT_EQ(in_child([&] {
      if (!become_nobody()) return 1;
      if (shmget(kRingShmKey, bytes, IPC_CREAT | 0666) < 0) return 2;
      return semget(kRingSemKey, 1, IPC_CREAT | 0666) < 0 ? 3 : 0;
    }), 0);
    test::StdoutCapture out;
    ASSERT_EQ(ring_init(), 0) << out.text();
    EXPECT_EQ(out.text(),
              "Monitor: remove shared memory 444348 of uid 65534, created by uid 65534.\n"
              "Monitor: remove semaphore 444347 of uid 65534, created by uid 65534.\n");
    struct shmid_ds shm {};
    ASSERT_EQ(shmctl(g_log_ring.ring_shm_id, IPC_STAT, &shm), 0);
    EXPECT_EQ(shm.shm_perm.uid, geteuid());
    // The creator's id is checked besides the owner's, since an owner can be changed on an
    // existing object but the creator cannot.
    EXPECT_EQ(shm.shm_perm.cuid, geteuid());
    EXPECT_EQ(shm.shm_segsz, kRingSegmentBytes);
    struct semid_ds sem {};
    ASSERT_EQ(semctl(g_log_ring.ring_sem_id, 0, IPC_STAT, &sem), 0);
    EXPECT_EQ(sem.sem_perm.uid, geteuid());
    EXPECT_EQ(sem.sem_perm.cuid, geteuid());
    // Removes the objects so that the next size starts with none.
    ring_release();
  }
}

TEST(LogRingInit, ZeroesWhatAPreviousMonitorLeft) {
  int id = shmget(kRingShmKey, kRingSegmentBytes, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  char *old = static_cast<char *>(shmat(id, nullptr, 0));
  memset(old, 'x', kRingSegmentBytes);
  ASSERT_EQ(ring_init(), 0);
  EXPECT_EQ(g_log_ring.ring_size, kRingSegmentBytes - 1);
  // Read through the mapping made before ring_init, so this segment was reused and cleared, not
  // replaced by a new one.
  EXPECT_EQ(std::string(old, kRingSegmentBytes), std::string(kRingSegmentBytes, '\0'));
  // A value of 1 means that the semaphore is free to be taken.
  EXPECT_EQ(semctl(g_log_ring.ring_sem_id, 0, GETVAL), 1);
  shmdt(old);
  ring_release();
  EXPECT_LT(shmget(kRingShmKey, 0, 0), 0) << "released: segment removed";
  EXPECT_LT(semget(kRingSemKey, 1, 0), 0) << "released: semaphore set removed";
}

// This segment belongs to the test's own user, so it is not removed as another user's would be,
// and the wrong size makes ring_init fail.
TEST(LogRingInit, FailsOnASegmentOfTheWrongSize) {
  int id = shmget(kRingShmKey, 100, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  test::StdoutCapture out;
  EXPECT_EQ(ring_init(), -1);
  EXPECT_EQ(out.text(), "get share memory id failed.\ninit log buffer failed.\n");
  shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
}  // namespace monitor_test

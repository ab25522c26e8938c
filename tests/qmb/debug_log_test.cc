// msg_debug: the line format byte for byte, the threshold and the refusals.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "qmb/msg.h"
#include "support/log_capture.h"

namespace {
std::atomic<time_t> fixed_now{0};
}

// The log takes the calendar time from time(); pinning it makes the prefix
// exact. 0 means "the real clock".
extern "C" time_t time(time_t *out) {
  // Reads the clock through clock_gettime, since calling time() here would recurse into this
  // function.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t t = fixed_now.load() != 0 ? fixed_now.load() : now.tv_sec;
  if (out != nullptr) *out = t;
  return t;
}

namespace {

class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    // The expected prefix is in UTC, so the host's own time zone must not shift it.
    setenv("TZ", "UTC", 1);
    tzset();
    fixed_now.store(1772683629);  // 2026-03-05 04:07:09 UTC
  }
  void TearDown() override {
    // Clock, threshold and box are process-wide, so they are put back for whichever test runs
    // next.
    fixed_now.store(0);
    msg_set_debug_level(3);
    g_msg_box_handler = nullptr;
  }
  // msg_debug is tested here only for whether the box is null, so any non-null value opens it. It
  // points at no real handler and must not be used as one.
  static void open_box() { g_msg_box_handler = reinterpret_cast<qmb_handler *>(0x1); }
};

TEST_F(DebugLog, LineIsDateTagFunctionLineAndText) {
  open_box();
  test::StdoutCapture out;
  EXPECT_EQ(msg_debug(3, "probe", 42, "value %d of %s", 7, "x"), 0);
  EXPECT_EQ(out.text(), "[2026-03-05 04:07:09] \033[41;37m[ERROR]\033[0m probe():42 - value 7 of x\n");
}

TEST_F(DebugLog, ThresholdDecidesWhichLevelsWrite) {
  open_box();
  const char *kTags[] = {"\033[43;37m[VERBOSE]\033[0m", "\033[44;37m[TRACE]\033[0m", "\033[45;37m[WARN]\033[0m",
                         "\033[41;37m[ERROR]\033[0m"};
  // A line appears when level >= threshold: threshold 2 lets levels 2 and 3 through and silences 0
  // and 1.
  for (unsigned threshold = 0; threshold <= 3; ++threshold) {
    ASSERT_EQ(msg_set_debug_level(threshold), 0);
    for (unsigned level = 0; level <= 3; ++level) {
      test::StdoutCapture out;
      // A line held back by the threshold is still a success; -1 is kept for refused calls.
      EXPECT_EQ(msg_debug(level, "f", 1, "t"), 0);
      const std::string expected =
          level >= threshold ? "[2026-03-05 04:07:09] " + std::string(kTags[level]) + " f():1 - t\n" : "";
      EXPECT_EQ(out.text(), expected) << "threshold " << threshold << " level " << level;
    }
  }
}

TEST_F(DebugLog, RefusedCallsReturnMinusOneAndWriteNothing) {
  // With the lowest threshold nothing is filtered, so silence below can only come from the
  // refusal.
  ASSERT_EQ(msg_set_debug_level(0), 0);
  struct Case {
    const char *name;
    bool box;
    unsigned level;
    const char *function;
    bool null_format;
  } cases[] = {
      {"no message box", false, 3, "f", false},
      {"level above 3", true, 4, "f", false},
      {"null function", true, 3, nullptr, false},
      {"null format", true, 3, "f", true},
  };
  for (const Case &c : cases) {
    g_msg_box_handler = c.box ? reinterpret_cast<qmb_handler *>(0x1) : nullptr;
    test::StdoutCapture out;
    // Literal formats only, so the compiler can check them.
    const int result =
        c.null_format ? msg_debug(c.level, c.function, 1, nullptr) : msg_debug(c.level, c.function, 1, "t");
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(out.text(), "") << c.name;
  }
}

TEST_F(DebugLog, InvalidThresholdIsRefusedAndKept) {
  open_box();
  ASSERT_EQ(msg_set_debug_level(2), 0);
  // Had 4 been stored, level 2 would fall silent; had the threshold dropped to 0, level 1 would
  // appear. The single line expected below rules out both.
  EXPECT_EQ(msg_set_debug_level(4), -1);
  test::StdoutCapture out;
  EXPECT_EQ(msg_debug(1, "f", 1, "below"), 0);
  EXPECT_EQ(msg_debug(2, "f", 1, "at"), 0);
  EXPECT_EQ(out.text(), "[2026-03-05 04:07:09] \033[45;37m[WARN]\033[0m f():1 - at\n");
}

TEST_F(DebugLog, LongTextIsNotTruncated) {
  open_box();
  const std::string text(5000, 'a');
  test::StdoutCapture out;
  EXPECT_EQ(msg_debug(3, "f", 1, "%s", text.c_str()), 0);
  // The newline right after the last 'a' shows that the end of the text survived too.
  EXPECT_NE(out.text().find(text + "\n"), std::string::npos);
}

}  // namespace

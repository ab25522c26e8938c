// Monitor payload sweep: every message the monitor takes, at every length
// from 0 to the bus's largest payload, with random bytes, and many random
// payloads of each message's exact length. The daemon must neither crash nor
// read beyond a payload (AddressSanitizer), refuse every wrong length, and
// still take a proper message afterwards.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "soak/soak_report.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

struct Entry {
  const char *name;
  int (*callback)(const void *payload, int length);
  size_t length;  // the one length it takes
};

using MonitorPayloads = MonitorTest;

TEST_F(MonitorPayloads, EveryLengthOfEveryMessageIsRefusedOrTaken) {
  ASSERT_EQ(ring_init(), 0);
  check_list_init();
  const Entry entries[] = {
      {"log record", log_record_cb, sizeof(msg_log_record)},
      {"log clean", log_clean_cb, 0},
      {"state report", kova_state_cb, sizeof(kova_state_msg)},
      {"stream report", stream_report_cb, 0},
      {"module alive", module_alive_cb, 0},
      {"check register", check_register_cb, 0},
      {"event raise", event_raise_cb, 0},
  };
  // The lengths the other callbacks take are found by the sweep: the one
  // length at which "receive invalid msg." is not printed.
  const unsigned random_rounds = static_cast<unsigned>(soak::scaled(200, 20000));
  std::mt19937 rng(20261220);
  uint64_t wrong = 0, taken = 0, random_taken = 0;
  std::string lengths;
  for (const Entry &e : entries) {
    std::vector<size_t> accepted;
    for (unsigned len = 0; len <= QMB_MAX_PAYLOAD; ++len) {
      // Exactly len bytes in their own allocation, so one past is a guard:
      // random ones, then zeros, which every message's fields take. A length
      // is taken when the zeros are not refused.
      std::vector<uint8_t> random(len), zeros(len, 0);
      for (uint8_t &b : random) b = uint8_t(rng());
      {
        test::StdoutCapture out;
        e.callback(random.empty() ? nullptr : random.data(), int(len));
        out.text();
      }
      test::StdoutCapture zero_out;
      e.callback(zeros.empty() ? nullptr : zeros.data(), int(len));
      if (zero_out.text().find("Monitor: receive invalid msg.") != std::string::npos) {
        ++wrong;
      } else {
        accepted.push_back(len);
        ++taken;
      }
    }
    ASSERT_EQ(accepted.size(), 1u) << e.name << " takes more than one length";
    if (e.length != 0) {
      EXPECT_EQ(accepted[0], e.length) << e.name;
    }
    lengths += std::string(lengths.empty() ? "" : ", ") + e.name + " " + std::to_string(accepted[0]);
    // Random contents at the length it takes.
    for (unsigned round = 0; round < random_rounds; ++round) {
      std::vector<uint8_t> exact(accepted[0]);
      for (uint8_t &b : exact) b = uint8_t(rng());
      test::StdoutCapture out;
      e.callback(exact.empty() ? nullptr : exact.data(), int(exact.size()));
      ++random_taken;
    }
  }
  // Still working: a proper state report is taken.
  test::StdoutCapture out;
  EXPECT_EQ(send_kova_state("main", 4242), 0);
  out.text();
  ring_release();

  char line[256];
  snprintf(line, sizeof line,
           "%llu payloads of wrong length refused, %llu of the right length taken, %llu random ones of the right "
           "length handled",
           static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(taken),
           static_cast<unsigned long long>(random_taken));
  soak::figure("monitor payloads", line);
  soak::figure("monitor payloads", "lengths taken: " + lengths + "; crashes 0");
}

}  // namespace
}  // namespace monitor_test

/*
 * Switches debug output on, captures it and cuts the message text out of the coloured lines. A
 * test typically holds a DebugLogOn and a StdoutCapture, then passes text() to the parsing
 * functions. Both objects change state of the whole process, so they must not overlap with another
 * of their kind.
 */
#include "support/log_capture.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include "qmb/msg.h"

namespace test {

namespace {
// Only non-null: no handler lives at this address, so nothing may dereference it while it is
// installed.
qmb_handler *const kAnyBox = reinterpret_cast<qmb_handler *>(0x1);
}

DebugLogOn::DebugLogOn(unsigned level) {
  g_msg_box_handler = kAnyBox;
  msg_set_debug_level(level);
}

DebugLogOn::~DebugLogOn() {
  msg_set_debug_level(3);
  g_msg_box_handler = nullptr;
}

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  testing::internal::CaptureStdout();
}

// Ends a capture the test never read; after an earlier text() this does nothing.
StdoutCapture::~StdoutCapture() { text(); }

const std::string &StdoutCapture::text() {
  if (running_) {
    fflush(stdout);
    text_ = testing::internal::GetCapturedStdout();
    running_ = false;
  }
  return text_;
}

std::vector<std::string> zva_messages(const std::string &output) { return zva_messages_at(output, 0); }

std::vector<std::string> zva_messages_at(const std::string &output, unsigned min_level) {
  static const std::string kTag = "\033[0;43m[libzva]\033[0m ";
  static const std::string kReset = "\033[0m";
  std::vector<std::string> messages;
  size_t pos = 0;
  while ((pos = output.find(kTag, pos)) != std::string::npos) {
    size_t start = pos + kTag.size();
    // The level colour sequence "\033[1;3Xm": 31 error, 33 warning, 36 information.
    unsigned level = 0;
    if (output.compare(start, 2, "\033[") == 0) {
      if (output.compare(start, 6, "\033[1;31") == 0) level = 3;
      if (output.compare(start, 6, "\033[1;33") == 0) level = 2;
      if (output.compare(start, 6, "\033[1;36") == 0) level = 1;
      start = output.find('m', start) + 1;
    }
    // Only a reset directly before a newline ends a message, so a reset inside the text stays in
    // it.
    size_t end = output.find(kReset + "\n", start);
    if (end == std::string::npos) break;
    if (level >= min_level) messages.push_back(output.substr(start, end - start));
    pos = end;
  }
  return messages;
}

int count_zva_message(const std::string &output, const std::string &message) {
  int n = 0;
  for (const auto &m : zva_messages(output)) n += m == message ? 1 : 0;
  return n;
}

}  // namespace test

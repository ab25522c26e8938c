// Helpers for tests that read what the system writes to standard output.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace test {

// Makes msg_debug write (it needs a message box to exist) and sets its
// threshold for the lifetime of the object; restores both afterwards.
class DebugLogOn {
 public:
  explicit DebugLogOn(unsigned level = 1);
  ~DebugLogOn();
  DebugLogOn(const DebugLogOn &) = delete;
  DebugLogOn &operator=(const DebugLogOn &) = delete;
};

// Captures standard output between construction and text().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops the capture (once) and returns what was written.
  const std::string &text();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

 private:
  bool running_ = true;
  std::string text_;
};

// The message pieces (third piece of the libzva text) in capture order, with
// the date, tag, colours and function stripped.
std::vector<std::string> zva_messages(const std::string &output);

// The same for the messages whose colour says level min_level or above
// (1 information, 2 warning, 3 error); min_level 0 keeps every message.
std::vector<std::string> zva_messages_at(const std::string &output, unsigned min_level);

// The lines of output whose message piece equals `message`.
int count_zva_message(const std::string &output, const std::string &message);

}  // namespace test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H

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

// The lines of output whose message piece equals `message`.
int count_zva_message(const std::string &output, const std::string &message);

}  // namespace test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H

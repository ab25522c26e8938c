// monitor-log: prints the lines of the monitor's shared-memory log ring
// (see kProgram), read through logring::Reader.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/options.h"
#include "log_ring_reader.h"

namespace {

constexpr tools::ProgramInfo kProgram = {
    "monitor-log",
    "[OPTION]...",
    "Print the lines of the monitor's shared-memory log ring.",
    "Prints every line that the monitor's log ring holds, oldest first, and exits; with --follow\n"
    "it then keeps printing new lines as they arrive until interrupted. Each line is a log\n"
    "record pushed to the monitor: \"<LEVEL>SECONDS\" (level and time of the record) followed by\n"
    "its text. The ring is read under the monitor's semaphore and copied out at once, so a slow\n"
    "reader never holds up the monitor.",
    "Exit status:\n"
    "  0   the lines were printed\n"
    "  1   there is no log ring (the monitor is not running) or it cannot be read\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ monitor-log | tail -n 20\n"
    "  $ monitor-log --follow",
    nullptr,
};

constexpr useconds_t kFollowPollUs = 200000;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void print_from(const std::vector<std::string> &lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) printf("%s\n", lines[i].c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  bool follow = false;
  std::vector<std::string> operands;
  tools::OptionParser parser(kProgram);
  parser.flag("follow", 'f', "keep printing new lines until interrupted", &follow);
  const int parsed = parser.parse(argc, argv, &operands);
  if (parsed != tools::OptionParser::kRun) return parsed;
  if (!operands.empty()) return parser.fail("unexpected argument " + operands[0]);
  logring::Reader reader(&g_stop);
  std::string error;
  if (!reader.attach(&error)) {
    fprintf(stderr, "monitor-log: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::string> seen, lines;
  if (!reader.snapshot(&seen, &error)) {
    fprintf(stderr, "monitor-log: %s\n", error.c_str());
    return 1;
  }
  print_from(seen, 0);
  while (follow && !g_stop) {
    usleep(kFollowPollUs);
    if (!reader.changed()) continue;
    if (!reader.snapshot(&lines, &error)) {
      fprintf(stderr, "monitor-log: %s\n", error.c_str());
      continue;
    }
    print_from(lines, logring::first_new(seen, lines));
    seen.swap(lines);
  }
  return 0;
}

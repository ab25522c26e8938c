// monitor-log: prints the lines of the monitor's shared-memory log ring.
//
//   monitor-log        print every stored line, oldest first, and exit
//   monitor-log -f     then keep printing new lines until interrupted
//
// The ring is read under the monitor's semaphore (-1 to take, +1 to give
// back, both with SEM_UNDO so a killed reader never keeps it); the segment is
// copied out under it and printed after it is given back, so a slow terminal
// never holds up the monitor.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_ring_reader.h"

namespace {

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
  for (int opt; (opt = getopt(argc, argv, "fh")) != -1;) {
    if (opt == 'f') {
      follow = true;
    } else {
      fprintf(stderr, "usage: %s [-f]\n", argv[0]);
      return opt == 'h' ? 0 : 2;
    }
  }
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

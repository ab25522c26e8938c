// monitor-log: prints the lines of the monitor's shared-memory log ring
// (see kProgram).
//
// The ring is read under the monitor's semaphore (-1 to take, +1 to give
// back, both with SEM_UNDO so a killed reader never keeps it); the segment is
// copied out under it and printed after it is given back, so a slow terminal
// never holds up the monitor.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/options.h"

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

constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentBytes = 65536;
constexpr useconds_t kFollowPollUs = 200000;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool sem_step(int sem, short delta) {
  struct sembuf op {0, delta, SEM_UNDO};
  struct timespec limit {1, 0};
  while (semtimedop(sem, &op, 1, &limit) != 0) {
    if (errno != EINTR || g_stop) return false;
  }
  return true;
}

// The stored lines: NUL-terminated, from offset 0 up to the first empty one.
bool snapshot(const char *ring, int sem, std::vector<char> &copy, std::vector<std::string> &lines) {
  if (!sem_step(sem, -1)) {
    fprintf(stderr, "monitor-log: the log ring's semaphore is busy: %s\n", strerror(errno));
    return false;
  }
  memcpy(copy.data(), ring, kSegmentBytes);
  sem_step(sem, +1);
  copy[kSegmentBytes - 1] = '\0';
  lines.clear();
  for (size_t off = 0; off < kSegmentBytes && copy[off] != '\0';) {
    size_t len = strlen(copy.data() + off);
    lines.emplace_back(copy.data() + off, len);
    off += len + 1;
  }
  return true;
}

// Lines of now that were not in before. Lines leave the ring only at the
// front and arrive only at the back, so the longest suffix of before that
// starts now marks what has been seen; when none does (the ring was
// emptied), every line is new.
size_t first_new(const std::vector<std::string> &before, const std::vector<std::string> &now) {
  for (size_t drop = 0; drop < before.size(); ++drop) {
    size_t keep = before.size() - drop;
    if (keep > now.size() || before[drop] != now[0]) continue;
    bool match = true;
    for (size_t i = 1; i < keep && match; ++i) match = before[drop + i] == now[i];
    if (match) return keep;
  }
  return 0;
}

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
  int shm = shmget(kShmKey, 0, 0);
  int sem = semget(kSemKey, 1, 0);
  if (shm < 0 || sem < 0) {
    fprintf(stderr, "monitor-log: no log ring (is the monitor running?): %s\n", strerror(errno));
    return 1;
  }
  const char *ring = static_cast<const char *>(shmat(shm, nullptr, SHM_RDONLY));
  if (ring == reinterpret_cast<const char *>(-1)) {
    fprintf(stderr, "monitor-log: cannot attach the log ring: %s\n", strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<char> copy(kSegmentBytes), previous;
  std::vector<std::string> seen, lines;
  if (!snapshot(ring, sem, copy, seen)) return 1;
  print_from(seen, 0);
  previous = copy;
  while (follow && !g_stop) {
    usleep(kFollowPollUs);
    if (memcmp(ring, previous.data(), kSegmentBytes) == 0) continue;  // unlocked peek: only a hint
    if (!snapshot(ring, sem, copy, lines)) continue;
    print_from(lines, first_new(seen, lines));
    seen.swap(lines);
    previous = copy;
  }
  shmdt(ring);
  return 0;
}

/*
 * Attaches read-only to a System V shared-memory segment and turns its contents into a list of
 * strings. attach must succeed before snapshot or changed, since both read through ring_
 * unchecked. snapshot copies the segment into copy_ between two semaphore steps, and changed later
 * compares the live segment with that copy. first_new works on two such lists and needs no Reader.
 */
#include "log_ring_reader.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

namespace logring {

namespace {

constexpr key_t kShmKey = 444348;
constexpr key_t kSemKey = 444347;
constexpr size_t kSegmentBytes = 65536;

}  // namespace

Reader::~Reader() {
  if (ring_ != nullptr) shmdt(ring_);
}

bool Reader::attach(std::string *error) {
  // Size 0 and no IPC_CREAT: look up an existing segment, never create one.
  int shm = shmget(kShmKey, 0, 0);
  int sem = semget(kSemKey, 1, 0);
  if (shm < 0 || sem < 0) {
    *error = std::string("no log ring (is the monitor running?): ") + strerror(errno);
    return false;
  }
  const void *ring = shmat(shm, nullptr, SHM_RDONLY);
  if (ring == reinterpret_cast<const void *>(-1)) {
    *error = std::string("cannot attach the log ring: ") + strerror(errno);
    return false;
  }
  ring_ = static_cast<const char *>(ring);
  sem_ = sem;
  return true;
}

bool Reader::sem_step(short delta) const {
  struct sembuf op {0, delta, SEM_UNDO};
  struct timespec limit {1, 0};
  // A time-out arrives as EAGAIN and ends the wait; only a signal repeats it, unless stop_ is set.
  while (semtimedop(sem_, &op, 1, &limit) != 0) {
    if (errno != EINTR || (stop_ != nullptr && *stop_)) return false;
  }
  return true;
}

bool Reader::snapshot(std::vector<std::string> *lines, std::string *error) {
  if (!sem_step(-1)) {
    *error = std::string("the log ring's semaphore is busy: ") + strerror(errno);
    return false;
  }
  copy_.resize(kSegmentBytes);
  memcpy(copy_.data(), ring_, kSegmentBytes);
  sem_step(+1);
  // Bounds strlen below when text reaches the segment's last byte.
  copy_[kSegmentBytes - 1] = '\0';
  // The stored lines: NUL-terminated, from offset 0 up to the first empty one.
  lines->clear();
  for (size_t off = 0; off < kSegmentBytes && copy_[off] != '\0';) {
    size_t len = strlen(copy_.data() + off);
    lines->emplace_back(copy_.data() + off, len);
    off += len + 1;
  }
  return true;
}

bool Reader::changed() const { return copy_.empty() || memcmp(ring_, copy_.data(), kSegmentBytes) != 0; }

// Example: before {a, b, c}, now {b, c, d}: drop 0 fails on a, drop 1 matches b and c, so 2 is
// returned and d is new.
size_t first_new(const std::vector<std::string> &before, const std::vector<std::string> &now) {
  for (size_t drop = 0; drop < before.size(); ++drop) {
    size_t keep = before.size() - drop;
    // The size test comes first: keep is at least 1, so an empty now never reaches now[0].
    if (keep > now.size() || before[drop] != now[0]) continue;
    bool match = true;
    for (size_t i = 1; i < keep && match; ++i) match = before[drop + i] == now[i];
    if (match) return keep;
  }
  return 0;
}

}  // namespace logring

// Reading the monitor's shared-memory log ring from another process: its
// lines, oldest first, and which of them are new since the last look. The
// segment is copied out under the monitor's semaphore (-1 to take, +1 to
// give back, both with SEM_UNDO so a killed reader never keeps it), and the
// copy is read after the semaphore is given back, so a slow reader never
// holds up the monitor.
#ifndef TOOLS_MONITOR_LOG_LOG_RING_READER_H
#define TOOLS_MONITOR_LOG_LOG_RING_READER_H

#include <signal.h>

#include <string>
#include <vector>

namespace logring {

class Reader {
 public:
  // stop, when given, ends a wait for the semaphore once it is set.
  explicit Reader(volatile sig_atomic_t *stop = nullptr) : stop_(stop) {}
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  // False with the reason when there is no ring (no monitor) or it cannot
  // be attached.
  bool attach(std::string *error);
  bool attached() const { return ring_ != nullptr; }
  // The stored lines. Waits at most a second for the semaphore.
  bool snapshot(std::vector<std::string> *lines, std::string *error);
  // Whether the ring differs from the last snapshot: an unlocked peek, only
  // a hint that a snapshot is worth taking.
  bool changed() const;

 private:
  bool sem_step(short delta) const;
  volatile sig_atomic_t *stop_;
  const char *ring_ = nullptr;
  int sem_ = -1;
  std::vector<char> copy_;
};

// How many lines at the front of now were already in before. Lines leave
// the ring only at the front and arrive only at the back, so the longest
// suffix of before that starts now marks what has been seen; when none does
// (the ring was emptied), every line is new.
size_t first_new(const std::vector<std::string> &before, const std::vector<std::string> &now);

}  // namespace logring

#endif

// Helpers for bus tests: pumping a handler, reading its neighbour list, and
// peer processes (fork) that join the bus and report what they receive.
// Every bus test runs in a private network namespace.
#ifndef TESTS_QMB_BUS_TEST_UTIL_H
#define TESTS_QMB_BUS_TEST_UTIL_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qmb/qmb.h"

namespace bustest {

// A handler for the length of a scope.
struct Handler {
  qmb_handler *h;
  explicit Handler(uint32_t id) : h(qmb_create_handler(id)) {}
  ~Handler() { qmb_destroy_handler(h); }
  Handler(const Handler &) = delete;
  Handler &operator=(const Handler &) = delete;
  qmb_handler *operator->() const { return h; }
  operator qmb_handler *() const { return h; }
};

// Whether out holds the bus diagnostic "[function()]:[line]: text" (any
// line number).
bool has_diag(const std::string &out, const std::string &function, const std::string &text);

// Receives and dispatches on h until done() holds or timeout_ms passes;
// returns done(). With no predicate, pumps for the whole time.
bool pump(qmb_handler *h, int timeout_ms, const std::function<bool()> &done = nullptr);

// The ids neighbour `id` advertised to h, in order; nullopt when h does not
// know it.
std::optional<std::vector<uint32_t>> neighbor_mids(qmb_handler *h, uint32_t id);
int neighbor_count(qmb_handler *h);

struct Received {
  uint32_t mid = 0;
  uint32_t sender = 0;
  std::string payload;
  int32_t pid = -1;
  uint32_t uid = 0;
};

// A process with one handler. Every message it receives on an attached id is
// reported to the test; commands make it send or end.
class Peer {
 public:
  // Forks; the child creates handler `id`, attaches mids in order and reports
  // ready. ok() tells whether that worked.
  Peer(uint32_t id, std::vector<uint32_t> mids);
  ~Peer();  // quit() unless already ended
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Makes the peer qmb_send (to: 0) or qmb_sendto (to: its dst); returns its
  // result.
  int send(uint32_t mid, const std::string &payload, uint32_t to = 0);
  // The next received message, or nullopt after timeout_ms.
  std::optional<Received> next(int timeout_ms = 2000);
  // Ends with the goodbye.
  void quit();
  // Ends without a goodbye, as a crash would.
  void kill_hard();

 private:
  pid_t pid_ = -1;
  int cmd_fd_ = -1;
  int report_fd_ = -1;
  bool ok_ = false;
  std::vector<Received> pending_;
};

// The user that tests run another local user's processes as.
constexpr uid_t kNobody = 65534;

// Runs fn in a child process as user uid (as ours when it is ours),
// receiving on h meanwhile (h may be null) so that what the child sends
// there finds room; the child's exit status, or -1 when it did not exit
// normally.
int in_child_as(uid_t uid, qmb_handler *h, const std::function<int()> &fn);

// Sends an advertisement of mids to port dst from a socket opened for it,
// so from a port no other message came from; 0 when sent.
int advertise_from_fresh_port(uint32_t dst, const std::vector<uint32_t> &mids);

// Sends to port from a handler of its own until the bus refuses, which it
// does once port's receive queue is full; false when it never filled.
bool fill_receive_queue(uint32_t port);

// Runs body in a forked child and expects it to pass: for state that lives
// once per process (the message box). Failures inside are printed by the
// child and fail the calling test.
void in_child_process(const std::function<void()> &body);

}  // namespace bustest

#endif  // TESTS_QMB_BUS_TEST_UTIL_H

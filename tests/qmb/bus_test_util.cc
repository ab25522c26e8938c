/*
 * Lets one test drive a bus shared by several processes. A Peer forks a child that owns one
 * handler and waits on both its bus socket and a command pipe; commands go down that pipe and
 * reports come back on a second one, as raw structs followed by payload bytes. Reports of received
 * messages and of send results share the one pipe, so Peer::send sets aside messages it meets
 * while waiting for its result, and next() hands those out first. The other helpers pump a
 * handler, inspect its neighbour list under its mutex, or run work in short-lived children.
 */
#include "bus_test_util.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qmb/qmb_internal.h"

namespace bustest {

namespace {

// Monotonic, so setting the system clock can't stretch or cut a deadline.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    // A pipe may take fewer bytes than asked, so the rest is written in further rounds.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads n bytes, waiting at most timeout_ms for them.
bool read_all(int fd, void *data, size_t n, int timeout_ms) {
  char *p = static_cast<char *>(data);
  int64_t deadline = now_ms() + timeout_ms;
  while (n > 0) {
    // Worked out anew for each piece, so data that trickles in can't extend the total wait.
    int left = static_cast<int>(deadline - now_ms());
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, left) <= 0) return false;
    ssize_t r = read(fd, p, n);
    // Zero means the other end has closed, so the missing bytes will never come.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

enum Op : uint32_t { kSend = 1, kQuit = 2 };

// Followed on the pipe by len payload bytes. Both ends are the same program image, so the struct
// can cross as it lies in memory.
struct Command {
  uint32_t op;
  uint32_t mid;
  uint32_t to;
  uint32_t len;
};

struct Report {
  uint32_t kind;  // 0 ready, 1 message, 2 send result
  uint32_t mid;
  uint32_t sender;
  int32_t pid;
  uint32_t uid;
  int32_t result;
  uint32_t len;
};

// The callback has no parameter for the pipe, so the descriptor is kept here; each peer process
// sets its own copy.
int g_report_fd = -1;

int report_message(qmb_handler *h, const void *payload, int len, uint32_t sender) {
  Report r{1, 0, sender, -1, 0, 0, static_cast<uint32_t>(len)};
  // The callback isn't told the message id, so it is read from the handler's receive buffer, which
  // still holds the message being dispatched.
  const qmb_msg *msg = reinterpret_cast<const qmb_msg *>(h->recv_buf.data);
  r.mid = msg->mid;
  qmb_get_sender_cred(h, &r.uid, &r.pid);
  write_all(g_report_fd, &r, sizeof(r));
  write_all(g_report_fd, payload, static_cast<size_t>(len));
  return 0;
}

// Leaves only through _exit, so the forked copy never returns into the test runner or runs its
// exit handlers. Status 2 means no handler, 3 a failed attach.
[[noreturn]] void run_peer(uint32_t id, const std::vector<uint32_t> &mids, int cmd_fd, int report_fd) {
  g_report_fd = report_fd;
  qmb_handler *h = qmb_create_handler(id);
  if (h == nullptr) _exit(2);
  for (uint32_t mid : mids)
    if (qmb_attach_event(h, mid, report_message) != 0) _exit(3);
  Report ready{};
  write_all(report_fd, &ready, sizeof(ready));
  for (;;) {
    pollfd pfds[2] = {{h->fd, POLLIN, 0}, {cmd_fd, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) continue;
    if (pfds[0].revents & POLLIN) {
      // Stops only at QMB_ERR_NOMSG; other errors concern one message and must not leave later
      // ones waiting.
      while (qmb_receive(h) != QMB_ERR_NOMSG) {
      }
    }
    // A hang-up also enters here: the read then fails and the loop ends, so a peer whose test
    // closed the pipe still destroys its handler.
    if (pfds[1].revents & (POLLIN | POLLHUP)) {
      Command c{};
      if (!read_all(cmd_fd, &c, sizeof(c), 2000) || c.op == kQuit) break;
      std::string payload(c.len, '\0');
      if (c.len > 0 && !read_all(cmd_fd, payload.data(), c.len, 2000)) break;
      Report r{2, c.mid, 0, -1, 0, 0, 0};
      r.result = c.to == 0 ? qmb_send(h, c.mid, payload.data(), c.len)
                           : qmb_sendto(h, h->fd, c.mid, payload.data(), c.len, c.to);
      write_all(report_fd, &r, sizeof(r));
    }
  }
  qmb_destroy_handler(h);
  _exit(0);
}

}  // namespace

bool has_diag(const std::string &out, const std::string &function, const std::string &text) {
  const std::string head = "[" + function + "()]:[";
  for (size_t pos = out.find(head); pos != std::string::npos; pos = out.find(head, pos + 1)) {
    // Skips whatever line number stands between the brackets. For "[f()]:[12]: lost x" the
    // comparison starts at "lost", and text needs to match only the beginning of what follows.
    size_t close = out.find("]: ", pos + head.size());
    if (close != std::string::npos && out.compare(close + 3, text.size(), text) == 0) return true;
  }
  return false;
}

bool pump(qmb_handler *h, int timeout_ms, const std::function<bool()> &done) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // Drains before asking done(), so the predicate sees everything already queued.
    while (qmb_receive(h) != QMB_ERR_NOMSG) {
    }
    if (done && done()) return true;
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0) return done ? done() : true;
    pollfd pfd{h->fd, POLLIN, 0};
    poll(&pfd, 1, left);
  }
}

std::optional<std::vector<uint32_t>> neighbor_mids(qmb_handler *h, uint32_t id) {
  // Held while the ids are copied out, so the result stays valid after the list changes.
  qmb::LockGuard lock(h->mutex);
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next) {
    auto *n = reinterpret_cast<qmb_neighbor *>(l);
    if (n->id == id) return std::vector<uint32_t>(n->mids, n->mids + n->count);
  }
  return std::nullopt;
}

int neighbor_count(qmb_handler *h) {
  qmb::LockGuard lock(h->mutex);
  int n = 0;
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next) ++n;
  return n;
}

Peer::Peer(uint32_t id, std::vector<uint32_t> mids) {
  int cmd[2], rep[2];
  if (pipe(cmd) != 0 || pipe(rep) != 0) return;
  // Empties the stdio buffer, as the child would otherwise inherit unprinted text and could print
  // it a second time.
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    close(cmd[1]);
    close(rep[0]);
    run_peer(id, mids, cmd[0], rep[1]);
  }
  close(cmd[0]);
  // Only the child now holds the writing end, so if it dies early the read below meets end of file
  // instead of waiting the full five seconds.
  close(rep[1]);
  cmd_fd_ = cmd[1];
  report_fd_ = rep[0];
  Report ready{};
  ok_ = pid_ > 0 && read_all(report_fd_, &ready, sizeof(ready), 5000) && ready.kind == 0;
}

Peer::~Peer() {
  quit();
  if (cmd_fd_ >= 0) close(cmd_fd_);
  if (report_fd_ >= 0) close(report_fd_);
}

int Peer::send(uint32_t mid, const std::string &payload, uint32_t to) {
  Command c{kSend, mid, to, static_cast<uint32_t>(payload.size())};
  // -100 to -102 report trouble on the pipes, not a result from the bus.
  if (!write_all(cmd_fd_, &c, sizeof(c)) || !write_all(cmd_fd_, payload.data(), payload.size())) return -100;
  // Messages may arrive before the send result: keep them for next().
  for (;;) {
    Report r{};
    if (!read_all(report_fd_, &r, sizeof(r), 5000)) return -101;
    if (r.kind == 2) return r.result;
    std::string data(r.len, '\0');
    if (r.len > 0 && !read_all(report_fd_, data.data(), r.len, 2000)) return -102;
    pending_.push_back({r.mid, r.sender, data, r.pid, r.uid});
  }
}

std::optional<Received> Peer::next(int timeout_ms) {
  if (!pending_.empty()) {
    // Set-aside messages came off the pipe before anything still in it, so taking them first keeps
    // arrival order.
    Received r = pending_.front();
    pending_.erase(pending_.begin());
    return r;
  }
  Report r{};
  if (!read_all(report_fd_, &r, sizeof(r), timeout_ms) || r.kind != 1) return std::nullopt;
  std::string data(r.len, '\0');
  if (r.len > 0 && !read_all(report_fd_, data.data(), r.len, 2000)) return std::nullopt;
  return Received{r.mid, r.sender, data, r.pid, r.uid};
}

void Peer::quit() {
  if (pid_ <= 0) return;
  Command c{kQuit, 0, 0, 0};
  write_all(cmd_fd_, &c, sizeof(c));
  int status = 0;
  // Returns once the child has exited, hence after it destroyed its handler, and leaves no zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Peer::kill_hard() {
  if (pid_ <= 0) return;
  // SIGKILL can't be caught, so the child never gets to qmb_destroy_handler.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int in_child_as(uid_t uid, qmb_handler *h, const std::function<int()> &fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the user last, since after setuid the process lacks the right to change
    // the others. Status 100 reports that the switch failed.
    if (uid != getuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
    _exit(fn());
  }
  int status = 0;
  for (;;) {
    // With a handler the wait only polls, so the loop can pump between checks; without one it
    // blocks, and pump is never reached with null.
    pid_t done = waitpid(pid, &status, h != nullptr ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) return -1;
    pump(h, 5);
  }
  // Picks up what the child sent just before it exited.
  if (h != nullptr) pump(h, 20);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int advertise_from_fresh_port(uint32_t dst, const std::vector<uint32_t> &mids) {
  // The kernel gives an unbound socket the process id as its port when that
  // is free, so a socket holds it for the process's life, and each socket
  // after it gets a port never used before.
  static const int pid_port_holder = [] {
    int sock = network_init();
    if (sock >= 0) network_bind(sock, 0, 0);
    return sock;
  }();
  if (pid_port_holder < 0) return -1;
  int sock = network_init();
  if (sock < 0) return -1;
  qmb_msg_buffer buf{};
  auto *msg = reinterpret_cast<qmb_msg *>(buf.data);
  const unsigned len = static_cast<unsigned>(mids.size() * sizeof(uint32_t));
  int rc = qmb_pack_msg(msg, 0, QMB_MID_ADVERTISE, mids.data(), len, dst);
  if (rc == 0) rc = network_send(sock, msg, QMB_MSG_LEN(len), dst, 0, 0);
  network_release(sock);
  return rc;
}

bool fill_receive_queue(uint32_t port) {
  Handler flood(0xF100D);
  if (flood.h == nullptr) return false;
  std::vector<uint8_t> bytes(4096, 0x5a);
  for (int sent = 0; sent < 100000; ++sent) {
    // Nothing reads port during the loop, so its queue only grows. The cap of 100000 sends keeps
    // the loop finite.
    if (qmb_sendto(flood, flood->fd, 100, bytes.data(), static_cast<unsigned>(bytes.size()), port) != 0) return true;
  }
  return false;
}

void in_child_process(const std::function<void()> &body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit doesn't flush stdio, so failure messages would be lost without this.
    fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace bustest

// qmb: a bus participant for people debugging a device. See kProgram for
// its commands.
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/library_output.h"
#include "common/options.h"
#include "qmb/qmb_internal.h"

namespace {

constexpr tools::ProgramInfo kProgram = {
    "qmb",
    "[OPTION]... peers\n[OPTION]... listen MID...\n[OPTION]... send MID HEX [--to ID]",
    "Join the device's message bus from a shell: list peers, watch and send messages.",
    "It joins the bus under identity ID (default: its process id), probes its neighbours and\n"
    "then runs one command; it ends by itself after the time-out, saying goodbye to its peers.\n"
    "\n"
    "peers lists every neighbour that answered, one line each, with the message ids it handles.\n"
    "listen prints each message received on the message ids MID (33 to 65535), one line each,\n"
    "with the sender's identity, process id and user id and the payload in hexadecimal.\n"
    "send sends one message with id MID and the payload HEX (pairs of hexadecimal digits, at most\n"
    "8192 bytes) to every neighbour that handles MID, or with --to to identity ID alone.\n"
    "The bus library's own diagnostics go to standard error, not between the results.",
    "Exit status:\n"
    "  0   the command ran\n"
    "  1   the bus could not be joined or a message not sent\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ qmb peers\n"
    "  $ qmb --timeout 0 listen 38 61\n"
    "  $ qmb send 71 6e00000001000000",
    "libqmb",
};
constexpr int kSettleMs = 50;  // quiet time after which the probe answers are all in

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Results go here; the library's diagnostics are diverted to standard error.
FILE *g_results = stdout;

// Turns each pair of digits into one byte: "6e00" gives 0x6e and 0x00. An empty string is accepted
// and gives an empty payload; an odd length is refused. On a bad digit, out may already hold the
// bytes before it.
bool parse_hex(const std::string &hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char *end = nullptr;
    long v = strtol(pair, &end, 16);
    // strtol alone would let a leading space or sign through: "+5" parses to its end as 5. Both
    // characters must therefore be hex digits themselves.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Receives until the deadline (or, with settle, until the socket has been
// quiet for kSettleMs) or a signal. deadline_ms < 0: no deadline.
void run_loop(qmb_handler *h, int64_t deadline_ms, bool settle) {
  while (!g_stop) {
    // Drains everything pending before poll is reached. Any result other than QMB_ERR_NOMSG, an
    // error code included, leads to another receive. This also runs once before the deadline is
    // looked at, so a deadline already reached still lets waiting messages in.
    while (qmb_receive(h) != QMB_ERR_NOMSG) {
    }
    // Stays -1, an unlimited poll, when there is neither a deadline nor settle; then only a signal
    // ends the loop.
    int wait = -1;
    if (deadline_ms >= 0) {
      wait = static_cast<int>(deadline_ms - now_ms());
      if (wait <= 0) return;
    }
    // The quiet time only shortens the wait: with 700 ms left poll gets 50, with 20 ms left it
    // gets 20. Each wake-up starts a new quiet period.
    if (settle && (wait < 0 || wait > kSettleMs)) wait = kSettleMs;
    pollfd pfd{h->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait);
    // Without settle a time-out goes round again and the deadline test above returns. A signal
    // makes poll fail with EINTR, and the loop condition then sees g_stop.
    if (ready == 0 && settle) return;
  }
}

// A copy of what main needs from a qmb_neighbor, so results can be printed without holding the
// handler's lock.
struct Neighbor {
  uint32_t id;
  std::vector<uint32_t> mids;
};

std::vector<Neighbor> neighbors(qmb_handler *h) {
  std::vector<Neighbor> list;
  // Held while the list is walked and the ids are copied; the returned vector no longer points
  // into the handler.
  qmb::LockGuard lock(h->mutex);
  // The list is circular and h->neighbors is its head, not an entry: coming back to it ends the
  // walk.
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next) {
    auto *n = qmb::entry_of<qmb_neighbor>(l);
    list.push_back({n->id, std::vector<uint32_t>(n->mids, n->mids + n->count)});
  }
  // Sorted by identity so the output does not depend on the order of the list.
  std::sort(list.begin(), list.end(), [](const Neighbor &a, const Neighbor &b) { return a.id < b.id; });
  return list;
}

// The callback that listen attaches for each MID. Its arguments carry no message id, so it is read
// from the header at the start of the receive buffer, which must still hold the message being
// handled.
int print_message(qmb_handler *h, const void *payload, int len, uint32_t sender) {
  uint32_t uid = 0;
  int32_t pid = -1;
  qmb_get_sender_cred(h, &uid, &pid);
  const uint32_t mid = reinterpret_cast<const qmb_msg *>(h->recv_buf.data)->mid;
  fprintf(g_results, "from %u (pid %d uid %u) mid %u len %d:", sender, pid, uid, mid, len);
  if (len > 0) fputc(' ', g_results);
  const auto *bytes = static_cast<const uint8_t *>(payload);
  for (int i = 0; i < len; ++i) fprintf(g_results, "%02x", bytes[i]);
  fputc('\n', g_results);
  // Output to a pipe or file is block-buffered; without this, a reader would see messages late.
  fflush(g_results);
  return 0;
}

}  // namespace

// Checks the whole command line before joining, so a usage mistake never touches the bus. After
// joining, every path runs to the end of main, where the handler is destroyed.
int main(int argc, char **argv) {
  uint32_t id = static_cast<uint32_t>(getpid());
  uint32_t timeout_ms = 1000;
  uint32_t to = 0;
  bool have_to = false;
  std::vector<std::string> args;
  tools::OptionParser parser(kProgram);
  parser.integer("id", 0, "ID", "the identity to join the bus under (default: the process id)", 0, 0xFFFFFFFFll, &id)
      .integer("timeout", 0, "MS", "end after MS milliseconds (default 1000; 0: listen until\ninterrupted)", 0,
               0xFFFFFFFFll, &timeout_ms)
      .value("to", 0, "ID", "send to this identity alone", [&](const char *text, std::string *why) {
        long long v = 0;
        if (!tools::parse_integer(text, 0, 0xFFFFFFFFll, &v)) {
          *why = "not " + tools::integer_range(0, 0xFFFFFFFFll);
          return false;
        }
        to = static_cast<uint32_t>(v);
        // A flag of its own, because 0 is an accepted ID and cannot stand for "not given".
        have_to = true;
        return true;
      });
  const int parsed = parser.parse(argc, argv, &args);
  if (parsed != tools::OptionParser::kRun) return parsed;
  if (args.empty()) return parser.fail("no command (peers, listen or send)");
  const std::string command = args[0];

  std::vector<uint32_t> mids;
  std::string payload;
  long long value = 0;
  if (command == "listen") {
    if (args.size() < 2) return parser.fail("listen needs at least one MID");
    for (size_t i = 1; i < args.size(); ++i) {
      // listen refuses the reserved ids, while send below takes any from 1 up.
      if (!tools::parse_integer(args[i].c_str(), QMB_MID_RESERVED_MAX + 1, 0xFFFF, &value))
        return parser.fail("bad MID " + args[i] + " (" + std::to_string(QMB_MID_RESERVED_MAX + 1) + "-65535)");
      mids.push_back(static_cast<uint32_t>(value));
    }
  } else if (command == "send") {
    if (args.size() != 3) return parser.fail("send needs MID and HEX");
    if (!tools::parse_integer(args[1].c_str(), 1, 0xFFFF, &value)) return parser.fail("bad MID " + args[1]);
    // The limit counts decoded bytes, not digits: 16 digits make an 8-byte payload.
    if (!parse_hex(args[2], &payload) || payload.size() > QMB_MAX_PAYLOAD)
      return parser.fail("HEX must be pairs of hex digits, at most 8192 bytes");
    mids.push_back(static_cast<uint32_t>(value));
  } else if (command != "peers" || args.size() != 1) {
    return parser.fail("unknown command " + command);
  }
  if (have_to && command != "send") return parser.fail("--to is for send");
  // Comes before the handler is created, so that what the library prints while joining is already
  // diverted.
  g_results = tools::divert_library_output();

  struct sigaction sa {};
  // The handler only sets g_stop: run_loop returns and main still reaches qmb_destroy_handler,
  // which a default SIGINT or SIGTERM would skip.
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  qmb_handler *h = qmb_create_handler(id);
  if (h == nullptr) {
    fprintf(stderr, "qmb: cannot join the bus as %u\n", id);
    return 1;
  }
  // Counted from after the join, so the time taken to join does not use up the time-out.
  const int64_t deadline = now_ms() + timeout_ms;
  int status = 0;
  if (command == "peers") {
    // Waits out the whole time-out instead of stopping at the first quiet moment, so slow
    // neighbours are listed too.
    run_loop(h, deadline, false);
    for (const Neighbor &n : neighbors(h)) {
      fprintf(g_results, "%u:", n.id);
      for (uint32_t mid : n.mids) fprintf(g_results, " %u", mid);
      fputc('\n', g_results);
    }
  } else if (command == "listen") {
    for (uint32_t mid : mids) qmb_attach_event(h, mid, print_message);
    // Only listen turns 0 into "no deadline"; for the other commands 0 is a deadline already
    // reached.
    run_loop(h, timeout_ms == 0 ? -1 : deadline, false);
  } else {
    const uint32_t mid = mids[0];
    int rc;
    // With --to the message goes straight out, without waiting for neighbours to answer.
    if (have_to) {
      rc = qmb_sendto(h, h->fd, mid, payload.data(), static_cast<unsigned>(payload.size()), to);
      if (rc == 0) fprintf(g_results, "sent mid %u (%zu bytes) to %u\n", mid, payload.size(), to);
    } else {
      run_loop(h, deadline, true);  // the answers to our probe
      int handlers = 0;
      // A neighbour counts once even if it lists the id several times. The number reported is
      // taken before the send and is not a count of confirmed deliveries.
      for (const Neighbor &n : neighbors(h)) handlers += std::count(n.mids.begin(), n.mids.end(), mid) > 0 ? 1 : 0;
      rc = qmb_send(h, mid, payload.data(), static_cast<unsigned>(payload.size()));
      if (rc == 0) fprintf(g_results, "sent mid %u (%zu bytes) to %d peer(s)\n", mid, payload.size(), handlers);
    }
    // A failed send only sets the exit status, so the clean-up below still runs.
    if (rc != 0) {
      fprintf(stderr, "qmb: send failed (%d)\n", rc);
      status = 1;
    }
  }
  fflush(g_results);
  qmb_destroy_handler(h);
  return status;
}

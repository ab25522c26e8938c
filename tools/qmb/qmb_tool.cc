// qmb: a bus participant for people debugging a device.
//
//   qmb [--id ID] [--timeout MS] peers                  probe, then list every neighbour and its ids
//   qmb [--id ID] [--timeout MS] listen MID...          print each message received on these ids
//   qmb [--id ID] [--timeout MS] send MID HEX [--to ID] send one message
//
// It joins the bus under identity ID (default: its process id) and ends by
// itself after MS milliseconds (default 1000; 0 lets `listen` run until
// interrupted), saying goodbye to its peers.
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

#include "qmb/qmb_internal.h"

namespace {

constexpr int kUsageExit = 2;
constexpr int kSettleMs = 50;  // quiet time after which the probe answers are all in

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage(const char *why) {
  fprintf(stderr,
          "qmb: %s\n"
          "usage: qmb [--id ID] [--timeout MS] peers\n"
          "       qmb [--id ID] [--timeout MS] listen MID...\n"
          "       qmb [--id ID] [--timeout MS] send MID HEX [--to ID]\n",
          why);
  return kUsageExit;
}

bool parse_u32(const char *text, unsigned long max, uint32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_hex(const std::string &hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char *end = nullptr;
    long v = strtol(pair, &end, 16);
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Receives until the deadline (or, with settle, until the socket has been
// quiet for kSettleMs) or a signal. deadline_ms < 0: no deadline.
void run_loop(qmb_handler *h, int64_t deadline_ms, bool settle) {
  while (!g_stop) {
    while (qmb_receive(h) != QMB_ERR_NOMSG) {
    }
    int wait = -1;
    if (deadline_ms >= 0) {
      wait = static_cast<int>(deadline_ms - now_ms());
      if (wait <= 0) return;
    }
    if (settle && (wait < 0 || wait > kSettleMs)) wait = kSettleMs;
    pollfd pfd{h->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait);
    if (ready == 0 && settle) return;
  }
}

struct Neighbor {
  uint32_t id;
  std::vector<uint32_t> mids;
};

std::vector<Neighbor> neighbors(qmb_handler *h) {
  std::vector<Neighbor> list;
  qmb::LockGuard lock(h->mutex);
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next) {
    auto *n = qmb::entry_of<qmb_neighbor>(l);
    list.push_back({n->id, std::vector<uint32_t>(n->mids, n->mids + n->count)});
  }
  std::sort(list.begin(), list.end(), [](const Neighbor &a, const Neighbor &b) { return a.id < b.id; });
  return list;
}

int print_message(qmb_handler *h, const void *payload, int len, uint32_t sender) {
  uint32_t uid = 0;
  int32_t pid = -1;
  qmb_get_sender_cred(h, &uid, &pid);
  const uint32_t mid = reinterpret_cast<const qmb_msg *>(h->recv_buf.data)->mid;
  printf("from %u (pid %d uid %u) mid %u len %d:", sender, pid, uid, mid, len);
  if (len > 0) putchar(' ');
  const auto *bytes = static_cast<const uint8_t *>(payload);
  for (int i = 0; i < len; ++i) printf("%02x", bytes[i]);
  putchar('\n');
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t id = static_cast<uint32_t>(getpid());
  uint32_t timeout_ms = 1000;
  uint32_t to = 0;
  bool have_to = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--id" || a == "--timeout" || a == "--to") {
      uint32_t v = 0;
      if (i + 1 >= argc || !parse_u32(argv[i + 1], 0xFFFFFFFFul, &v)) return usage(("bad value for " + a).c_str());
      ++i;
      if (a == "--id") id = v;
      if (a == "--timeout") timeout_ms = v;
      if (a == "--to") to = v, have_to = true;
    } else if (a == "-h" || a == "--help") {
      usage("help");
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage("no command");
  const std::string command = args[0];

  std::vector<uint32_t> mids;
  std::string payload;
  if (command == "listen") {
    if (args.size() < 2) return usage("listen needs at least one MID");
    for (size_t i = 1; i < args.size(); ++i) {
      uint32_t mid = 0;
      if (!parse_u32(args[i].c_str(), 0xFFFF, &mid) || mid <= QMB_MID_RESERVED_MAX)
        return usage(("bad MID " + args[i] + " (33-65535)").c_str());
      mids.push_back(mid);
    }
  } else if (command == "send") {
    uint32_t mid = 0;
    if (args.size() != 3) return usage("send needs MID and HEX");
    if (!parse_u32(args[1].c_str(), 0xFFFF, &mid) || mid == 0) return usage(("bad MID " + args[1]).c_str());
    if (!parse_hex(args[2], &payload) || payload.size() > QMB_MAX_PAYLOAD)
      return usage("HEX must be pairs of hex digits, at most 8192 bytes");
    mids.push_back(mid);
  } else if (command != "peers" || args.size() != 1) {
    return usage(("unknown command " + command).c_str());
  }
  if (have_to && command != "send") return usage("--to is for send");

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  qmb_handler *h = qmb_create_handler(id);
  if (h == nullptr) {
    fprintf(stderr, "qmb: cannot join the bus as %u\n", id);
    return 1;
  }
  const int64_t deadline = now_ms() + timeout_ms;
  int status = 0;
  if (command == "peers") {
    run_loop(h, deadline, false);
    for (const Neighbor &n : neighbors(h)) {
      printf("%u:", n.id);
      for (uint32_t mid : n.mids) printf(" %u", mid);
      putchar('\n');
    }
  } else if (command == "listen") {
    for (uint32_t mid : mids) qmb_attach_event(h, mid, print_message);
    run_loop(h, timeout_ms == 0 ? -1 : deadline, false);
  } else {
    const uint32_t mid = mids[0];
    int rc;
    if (have_to) {
      rc = qmb_sendto(h, h->fd, mid, payload.data(), static_cast<unsigned>(payload.size()), to);
      if (rc == 0) printf("sent mid %u (%zu bytes) to %u\n", mid, payload.size(), to);
    } else {
      run_loop(h, deadline, true);  // the answers to our probe
      int handlers = 0;
      for (const Neighbor &n : neighbors(h)) handlers += std::count(n.mids.begin(), n.mids.end(), mid) > 0 ? 1 : 0;
      rc = qmb_send(h, mid, payload.data(), static_cast<unsigned>(payload.size()));
      if (rc == 0) printf("sent mid %u (%zu bytes) to %d peer(s)\n", mid, payload.size(), handlers);
    }
    if (rc != 0) {
      fprintf(stderr, "qmb: send failed (%d)\n", rc);
      status = 1;
    }
  }
  fflush(stdout);
  qmb_destroy_handler(h);
  return status;
}

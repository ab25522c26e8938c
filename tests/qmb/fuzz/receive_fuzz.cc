// Sends each input to a live handler over a real netlink socket and checks,
// with an oracle written apart from the library, that qmb_receive accepts
// exactly the sound messages, that only those reach a callback, and that
// advertisements and goodbyes change the neighbour list as they should.
#include "receive_fuzz.h"

#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "qmb/qmb_internal.h"

namespace qmbfuzz {
namespace {

constexpr uint32_t kHandlerId = 4000;
constexpr uint32_t kSenderPort = 4001;
constexpr uint32_t kUserMid = 40;
constexpr uint32_t kLocalMid = 20481;

// Aborts so that the fuzzer keeps the input as a crash. It writes to stderr because setup()
// normally sends stdout to /dev/null.
[[noreturn]] void violation(const char *what) {
  fprintf(stderr, "receive fuzz: %s\n", what);
  abort();
}

// Bitwise CRC-32/BZIP2, independent of the library's table.
uint32_t oracle_crc(const uint8_t *p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    // Each byte enters at the top of the register and bits leave leftwards. Empty input leaves the
    // register all ones, so the result is 0.
    reg ^= static_cast<uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

uint32_t get32(const uint8_t *p) {
  // Copied rather than cast, because fields in a byte vector need not be aligned.
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The message inside a datagram when the datagram is sound.
std::optional<std::vector<uint8_t>> sound_message(const std::vector<uint8_t> &dg) {
  if (dg.size() < 16) return std::nullopt;
  // Counts the message without the 16-byte netlink header. It is 64 bits wide so the sum below
  // can't wrap: 0xFFFFFFFF + 19 would be 18 in 32 bits.
  const uint64_t len = get32(dg.data());
  // The datagram must be exactly header plus message, rounded up to 4: len 29 needs 48 bytes. The
  // least len, 24, is a 20-byte message header and a 4-byte CRC with no payload.
  if (dg.size() != ((len + 16 + 3) & ~uint64_t{3}) || len > QMB_MAX_MSG_LEN || len < 24) return std::nullopt;
  const uint8_t *m = dg.data() + 16;
  if (get32(m) != QMB_MAGIC || get16(m + 4) != 1 || get16(m + 18) + 24u != len) return std::nullopt;
  std::vector<uint8_t> msg(m, m + len);
  uint32_t crc = get32(&msg[len - 4]);
  // The checksum is computed with its own field zeroed. The field is restored afterwards so the
  // returned copy equals the bytes sent.
  memset(&msg[len - 4], 0, 4);
  if (oracle_crc(msg.data(), len) != crc) return std::nullopt;
  memcpy(&msg[len - 4], &crc, 4);
  return msg;
}

// LLVMFuzzerTestOneInput sets expected and clears delivered before each receive; on_message checks
// against the first and sets the second.
struct Harness {
  qmb_handler *h = nullptr;
  int tx = -1;
  std::optional<std::vector<uint8_t>> expected;  // the sound message in flight
  bool delivered = false;
  Counts counts;
};
Harness *harness = nullptr;

int on_message(qmb_handler *, const void *payload, int len, uint32_t sender) {
  if (!harness->expected) violation("a refused datagram reached a callback");
  const std::vector<uint8_t> &m = *harness->expected;
  if (sender != kSenderPort) violation("wrong sender port");
  // The payload starts at offset 20 and the CRC takes the last 4 bytes, hence the 24 taken off.
  if (len != static_cast<int>(m.size()) - 24 || memcmp(payload, m.data() + 20, static_cast<size_t>(len)) != 0)
    violation("payload differs from what was sent");
  harness->delivered = true;
  return 0;
}

Harness *setup() {
  static Harness instance;
  // Built once per process and reused, so neighbour state carries over from one input to the next.
  if (instance.h != nullptr) return &instance;
  // Quiet: every refused datagram writes its diagnostics.
  if (getenv("QMB_FUZZ_VERBOSE") == nullptr && freopen("/dev/null", "w", stdout) == nullptr) violation("stdout");
  instance.h = qmb_create_handler(kHandlerId);
  if (instance.h == nullptr) violation("cannot create the handler (not in a private network namespace?)");
  qmb_attach_event(instance.h, kUserMid, on_message);
  qmb_attach_event(instance.h, kLocalMid, on_message);
  instance.tx = network_init();
  if (instance.tx < 0 || network_bind(instance.tx, kSenderPort, 0) != 0) violation("cannot bind the sender");
  // Clears anything queued during start-up, so the first receive of a run gets that run's
  // datagram.
  while (qmb_receive(instance.h) != QMB_ERR_NOMSG) {
  }
  return &instance;
}

std::optional<std::vector<uint32_t>> neighbor_of_sender(qmb_handler *h) {
  for (list_head *l = h->neighbors.next; l != &h->neighbors; l = l->next) {
    auto *n = reinterpret_cast<qmb_neighbor *>(l);
    // A listed sender with no ids gives an empty vector, which stays distinct from nullopt for one
    // not listed.
    if (n->id == kSenderPort) return std::vector<uint32_t>(n->mids, n->mids + n->count);
  }
  return std::nullopt;
}

std::vector<uint8_t> make_datagram(const uint8_t *data, size_t size) {
  if (size == 0) return {};
  // The first byte picks how much is repaired: raw sends the rest untouched, framed adds a netlink
  // length and padding, and sealed also corrects magic, version, payload length and CRC, so
  // mutated ids and payloads get past those checks.
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> rest(data + 1, data + size);
  if (mode == kRaw) return rest;
  // A body too short or too long to seal is still framed and sent, as a faulty message.
  if (mode == kSealed && rest.size() >= 24 && rest.size() - 24 <= QMB_MAX_PAYLOAD) {
    uint32_t magic = QMB_MAGIC;
    uint16_t version = 1, msg_len = static_cast<uint16_t>(rest.size() - 24);
    memcpy(&rest[0], &magic, 4);
    memcpy(&rest[4], &version, 2);
    memcpy(&rest[18], &msg_len, 2);
    memset(&rest[rest.size() - 4], 0, 4);
    uint32_t crc = oracle_crc(rest.data(), rest.size());
    memcpy(&rest[rest.size() - 4], &crc, 4);
  }
  // A 10-byte body gives 28 bytes: 16 of header, the body and 2 zero bytes of padding.
  std::vector<uint8_t> dg((rest.size() + 16 + 3) & ~size_t{3}, 0);
  uint32_t len = static_cast<uint32_t>(rest.size());
  memcpy(dg.data(), &len, 4);
  if (!rest.empty()) memcpy(dg.data() + 16, rest.data(), rest.size());
  return dg;
}

void drain_sender(int tx) {
  uint8_t sink[9000];
  while (recv(tx, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

Counts counts() { return harness != nullptr ? harness->counts : Counts{}; }

std::vector<std::vector<uint8_t>> seed_inputs() {
  auto sealed = [](uint16_t mid, std::vector<uint8_t> payload) {
    // The leading 1 is the mode byte, so message offsets shift by one. Only id and payload are
    // filled in; make_datagram supplies the rest.
    std::vector<uint8_t> in(1 + 24 + payload.size(), 0);
    in[0] = kSealed;
    memcpy(&in[1 + 16], &mid, 2);
    if (!payload.empty()) memcpy(&in[1 + 20], payload.data(), payload.size());
    return in;
  };
  auto ids = [](std::vector<uint32_t> v) {
    std::vector<uint8_t> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
  };
  // The advertisements cover a good list, one holding a zero id, one whole id with two spare
  // bytes, and a payload too short for any id.
  std::vector<std::vector<uint8_t>> seeds = {
      sealed(kUserMid, {1, 2, 3, 4, 5}),
      sealed(kLocalMid, {}),
      sealed(QMB_MID_ADVERTISE, ids({50, 40, 2, 1, 3})),
      sealed(QMB_MID_ADVERTISE, ids({50, 0, 3})),
      sealed(QMB_MID_ADVERTISE, {7, 0, 0, 0, 9, 9}),
      sealed(QMB_MID_ADVERTISE, {7, 0, 0}),
      sealed(QMB_MID_GOODBYE, {}),
      sealed(QMB_MID_PROBE, {}),
      sealed(99, {1}),
  };
  // The same messages framed but not re-sealed, and raw, so mutations of
  // the magic, version, length and CRC survive.
  std::vector<std::vector<uint8_t>> more;
  for (auto s : seeds) {
    std::vector<uint8_t> dg = make_datagram(s.data(), s.size());
    std::vector<uint8_t> framed(1, kFramed);
    // Takes the message without its padding, as make_datagram pads it again.
    framed.insert(framed.end(), dg.begin() + 16, dg.begin() + 16 + (s.size() - 1));
    more.push_back(framed);
    std::vector<uint8_t> raw(1, kRaw);
    raw.insert(raw.end(), dg.begin(), dg.end());
    more.push_back(raw);
  }
  // Added only after the loop, since growing seeds while iterating over it would invalidate the
  // iteration.
  seeds.insert(seeds.end(), more.begin(), more.end());
  return seeds;
}

}  // namespace qmbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qmbfuzz;
  harness = setup();
  qmb_handler *h = harness->h;
  std::vector<uint8_t> dg = make_datagram(data, size);
  if (dg.size() > 16 + QMB_MAX_MSG_LEN + 64) return 0;  // beyond what a test needs; the kernel takes up to 64k
  harness->expected = sound_message(dg);
  harness->delivered = false;
  // Taken before sending, as it is the reference for messages that must leave the list alone.
  const auto before = neighbor_of_sender(h);

  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = kHandlerId;
  if (sendto(harness->tx, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) !=
      static_cast<ssize_t>(dg.size()))
    return 0;
  // A netlink unicast is queued at the receiver when sendto returns.
  int rc = qmb_receive(h);
  // Checks both directions: a sound datagram must return 0 and a faulty one must not.
  if ((rc == 0) != harness->expected.has_value()) violation("accepted a faulty or refused a sound datagram");
  uint8_t peek;
  // Any result of 0 or more means a datagram is still queued, which the next input would receive
  // in place of its own.
  if (recv(h->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) violation("the datagram was not consumed");
  rc == 0 ? harness->counts.accepted++ : harness->counts.refused++;

  if (harness->expected) {
    const std::vector<uint8_t> &m = *harness->expected;
    const uint16_t mid = get16(&m[16]);
    const size_t plen = m.size() - 24;
    const auto after = neighbor_of_sender(h);
    if ((mid == kUserMid || mid == kLocalMid) != harness->delivered) violation("delivery does not match the id");
    if (mid == QMB_MID_ADVERTISE) {
      // Integer division drops a trailing partial id: 6 payload bytes give one id.
      std::vector<uint32_t> ids(plen / 4);
      if (!ids.empty()) memcpy(ids.data(), &m[20], ids.size() * 4);
      bool valid = plen >= 4;
      for (uint32_t id : ids) valid = valid && id != 0;
      // A valid list must replace the old one in the same order, duplicates included; a zero id or
      // a payload under 4 bytes must leave the previous list as it was.
      if (valid ? after != ids : after != before) violation("advertisement handled wrongly");
    } else if (mid == QMB_MID_GOODBYE) {
      if (after.has_value()) violation("goodbye left the neighbour");
    } else if (after != before) {
      violation("neighbour list changed by a non-reserved message");
    }
  } else if (neighbor_of_sender(h) != before) {
    violation("a refused datagram changed the neighbour list");
  }
  // Left unread, they would pile up in the sender's socket from input to input.
  drain_sender(harness->tx);  // probe answers
  return 0;
}

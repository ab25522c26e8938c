// Message format: build, seal with the CRC, check, pack.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <array>

#include "qmb/qmb_internal.h"

namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7u;

// kCrcTables[0][i] is the register after shifting i << 24 left eight times
// with the polynomial: the classic byte-at-a-time table. kCrcTables[k][i] is
// that register pushed k more zero bytes through, so eight bytes can be
// folded at once with independent look-ups (slicing by 8). Built by the
// compiler, so the tables exist before the first checksum on any thread and
// are never written at run time.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ kCrcPoly : reg << 1;
    t[0][i] = reg;
  }
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

uint32_t crc_bytewise(uint32_t reg, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) reg = kCrcTables[0][(p[i] ^ (reg >> 24)) & 0xFF] ^ (reg << 8);
  return reg;
}

uint8_t *bytes_of(qmb_msg *msg) { return reinterpret_cast<uint8_t *>(msg); }

uint32_t crc_offset(const qmb_msg *msg) { return QMB_HDR_LEN + msg->msg_len; }

uint32_t crc_sliced(uint32_t reg, const uint8_t *p, size_t n) {
  const auto &t = kCrcTables;
  for (; n >= 8; n -= 8, p += 8) {
    // The register lines up with the first four bytes, most significant first.
    uint32_t v = reg ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    reg = t[7][v >> 24] ^ t[6][(v >> 16) & 0xFF] ^ t[5][(v >> 8) & 0xFF] ^ t[4][v & 0xFF] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  return crc_bytewise(reg, p, n);
}

// The register after four zero bytes: each of its bytes pushed through as
// many bytes as follow it.
uint32_t crc_zero_word(uint32_t reg) {
  const auto &t = kCrcTables;
  return t[3][reg >> 24] ^ t[2][(reg >> 16) & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[0][reg & 0xFF];
}

}  // namespace

extern "C" void qmb_diag(const char *function, int line, const char *format, ...) {
  printf("[%s()]:[%d]: ", function, line);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

extern "C" void qmb_diag_errno(const char *function, int line, const char *step) {
  int saved = errno;
  char text[128];
  // GNU strerror_r returns the text, which may or may not live in `text`.
  const char *reason = strerror_r(saved, text, sizeof(text));
  qmb_diag(function, line, "%s: %s\n", step, reason);
  errno = saved;
}

extern "C" uint32_t qmb_msg_crc32_ref(const void *bytes, unsigned n) {
  return crc_bytewise(0xFFFFFFFFu, static_cast<const uint8_t *>(bytes), n) ^ 0xFFFFFFFFu;
}

extern "C" uint32_t qmb_msg_crc32(const void *bytes, unsigned n) {
  return crc_sliced(0xFFFFFFFFu, static_cast<const uint8_t *>(bytes), n) ^ 0xFFFFFFFFu;
}

extern "C" int qmb_msg_build_header(qmb_msg *msg, uint32_t src, uint32_t dst, uint16_t mid, uint16_t msg_len) {
  if (msg == nullptr) return QMB_ERR_INVALID;
  msg->magic = QMB_MAGIC;
  msg->version = QMB_VERSION;
  msg->src = src;
  msg->dst = dst;
  msg->mid = mid;
  msg->msg_len = msg_len;
  return 0;
}

extern "C" int qmb_msg_set_crc(qmb_msg *msg) {
  if (msg == nullptr) {
    QMB_DIAG("message unprepared for calculate crc\n");
    return QMB_ERR_INVALID;
  }
  uint8_t *crc_field = bytes_of(msg) + crc_offset(msg);
  memset(crc_field, 0, QMB_CRC_LEN);
  uint32_t crc = qmb_msg_crc32(msg, QMB_MSG_LEN(msg->msg_len));
  memcpy(crc_field, &crc, sizeof(crc));
  return 0;
}

extern "C" int qmb_msg_sanity_check(qmb_msg *msg, int len) {
  if (msg == nullptr) return QMB_ERR_INVALID;
  if (msg->magic != QMB_MAGIC) {
    QMB_DIAG("receive message with wrong magic number\n");
    return QMB_ERR_FORMAT;
  }
  if (msg->version != QMB_VERSION) {
    QMB_DIAG("receive message with wrong qmb version\n");
    return QMB_ERR_FORMAT;
  }
  if (len < 0 || static_cast<unsigned>(len) != QMB_MSG_LEN(msg->msg_len)) {
    QMB_DIAG("receive message with wrong length\n");
    QMB_DIAG("hdr->msg_len[%u]; QMB_MSG_LEN(hdr->msg_len)[%u];recv_msg_len[%u]\n", msg->msg_len,
             QMB_MSG_LEN(msg->msg_len), static_cast<unsigned>(len));
    return QMB_ERR_LENGTH;
  }
  // The CRC with the field zeroed, computed without zeroing it: four zero
  // bytes fed in its place, so the message stays exactly as received.
  const uint8_t *crc_field = bytes_of(msg) + crc_offset(msg);
  const uint32_t crc = crc_zero_word(crc_sliced(0xFFFFFFFFu, bytes_of(msg), crc_offset(msg))) ^ 0xFFFFFFFFu;
  uint32_t received;
  memcpy(&received, crc_field, sizeof(received));
  if (crc != received) {
    QMB_DIAG("receive message with wrong CRC\n");
    return QMB_ERR_CRC;
  }
  return 0;
}

extern "C" int qmb_pack_msg(qmb_msg *msg, uint32_t src, uint16_t mid, const void *payload, unsigned len,
                            uint32_t dst) {
  if (len > QMB_MAX_PAYLOAD) {
    QMB_DIAG("params sanity check failed\n");
    return QMB_ERR_INVALID;
  }
  if (msg == nullptr) return QMB_ERR_INVALID;
  if (payload == nullptr) len = 0;
  bool same = msg->magic == QMB_MAGIC && msg->version == QMB_VERSION && msg->mid == mid && msg->msg_len == len &&
              msg->src == src;
  if (same) {
    msg->dst = dst;
  } else {
    qmb_msg_build_header(msg, src, dst, mid, static_cast<uint16_t>(len));
    if (len != 0) memcpy(bytes_of(msg) + QMB_HDR_LEN, payload, len);
  }
  return qmb_msg_set_crc(msg);
}

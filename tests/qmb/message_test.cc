// Message format: the exact bytes, the CRC, packing and the receive checks.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmb/qmb_internal.h"
#include "bus_test_util.h"
#include "support/log_capture.h"

namespace {

using bustest::has_diag;

// A message buffer that starts as all zeros, seen either as a struct or as bytes. Both views share
// the same memory, so a test can pack through msg() and damage single bytes through bytes().
struct Buffer {
  qmb_msg_buffer b{};
  qmb_msg *msg() { return reinterpret_cast<qmb_msg *>(b.data); }
  uint8_t *bytes() { return b.data; }
};

TEST(MessageFormat, ProbeFromMonitorIsTheDocumentedBytes) {
  Buffer buf;
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 5000, 3, nullptr, 0, 0), 0);
  // Fields are little-endian: bytes 8 to 11 are the source, 5000 = 0x1388, so 88 13 00 00. The
  // destination 0 follows, then id 3 and payload length 0 in two bytes each. With no payload the
  // CRC comes right at byte 20.
  const std::vector<uint8_t> expected = {0x21, 0x09, 0x18, 0x20, 0x01, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xB9, 0x1C, 0x49, 0x69};
  EXPECT_EQ(std::vector<uint8_t>(buf.bytes(), buf.bytes() + 24), expected);
  EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), 24), 0);
}

TEST(MessageFormat, CrcIsBzip2) {
  // The published check value of CRC-32/BZIP2 for these nine digits. Other CRC-32 variants give a
  // different result.
  EXPECT_EQ(qmb_msg_crc32("123456789", 9), 0xFC891918u);
  EXPECT_EQ(qmb_msg_crc32("", 0), 0x00000000u);
}

// Compares the fast CRC with the bytewise one. The lengths sit around multiples of 8 and the
// offsets cover each alignment, where code working in 8-byte steps could go wrong.
TEST(MessageFormat, CrcEqualsTheBytewiseReferenceAtEveryLengthAndOffset) {
  // The largest message plus room for the offsets: 7 + 8216 still lies inside.
  std::vector<uint8_t> data(8216 + 8);
  uint32_t x = 12345;
  // A fixed generator, so a failure can be repeated. It keeps the top byte because the low bits of
  // such a generator follow short cycles.
  for (auto &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (unsigned offset = 0; offset < 8; ++offset) {
    for (unsigned n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 88u, 1001u, 8216u}) {
      EXPECT_EQ(qmb_msg_crc32(data.data() + offset, n), qmb_msg_crc32_ref(data.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
  // Pins the reference itself; otherwise both functions could agree on a wrong value.
  EXPECT_EQ(qmb_msg_crc32_ref("123456789", 9), 0xFC891918u);
}

TEST(MessageFormat, CrcIsTheSameOnManyThreadsAtOnce) {
  std::vector<uint32_t> results(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector that no longer grows, so the results need no
  // lock.
  for (auto &r : results) threads.emplace_back([&r] { r = qmb_msg_crc32("123456789", 9); });
  for (auto &t : threads) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, 0xFC891918u);
}

TEST(MessageFormat, AlteredCrcIsRefusedAndTheBytesStayAsReceived) {
  Buffer buf;
  const char payload[] = "hello";
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 7, 100, payload, 5, 8), 0);
  // The CRC of a 5-byte payload lies in bytes 25 to 28, and this flips a bit in byte 27.
  buf.bytes()[20 + 5 + 2] ^= 0x40;
  std::vector<uint8_t> before(buf.bytes(), buf.bytes() + 29);
  test::StdoutCapture out;
  EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), 29), QMB_ERR_CRC);
  EXPECT_TRUE(has_diag(out.text(), "qmb_msg_sanity_check", "receive message with wrong CRC\n")) << out.text();
  // The CRC is computed with its field taken as zero. A check that cleared the field in place
  // would give the right code but fail here.
  EXPECT_EQ(std::vector<uint8_t>(buf.bytes(), buf.bytes() + 29), before);
}

// The check computes the CRC with the field taken as zero without writing
// it: sealed messages pass wherever the field falls within the CRC's 8-byte
// steps, and a flipped bit in any of its bytes is caught.
TEST(MessageFormat, CheckAcceptsEverySealAndRefusesAnyAlteredCrcByte) {
  std::vector<uint8_t> payload(8192);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  // The CRC field starts at 20 + n, so payloads of 0 to 7 bytes put it at each position within an
  // 8-byte step.
  for (unsigned n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 64u, 1001u, 8192u}) {
    Buffer buf;
    ASSERT_EQ(qmb_pack_msg(buf.msg(), 7, 100, payload.data(), n, 8), 0);
    const int len = static_cast<int>(QMB_MSG_LEN(n));
    EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), len), 0) << "payload " << n;
    for (unsigned k = 0; k < QMB_CRC_LEN; ++k) {
      buf.bytes()[20 + n + k] ^= 0x01;
      test::StdoutCapture out;
      EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), len), QMB_ERR_CRC) << "payload " << n << " crc byte " << k;
      // Flips the same bit back, so each round tests one altered byte on its own.
      buf.bytes()[20 + n + k] ^= 0x01;
    }
  }
}

// A 4-byte payload makes 20 + 4 + 4 = 28 bytes. Magic, version and length are judged before the
// CRC, so a changed magic byte reports its own fault although the CRC is wrong as well.
TEST(MessageFormat, ChecksRunInOrderWithTheirCodesAndTexts) {
  struct Case {
    const char *name;
    int offset;  // byte to change, -1 for none
    uint8_t value;
    // The received length handed to the check, which must equal the length the header implies: 27
    // and 29 are both refused.
    int len;
    int code;
    const char *text;
  } cases[] = {
      {"wrong magic", 0, 0x22, 28, QMB_ERR_FORMAT, "receive message with wrong magic number\n"},
      {"wrong version", 4, 0x02, 28, QMB_ERR_FORMAT, "receive message with wrong qmb version\n"},
      {"short length", -1, 0, 27, QMB_ERR_LENGTH, "receive message with wrong length\n"},
      {"long length", -1, 0, 29, QMB_ERR_LENGTH,
       "hdr->msg_len[4]; QMB_MSG_LEN(hdr->msg_len)[28];recv_msg_len[29]\n"},
      {"payload changed", 21, 0x55, 28, QMB_ERR_CRC, "receive message with wrong CRC\n"},
      {"reserved changed", 6, 0x01, 28, QMB_ERR_CRC, "receive message with wrong CRC\n"},
      {"magic and crc wrong: magic first", 0, 0x00, 28, QMB_ERR_FORMAT, "receive message with wrong magic number\n"},
  };
  for (const Case &c : cases) {
    Buffer buf;
    ASSERT_EQ(qmb_pack_msg(buf.msg(), 1, 40, "abcd", 4, 2), 0);
    if (c.offset >= 0) buf.bytes()[c.offset] = c.value;
    test::StdoutCapture out;
    EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), c.len), c.code) << c.name;
    EXPECT_TRUE(has_diag(out.text(), "qmb_msg_sanity_check", c.text)) << c.name << ": " << out.text();
  }
  test::StdoutCapture out;
  EXPECT_EQ(qmb_msg_sanity_check(nullptr, 24), QMB_ERR_INVALID);
  EXPECT_EQ(out.text(), "");
}

TEST(MessageFormat, NullPayloadPacksAnEmptyMessage) {
  Buffer buf;
  // A null payload overrides the length of 100: the message is packed with length 0 and takes 24
  // bytes.
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 1, 40, nullptr, 100, 2), 0);
  EXPECT_EQ(buf.msg()->msg_len, 0);
  EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), 24), 0);
}

TEST(MessageFormat, PayloadLimitIs8192) {
  // One byte over the limit, so the refused call still gets a pointer to 8193 real bytes.
  std::vector<uint8_t> payload(8193, 0xA5);
  Buffer buf;
  {
    test::StdoutCapture out;
    EXPECT_EQ(qmb_pack_msg(buf.msg(), 1, 40, payload.data(), 8193, 2), QMB_ERR_INVALID);
    EXPECT_TRUE(has_diag(out.text(), "qmb_pack_msg", "params sanity check failed\n")) << out.text();
  }
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 1, 40, payload.data(), 8192, 2), 0);
  EXPECT_EQ(buf.msg()->msg_len, 8192);
  EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), 8216), 0);
  EXPECT_EQ(memcmp(buf.bytes() + 20, payload.data(), 8192), 0);
}

TEST(MessageFormat, ReaddressingChangesOnlyDstAndCrc) {
  Buffer buf;
  const uint8_t payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 9, 200, payload, 16, 1000), 0);
  std::vector<uint8_t> first(buf.bytes(), buf.bytes() + 40);
  // Packs again in the same buffer, as when one message goes to several destinations.
  ASSERT_EQ(qmb_pack_msg(buf.msg(), 9, 200, payload, 16, 2000), 0);
  std::vector<uint8_t> second(buf.bytes(), buf.bytes() + 40);
  for (int i = 0; i < 40; ++i) {
    // Bytes 12 to 15 are the destination. The payload ends at 20 + 16 = 36, where the CRC starts.
    bool may_differ = (i >= 12 && i < 16) || i >= 36;
    if (!may_differ) {
      EXPECT_EQ(first[i], second[i]) << "byte " << i;
    }
  }
  EXPECT_NE(memcmp(&first[12], &second[12], 4), 0);
  EXPECT_NE(memcmp(&first[36], &second[36], 4), 0);
  EXPECT_EQ(buf.msg()->dst, 2000u);
  EXPECT_EQ(qmb_msg_sanity_check(buf.msg(), 40), 0);
}

TEST(MessageFormat, BuildHeaderLeavesReservedPayloadAndCrc) {
  Buffer buf;
  // The filler shows which bytes the header builder leaves alone. A caller that needs a zero
  // reserved field has to clear it first, as the CRC covers it.
  memset(buf.bytes(), 0xEE, 32);
  ASSERT_EQ(qmb_msg_build_header(buf.msg(), 1, 2, 3, 4), 0);
  EXPECT_EQ(buf.msg()->magic, QMB_MAGIC);
  EXPECT_EQ(buf.msg()->version, 1);
  EXPECT_EQ(buf.msg()->reserved, 0xEEEE);
  EXPECT_EQ(buf.bytes()[20], 0xEE);
  EXPECT_EQ(qmb_msg_build_header(nullptr, 1, 2, 3, 4), QMB_ERR_INVALID);
  test::StdoutCapture out;
  EXPECT_EQ(qmb_msg_set_crc(nullptr), QMB_ERR_INVALID);
  EXPECT_TRUE(has_diag(out.text(), "qmb_msg_set_crc", "message unprepared for calculate crc\n"));
}

}  // namespace

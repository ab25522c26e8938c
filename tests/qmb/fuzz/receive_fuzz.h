// Fuzz target for the receive path: one input is one datagram (or a recipe
// for one) sent to a live handler, then received with qmb_receive.
#ifndef TESTS_QMB_FUZZ_RECEIVE_FUZZ_H
#define TESTS_QMB_FUZZ_RECEIVE_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace qmbfuzz {

// Input modes, chosen by the first byte (mod 3):
//   0 the rest is the datagram as sent, netlink header included;
//   1 the rest is the message; the netlink header is made to fit it;
//   2 as 1, and a message of 24 bytes or more gets the right magic,
//     version, length and CRC, so the payload reaches the callbacks.
enum Mode : uint8_t { kRaw = 0, kFramed = 1, kSealed = 2 };

// Inputs that reach every branch: sound messages for a user id and for the
// three reserved ids, and each kind of fault.
std::vector<std::vector<uint8_t>> seed_inputs();

// Datagrams that reached a callback or were refused, for a sanity check of
// the harness itself.
struct Counts {
  long accepted = 0;
  long refused = 0;
};
Counts counts();

}  // namespace qmbfuzz

#endif  // TESTS_QMB_FUZZ_RECEIVE_FUZZ_H

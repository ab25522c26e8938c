// Runs the receive fuzz target in CI for a bounded time: the seeds, then
// mutations of them from a fixed random seed. QMB_FUZZ_ITERATIONS and
// QMB_FUZZ_SECONDS change the budget.
#include <stdlib.h>

#include <chrono>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "receive_fuzz.h"

namespace {

long env_or(const char *name, long fallback) {
  const char *v = getenv(name);
  return v != nullptr ? strtol(v, nullptr, 10) : fallback;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937 &rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an edge value
        if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>((const uint8_t[]){0, 1, 0x7F, 0x80, 0xFF}[rng() % 5]);
        break;
      case 2:  // cut the tail
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      case 3:  // insert bytes
        in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % in.size()), 1 + rng() % 8,
                  static_cast<uint8_t>(rng()));
        break;
      case 4:  // grow a lot
        in.resize(in.size() + rng() % 9000, static_cast<uint8_t>(rng()));
        break;
      default:  // change the mode byte
        if (!in.empty()) in[0] = static_cast<uint8_t>(rng());
        break;
    }
  }
  return in;
}

TEST(ReceiveFuzz, ArbitraryDatagramsReachCallbacksOnlyWhenSound) {
  const std::vector<std::vector<uint8_t>> seeds = qmbfuzz::seed_inputs();
  for (const auto &s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  const long iterations = env_or("QMB_FUZZ_ITERATIONS", 30000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env_or("QMB_FUZZ_SECONDS", 5));
  std::mt19937 rng(20261220);
  long done = 0;
  for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) {
    std::vector<uint8_t> in = mutate(seeds[rng() % seeds.size()], rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  const qmbfuzz::Counts c = qmbfuzz::counts();
  // The harness must exercise both sides, or it checks nothing.
  EXPECT_GT(c.accepted, 100);
  EXPECT_GT(c.refused, 100);
  fprintf(stderr, "receive fuzz: %ld inputs, %ld accepted, %ld refused\n", done, c.accepted, c.refused);
}

}  // namespace

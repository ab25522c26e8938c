// Shared fixtures of the quality-assessment tests: random images, a run of
// a body on every vector unit, and a well-formed request.
#ifndef TESTS_ZVA_IQA_IQA_TEST_UTIL_H
#define TESTS_ZVA_IQA_IQA_TEST_UTIL_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "zva/zva.h"

namespace iqa_test {

// n bytes of a fixed pseudo-random sequence chosen by seed.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// Runs body once for every vector unit that the machine supports and the
// library was built for (the portable one included), each dispatch forced to
// that unit; failures name the unit.
void for_each_target(const std::function<void()> &body);

// A request on a caller-owned image of size x size pixels with landmarks
// that span columns and rows 5 .. 34, so that the crop is the whole image
// when size is 40: the face image then equals the input.
struct request {
  std::vector<uint8_t> image;
  face_iqa_req req{};
  explicit request(uint32_t size, uint8_t fill = 120, uint32_t bytes_per_pixel = 1);
  int32_t run();
};

}  // namespace iqa_test

#endif  // TESTS_ZVA_IQA_IQA_TEST_UTIL_H

/*
 * Supplies the quality-assessment tests with repeatable inputs and with the loop that repeats a
 * test body under one vector unit after another. A request owns its pixels and points its C record
 * at them, so run() just passes the record's fields on and leaves the outcome in req.result.
 */
#include "zva/iqa/iqa_test_util.h"

#include <random>

#include <gtest/gtest.h>

#include "hwy/targets.h"
#include "support/simd_targets.h"

namespace iqa_test {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(byte(gen));
  return v;
}

void for_each_target(const std::function<void()> &body) {
  for (int64_t target : test::simd_targets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  // Zero lifts the override, which would otherwise stay in force for later tests.
  hwy::SetSupportedTargetsForTest(0);
}

request::request(uint32_t size, uint8_t fill, uint32_t bytes_per_pixel)
    : image(static_cast<size_t>(size) * size * bytes_per_pixel, fill) {
  // Borrows the vector's storage, so image must not be resized after this.
  req.image = image.data();
  req.image_size = size;
  req.check = 1;
  req.face_w = 300;
  req.face_h = 345;
  const uint16_t points[5][2] = {{5, 5}, {34, 5}, {20, 20}, {8, 34}, {31, 34}};
  for (int k = 0; k < 5; ++k) {
    req.landmarks[k][0] = points[k][0];
    req.landmarks[k][1] = points[k][1];
  }
  req.single_channel = bytes_per_pixel == 1 ? 1 : 0;
}

int32_t request::run() {
  return zva_iqa(req.image, req.single_channel, req.face_w, req.face_h, req.image_size, req.check, req.landmarks,
                 req.angles, &req.result);
}

}  // namespace iqa_test

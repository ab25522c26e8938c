// Test images placed so that stray accesses fault: a buffer ends exactly at
// a page that is mapped PROT_NONE (or, on request, starts right after one).
// Stray vector loads (which AddressSanitizer does not see) and plain loads
// both crash the test.
#ifndef TESTS_ZVA_IMAGE_IMAGE_BUFFER_H
#define TESTS_ZVA_IMAGE_IMAGE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "zva/zva.h"

namespace test {

enum class Guard { kAfter, kBefore };

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size, Guard guard = Guard::kAfter);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }
  void fill(uint8_t value);
  void fill_random(uint32_t seed);

 private:
  uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// An image record over a guarded buffer of exactly `bytes` bytes.
struct GuardedImage {
  GuardedImage(uint32_t stride, uint32_t width, uint32_t height, size_t bytes)
      : buf(bytes), img{buf.data(), stride, width, height} {}
  GuardedBuffer buf;
  img_buf img;
};

// Bytes of a YUV420 semi-planar image whose chroma plane starts after
// `luma_rows` rows and has height / 2 rows of width bytes.
size_t yuv420sp_bytes(uint32_t stride, uint32_t width, uint32_t height, uint32_t luma_rows);

}  // namespace test

#endif  // TESTS_ZVA_IMAGE_IMAGE_BUFFER_H

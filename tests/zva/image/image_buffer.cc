/*
 * Maps whole pages for each test buffer and revokes access to one page at the chosen end, then
 * places the data flush against it. The fills write exactly the requested size, and the destructor
 * unmaps body and guard together.
 */
#include "zva/image/image_buffer.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

namespace test {

GuardedBuffer::GuardedBuffer(size_t size, Guard guard) : size_(size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 100 bytes need a body of 4096.
  const size_t body = (size + page - 1) / page * page;
  map_size_ = body + page;
  void *m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    ADD_FAILURE() << "mmap of " << map_size_ << " bytes failed";
    map_size_ = 0;
    return;
  }
  map_ = static_cast<uint8_t *>(m);
  const bool after = guard == Guard::kAfter;
  if (mprotect(after ? map_ + body : map_, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect failed";
  // In the first form 100 bytes start at 3996, so the start is generally not page-aligned.
  data_ = after ? map_ + body - size : map_ + page;
}

GuardedBuffer::~GuardedBuffer() {
  if (map_) munmap(map_, map_size_);
}

void GuardedBuffer::fill(uint8_t value) { memset(data_, value, size_); }

void GuardedBuffer::fill_random(uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size_; ++i) data_[i] = uint8_t(rng());
}

size_t yuv420sp_bytes(uint32_t stride, uint32_t width, uint32_t height, uint32_t luma_rows) {
  // The last chroma row only needs its width bytes.
  const size_t uv_rows = height / 2;
  // Without chroma the last luma row is the one cut to its width. The height must be at least 1,
  // as height - 1 is unsigned.
  if (uv_rows == 0) return size_t(stride) * (height - 1) + width;
  return size_t(stride) * (luma_rows + uv_rows - 1) + width;
}

}  // namespace test

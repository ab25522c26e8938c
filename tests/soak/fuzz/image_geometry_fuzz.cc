// libFuzzer target: the geometry of the image operations and of the direct
// calls that reach them. The input picks an operation and gives the sizes, padding, regions, offsets, matrices and
// landmarks it is called with; every image is allocated at exactly the bytes
// its record promises (so any read or write beyond it meets AddressSanitizer)
// and filled with a pattern. An operation must either do its work or refuse,
// and a refusal must leave the destination as it was.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_quiet.h"
#include "zva/zva.h"

namespace {

// Reads the fuzzer's bytes in order; past the end every value is 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u16() { return u8() | uint32_t{u8()} << 8; }
  // A size 0 to limit, small ones likelier (most faults sit at the edges).
  uint32_t size(uint32_t limit) {
    const uint32_t v = u16();
    return (v & 0x8000) != 0 ? (v & 0x7fff) % (limit + 1) : (v & 0x7fff) % 9;
  }
  // Any float bits, NaN and infinities included, or a fraction in [-0.25, 1.25].
  float real() {
    const uint8_t kind = u8();
    uint32_t bits = u16() | u16() << 16;
    if ((kind & 3) == 0) {
      float f;
      memcpy(&f, &bits, 4);
      return f;
    }
    return -0.25f + 1.5f * float(bits & 0xffff) / 65535.0f;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr uint32_t kMaxSide = 600;

uint32_t even(uint32_t n) { return n + (n & 1); }

// One image with exactly `bytes` bytes behind its record.
struct Image {
  std::vector<uint8_t> bytes;
  img_buf buf{};
  Image(uint32_t w, uint32_t h, uint32_t stride, size_t size, uint8_t seed) : bytes(size) {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    buf = img_buf{size != 0 ? bytes.data() : nullptr, stride, w, h};
  }
};

// The crop's images: rows their width rounded up to even apart, stride unset.
Image pitched(uint32_t w, uint32_t h, uint8_t seed) {
  return Image(w, h, 0, size_t{even(w)} * even(h) * 3 / 2, seed);
}

// YUV420 semi-planar with its chroma after the luma rows rounded up to even:
// the larger layout of the two the operations use, so it suits both.
size_t yuv_bytes(uint32_t stride, uint32_t h) { return size_t{stride} * even(h) * 3 / 2; }

void check_untouched(int32_t ret, const Image &dst, const std::vector<uint8_t> &before) {
  if (ret == -1 && dst.bytes != before) abort();  // a refusal wrote into the destination
  if (ret != 0 && ret != -1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t op = in.u8() % 11;
  const uint32_t sw = in.size(kMaxSide), sh = in.size(kMaxSide), spad = in.size(16);
  const uint32_t dw = in.size(kMaxSide), dh = in.size(kMaxSide), dpad = in.size(16);
  const uint32_t bpp = op == 1 ? 4 : 1;
  const uint32_t sstride = sw * bpp + spad, dstride = dw * bpp + dpad;
  const size_t sbytes = op == 1 ? size_t{sstride} * sh : yuv_bytes(sstride, sh);
  const size_t dbytes = op == 1 ? size_t{dstride} * dh : yuv_bytes(dstride, dh);
  Image src(sw, sh, sstride, sbytes, 7);
  Image dst(dw, dh, dstride, dbytes, 99);
  const std::vector<uint8_t> before = dst.bytes;

  switch (op) {
    case 0:
      check_untouched(img_resize_bl(&src.buf, &dst.buf), dst, before);
      break;
    case 1:
      check_untouched(img_resize_bl_rgba(&src.buf, &dst.buf), dst, before);
      break;
    case 2: {
      const bbox region{in.real(), in.real(), in.real(), in.real()};
      check_untouched(image_crop_and_resize_bl(&src.buf, &region, &dst.buf), dst, before);
      break;
    }
    case 3: {
      Image csrc = pitched(sw, sh, 7), cdst = pitched(dw, dh, 99);
      const float offset[2] = {in.real(), in.real()};
      crop_image(&csrc.buf, &cdst.buf, offset);
      break;
    }
    case 4:
      check_untouched(img_padding(&src.buf, &dst.buf), dst, before);
      break;
    case 5:
      check_untouched(img_resize_nn(&src.buf, &dst.buf), dst, before);
      break;
    case 6: {
      float m[6];
      for (float &v : m) v = in.real() * 4 - 2;
      m[2] *= float(sw);
      m[5] *= float(sh);
      const int32_t mode = in.u8() & 1;
      check_untouched(warpaffine_bilinear_yuv420sp(&src.buf, &dst.buf, m, mode, 0x808010), dst, before);
      break;
    }
    case 7: {
      fcr_landmarks lm{};
      for (int k = 0; k < 10; ++k) {
        lm.src_pts[k] = static_cast<uint16_t>(in.size(kMaxSide + 64));
        lm.dst_pts[k] = static_cast<uint16_t>(in.size(kMaxSide + 64));
      }
      check_untouched(fcr_face_correction(&src.buf, &dst.buf, lm), dst, before);
      break;
    }
    case 9: {
      const img_desc sd{sstride, sw, sh}, dd{dstride, dw, dh};
      check_untouched(zva_img_resize_bl(src.buf.data, &sd, dst.buf.data, &dd), dst, before);
      break;
    }
    case 10: {
      Image csrc = pitched(sw, sh, 7), cdst = pitched(dw, dh, 99);
      const std::vector<uint8_t> cbefore = cdst.bytes;
      const img_desc sd{sstride, sw, sh};
      img_desc dd{dstride, dw, dh};
      uint8_t *out = cdst.buf.data;
      const float offset[2] = {in.real(), in.real()};
      const int ret = zva_crop_img(csrc.buf.data, &sd, &out, &dd, offset);
      if (out != cdst.buf.data || dd.width != dw || dd.height != dh || dd.stride != dstride) abort();
      check_untouched(ret, cdst, cbefore);
      break;
    }
    default: {
      const bbox a{in.real(), in.real(), in.real(), in.real()};
      const bbox b{in.real(), in.real(), in.real(), in.real()};
      const float rx = in.real(), ry = in.real();
      bbox out{};
      bbox_expand(&a, &out, rx, ry);
      bbox_expand_auto_pad(&a, &out, rx, ry);
      fas_bbox_expand(&a, &out, rx * 4);
      const float iou = get_iou(&a, &b);
      // Two proper boxes inside the image overlap by a fraction.
      auto proper = [](const bbox &r) {
        return r.x1 >= 0 && r.y1 >= 0 && r.x2 <= 1 && r.y2 <= 1 && r.x1 <= r.x2 && r.y1 <= r.y2;
      };
      if (proper(a) && proper(b) && !(iou >= 0.0f && iou <= 1.0f)) abort();
      break;
    }
  }
  return 0;
}

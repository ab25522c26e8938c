// Runs one image kernel a given number of times on fixed inputs, for an
// instruction counter (tools/bench.sh runs it on the device's architecture
// under qemu-user with bench/insn/insn_count_plugin.c and takes the
// difference of two repeat counts, which leaves out start-up and set-up).
// Usage: kernel_insns KERNEL REPEATS; prints the output pixels of one run
// (luma pixels of the destination), or lists the kernels without arguments.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#ifdef ZVA_WITH_LIBYUV
#include <libyuv/scale.h>
#endif

#include "zva/image/image_internal.h"
#include "zva/image/warp_internal.h"
#include "zva/zva.h"

namespace {

// A YUV420 semi-planar frame, stride = width, smooth content with noise.
struct Frame {
  Frame(uint32_t w, uint32_t h) : w(w), h(h), bytes(size_t(w) * h * 3 / 2) {
    uint32_t seed = w * h;
    for (size_t i = 0; i < bytes.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      bytes[i] = uint8_t((i % w + 2 * (i / w)) / 3 + (seed >> 28));
    }
  }
  img_buf img() { return {bytes.data(), w, w, h}; }
  uint8_t *uv() { return bytes.data() + size_t(w) * h; }
  uint32_t w, h;
  std::vector<uint8_t> bytes;
};

struct Kernel {
  const char *name;
  uint32_t sw, sh, dw, dh;
  // Runs the kernel once on src into dst; `scratch` is set up once.
  void (*run)(Frame &src, Frame &dst, std::vector<undistort_map> &scratch);
  bool scalar;
};

void bilinear(Frame &s, Frame &d, std::vector<undistort_map> &) {
  img_buf a = s.img(), b = d.img();
  img_resize_bl(&a, &b);
}

void nearest(Frame &s, Frame &d, std::vector<undistort_map> &) {
  img_buf a = s.img(), b = d.img();
  img_resize_nn(&a, &b);
}

#ifdef ZVA_WITH_LIBYUV
template <libyuv::FilterMode Filter>
void libyuv_scale(Frame &s, Frame &d, std::vector<undistort_map> &) {
  libyuv::NV12Scale(s.bytes.data(), int(s.w), s.uv(), int(s.w), int(s.w), int(s.h), d.bytes.data(), int(d.w), d.uv(),
                    int(d.w), int(d.w), int(d.h), Filter);
}
#endif

// The benchmark's lens: barrel distortion, focal length 300 pixels.
void undistort(Frame &s, Frame &d, std::vector<undistort_map> &map) {
  if (map.empty()) {
    map.resize(size_t(s.w) * s.h);
    const camera_matrix cam{{300, 0, s.w / 2.0, 0, 300, s.h / 2.0, 0, 0, 1}};
    const dist_coeffs dist{{-0.3, 0.1, 0, 0}};
    calc_mapping_table(0, &cam, &dist, map.data(), s.w, s.h);
  }
  undistort_img(s.bytes.data(), d.bytes.data(), map.data(), s.w, s.h);
}

// A 20-degree turn around the frame centre, `scale` frame pixels per output
// pixel, as in the warp benchmark.
void turn(uint32_t out, float scale, float m[6]) {
  const float t = 20.0f * 3.14159265f / 180.0f, c = scale * cosf(t), s = scale * sinf(t);
  const float h = 0.5f * static_cast<float>(out);
  const float v[6] = {c, -s, 960.0f - (c * h - s * h), s, c, 540.0f - (s * h + c * h)};
  memcpy(m, v, sizeof v);
}

float warp_scale(uint32_t out) { return out == 112 ? 2.0f : 1.5f; }

void warp(Frame &s, Frame &d, std::vector<undistort_map> &) {
  float m[6];
  turn(d.w, warp_scale(d.w), m);
  img_buf a = s.img(), b = d.img();
  warpaffine_bilinear_yuv420sp(&a, &b, m, 0, 0x808000);
}

void warp_scalar(Frame &s, Frame &d, std::vector<undistort_map> &) {
  float m[6];
  turn(d.w, warp_scale(d.w), m);
  const float muv[6] = {m[0], m[1], 0.5f * m[2], m[3], m[4], 0.5f * m[5]};
  const int32_t o = int32_t(d.w);
  zva::warp::warpaffine_bilinear_c1_ref(s.bytes.data(), int32_t(s.w), int32_t(s.h), int32_t(s.w), d.bytes.data(), o,
                                        o, o, m, 0, 0, nullptr);
  zva::warp::warpaffine_bilinear_c2_ref(s.uv(), int32_t(s.w / 2), int32_t(s.h / 2), int32_t(s.w), d.uv(), o / 2,
                                        o / 2, o, muv, 0, 0x8080, nullptr);
}

const Kernel kKernels[] = {
    {"Bilinear1080pTo512x288_zva", 1920, 1080, 512, 288, bilinear, false},
    {"Bilinear1080pTo512x288_scalar", 1920, 1080, 512, 288, bilinear, true},
#ifdef ZVA_WITH_LIBYUV
    {"Bilinear1080pTo512x288_libyuv", 1920, 1080, 512, 288, libyuv_scale<libyuv::kFilterBilinear>, false},
#endif
    {"Bilinear256x144To512x288_zva", 256, 144, 512, 288, bilinear, false},
    {"Bilinear256x144To512x288_scalar", 256, 144, 512, 288, bilinear, true},
#ifdef ZVA_WITH_LIBYUV
    {"Bilinear256x144To512x288_libyuv", 256, 144, 512, 288, libyuv_scale<libyuv::kFilterBilinear>, false},
#endif
    {"Nearest1080pTo512x288_zva", 1920, 1080, 512, 288, nearest, false},
    {"Nearest1080pTo512x288_scalar", 1920, 1080, 512, 288, nearest, true},
#ifdef ZVA_WITH_LIBYUV
    {"Nearest1080pTo512x288_libyuv", 1920, 1080, 512, 288, libyuv_scale<libyuv::kFilterNone>, false},
#endif
    {"Undistort512x288_zva", 512, 288, 512, 288, undistort, false},
    {"Undistort512x288_scalar", 512, 288, 512, 288, undistort, true},
    {"Warp1080pTo112x112_zva", 1920, 1080, 112, 112, warp, false},
    {"Warp1080pTo112x112_scalar", 1920, 1080, 112, 112, warp_scalar, true},
    {"Warp1080pTo512x512_zva", 1920, 1080, 512, 512, warp, false},
    {"Warp1080pTo512x512_scalar", 1920, 1080, 512, 512, warp_scalar, true},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    for (const Kernel &k : kKernels) printf("%s\n", k.name);
    return argc == 1 ? 0 : 2;
  }
  const Kernel *kernel = nullptr;
  for (const Kernel &k : kKernels)
    if (strcmp(k.name, argv[1]) == 0) kernel = &k;
  const int repeats = atoi(argv[2]);
  if (!kernel || repeats < 0) {
    fprintf(stderr, "usage: %s KERNEL REPEATS (kernels: run without arguments)\n", argv[0]);
    return 2;
  }
  image_set_vector_enabled(!kernel->scalar);
  Frame src(kernel->sw, kernel->sh), dst(kernel->dw, kernel->dh);
  std::vector<undistort_map> scratch;
  if (kernel->run == undistort) undistort(src, dst, scratch);  // the table is set-up, not the kernel
  for (int i = 0; i < repeats; ++i) kernel->run(src, dst, scratch);
  printf("pixels %u\n", kernel->dw * kernel->dh);
  return 0;
}

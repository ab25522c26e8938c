// The same detection results on every architecture: detection tasks over a
// fixed set of frames, frame geometries, regions of interest and lens
// settings, for each network type, give exactly the results recorded in
// tests/data/od_golden.txt (boxes, scores and classes bit for bit, and a
// checksum of the network input the image operations staged). The plain and
// the cross variants (armhf, arm64 under qemu) compare against the same file.
//
// Regenerate the file after an intended change of results with
//   ZVA_GOLDEN_UPDATE=1 build/dev/tests/zva/od/zva_od_golden_test
// (it writes the file in the source tree instead of comparing).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "zva/image/image_internal.h"
#include "zva/network/network_internal.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

#ifndef ZVA_GOLDEN_FILE
#error "ZVA_GOLDEN_FILE names the golden file"
#endif

namespace {

// A camera-like frame: a textured background and soft-edged bright shapes
// (ramps across the detector's threshold), so that every interpolated value
// near an edge decides a box. Built from a fixed LCG, the same everywhere.
test::Frame scene(uint32_t w, uint32_t h, uint32_t stride, uint32_t seed) {
  test::Frame f(w, h, {}, stride);
  uint32_t s = seed;
  auto next = [&s] { return s = s * 1664525u + 1013904223u; };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f.bytes[size_t(y) * f.stride + x] = uint8_t(40 + (x * 3 + y * 5) % 64 + (next() >> 29));
  const size_t chroma = size_t(f.stride) * (h + (h & 1));
  for (size_t i = chroma; i < f.bytes.size(); ++i) f.bytes[i] = uint8_t(96 + (next() >> 27));
  for (int k = 0; k < 6; ++k) {
    const uint32_t cx = next() % w, cy = next() % h, rx = 8 + next() % (w / 6), ry = 8 + next() % (h / 6);
    for (uint32_t y = cy > ry ? cy - ry : 0; y < std::min(h, cy + ry); ++y)
      for (uint32_t x = cx > rx ? cx - rx : 0; x < std::min(w, cx + rx); ++x) {
        const float dx = (float(x) - float(cx)) / float(rx), dy = (float(y) - float(cy)) / float(ry);
        const float d = dx * dx + dy * dy;  // exact in every IEEE implementation
        if (d < 1.0f) {
          uint8_t &p = f.bytes[size_t(y) * f.stride + x];
          p = std::max<uint8_t>(p, uint8_t(255.0f - 110.0f * d));
        }
      }
  }
  return f;
}

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint32_t bits(float v) {
  uint32_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

struct Geometry {
  uint32_t w, h, stride;
};
struct Region {
  const char *name;
  float scale;
  bbox box;
};
struct Lens {
  const char *name;
  uint8_t undistort, fisheye;
  double k1, k2;
};

constexpr Geometry kGeometries[] = {{1920, 1080, 1920}, {1280, 720, 1344}, {1001, 563, 1008}, {640, 480, 640},
                                    {512, 288, 512}};
constexpr Region kRegions[] = {
    {"whole", 0.0f, {0, 0, 0, 0}}, {"roi-centre", 0.5f, {0.25f, 0.25f, 0.75f, 0.75f}},
    {"roi-corner", 0.5f, {0.0f, 0.5f, 0.5f, 1.0f}}};
constexpr Lens kLenses[] = {{"no-lens", 0, 0, 0, 0}, {"barrel", 1, 0, -0.3, 0.1}, {"fisheye", 1, 1, 0.1, 0.01}};

struct NetworkCase {
  const char *name;
  int32_t type;
  bool three_layers;
};
constexpr NetworkCase kNetworks[] = {
    {"yolov5", NET_TYPE_YOLOV5, true}, {"yolov3", NET_TYPE_YOLOV3, true}, {"yolov6", NET_TYPE_YOLOV6, true}};

// One line per task, then one per object: class, score, box (hex bits, then
// decimal for the reader).
std::string run_all() {
  std::ostringstream out;
  for (const NetworkCase &n : kNetworks) {
    accel_sim_reset();
    if (zva_ctx_init(0) != 0) return "zva_ctx_init failed";
    test::ModelRoot root;
    test::OdNetwork net;
    net.type = n.type;
    net.three_layers = n.three_layers;
    test::write_od_network(root, net);
    if (test::load_network(net.net_id) != 0) return std::string("load failed: ") + n.name;
    uint32_t seed = 1;
    for (const Geometry &g : kGeometries) {
      const test::Frame frame = scene(g.w, g.h, g.stride, seed++);
      for (const Region &r : kRegions)
        for (const Lens &l : kLenses) {
          const camera_matrix cam{{300.0, 0, 256.0, 0, 300.0, 144.0, 0, 0, 1}};
          const dist_coeffs dist{{l.k1, l.k2, 0, 0}};
          od_obj objs[16] = {};
          od_task t = test::od_task_on(frame, objs, 16, net.net_id);
          t.roi_scale = r.scale;
          t.roi = r.box;
          t.undistort = l.undistort;
          t.fisheye = l.fisheye;
          t.camera_matrix = &cam;
          t.dist_coeffs = &dist;
          const int rc = zva_proc_task(TASK_TYPE_OD, &t);
          const uint8_t *input = static_cast<const uint8_t *>(
              accel_sim_pa_to_va(accel_sim_slot_input(hw_network_entry(net.net_id)->proc_id).pa));
          char line[256];
          snprintf(line, sizeof line, "%s %ux%u/%u %s %s: rc %d, %u objects, input %016llx\n", n.name, g.w, g.h,
                   g.stride, r.name, l.name, rc, unsigned(t.obj_num),
                   static_cast<unsigned long long>(fnv1a(input, size_t(net.width) * net.height * 3 / 2)));
          out << line;
          for (uint16_t i = 0; i < t.obj_num && i < 16; ++i) {
            const od_obj &o = objs[i];
            snprintf(line, sizeof line, "  class %d score %08x box %08x %08x %08x %08x  (%.6g; %.6g %.6g %.6g %.6g)\n",
                     o.class_id, bits(o.score), bits(o.box.x1), bits(o.box.y1), bits(o.box.x2), bits(o.box.y2),
                     double(o.score), double(o.box.x1), double(o.box.y1), double(o.box.x2), double(o.box.y2));
            out << line;
          }
        }
    }
    zva_ctx_deinit();
  }
  return out.str();
}

void expect_recorded(const std::string &got) {
  std::ifstream in(ZVA_GOLDEN_FILE);
  ASSERT_TRUE(in) << "missing " << ZVA_GOLDEN_FILE;
  std::stringstream want;
  want << in.rdbuf();
  if (got == want.str()) return;
  // The first line that differs, to see which case moved.
  std::istringstream g(got), w(want.str());
  std::string gl, wl;
  int line = 0;
  while (true) {
    const bool more_g = bool(std::getline(g, gl)), more_w = bool(std::getline(w, wl));
    ++line;
    if (!more_g && !more_w) break;
    if (gl != wl || more_g != more_w) {
      ADD_FAILURE() << "line " << line << "\n  recorded: " << (more_w ? wl : "(end)")
                    << "\n  now:      " << (more_g ? gl : "(end)");
      break;
    }
  }
}

TEST(OdGolden, ResultsEqualTheRecordedOnes) {
  const std::string got = run_all();
  if (getenv("ZVA_GOLDEN_UPDATE")) {
    std::ofstream(ZVA_GOLDEN_FILE) << got;
    GTEST_SKIP() << "wrote " << ZVA_GOLDEN_FILE;
  }
  expect_recorded(got);
}

// The scalar references of the image kernels give the same file.
TEST(OdGolden, ScalarImageKernelsGiveTheRecordedResults) {
  image_set_vector_enabled(false);
  const std::string got = run_all();
  image_set_vector_enabled(true);
  expect_recorded(got);
}

}  // namespace

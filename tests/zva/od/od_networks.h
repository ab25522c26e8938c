// Detection networks on the simulated accelerator for the detection tests and
// benchmark: model images of the simulator's synthetic bright-region detector
// (or constant outputs) with their descriptors, written under the network
// tests' private model root, and camera frames with bright rectangles.
#ifndef TESTS_ZVA_OD_OD_NETWORKS_H
#define TESTS_ZVA_OD_OD_NETWORKS_H

#include <stdint.h>

#include <iterator>
#include <utility>
#include <vector>

#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace test {

// Luma of the background and of the rectangles; the detector finds what is at
// least kBrightThreshold.
constexpr uint8_t kDark = 16;
constexpr uint8_t kBright = 235;
constexpr int kBrightThreshold = 200;

// Built from a named array rather than a braced list: GCC 12 under
// ThreadSanitizer takes the braced list's backing array for uninitialized.
inline constexpr std::pair<int, int> kDefaultClassMap[] = {{0, 3}, {1, 7}};

struct OdNetwork {
  uint32_t net_id = 2;
  int32_t type = NET_TYPE_YOLOV5;  // NET_TYPE_YOLOV3, _YOLOV5, _YOLOV6 or another (raw)
  uint32_t width = 512, height = 288;
  uint32_t classes = 3;
  bool constant = false;      // constant outputs (value 0) instead of the detector
  bool three_layers = false;  // strides 8, 16, 32 instead of 8 alone
  // Class map of the descriptor: pairs (network class, application class);
  // empty writes none.
  std::vector<std::pair<int, int>> class_map{std::begin(kDefaultClassMap),
                                             std::end(kDefaultClassMap)};
};

// Writes the model image and descriptor of the network under the root.
void write_od_network(const ModelRoot &root, const OdNetwork &net);

// Loads a network with a load task on a running engine; returns the status.
int load_network(uint32_t net_id);

// The network class the detector gives every region, as the decoder of the
// type reports it (0-based for YOLOv5/YOLOv6, index + 1 for YOLOv3).
int detector_class(int32_t type);

// A rectangle in frame pixels, x2/y2 one past the last bright pixel.
struct Rect {
  uint32_t x1, y1, x2, y2;
};

// A YUV420 semi-planar frame (chroma 128) of dark luma with bright rectangles.
struct Frame {
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;
  Frame(uint32_t w, uint32_t h, const std::vector<Rect> &rects, uint32_t stride = 0);
};

// A detection task on the frame for network net_id: threshold 0.5, `cap`
// objects at objs, no lens correction, no region.
od_task od_task_on(const Frame &frame, od_obj *objs, uint16_t cap, uint32_t net_id = 2);

}  // namespace test

#endif  // TESTS_ZVA_OD_OD_NETWORKS_H

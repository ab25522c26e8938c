// Allocation failures of the network layer and of post-processing: each is
// reported with its message and gives back what was allocated before it.
// The statically linked library's malloc and calloc are wrapped at link
// time (support/fail_alloc.h), so only its own allocations count and fail.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fail_alloc.h"
#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {

// One failure point: loading desc with the nth allocation failing must print exactly these errors,
// in this order.
struct AllocCase {
  const char *name;
  std::string desc;
  int nth;  // allocation of libzva to fail, counted from network_load
  std::vector<std::string> errors;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes.
void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

const std::string kDescFailed = "load desc for network 2 failed.";
const std::string kSpecFailed = "load platform specific desc failed.";

// The nth values follow the order in which network_load allocates, so a new or moved allocation
// there shifts the later cases. For v5, 1 to 3 belong to the descriptor and 4 to 8 to the host
// buffers; for v3, 1 to 6 belong to the descriptor, because its host buffers are made in the
// forward pass.
std::vector<AllocCase> cases() {
  using test::desc_json;
  // Two output layers give two float buffers, hence the separate cases Float0 and Float1.
  const std::string v5 = desc_json(16, 16, "YOLOV5", test::yolo_member("yolov5", 2, 1));
  const std::string v3 = desc_json(16, 16, "YOLOV3", test::yolov3_member(1));
  return {
      {"ClassMap", desc_json(16, 16, "SSD", "\"class_labels\": [0, 2, 5], \"class_ids\": [0, 1, 9]"), 1,
       {"Malloc cls_map of size(3, 2) failed.", kDescFailed}},
      {"YoloParam", v5, 1, {"malloc YOLO_DESC_PARAM failed.", kSpecFailed, kDescFailed}},
      {"YoloDesc", v5, 2, {"malloc yolo desc failed.", kSpecFailed, kDescFailed}},
      {"YoloPathList", v5, 3, {"malloc outlayer_path_list failed.", kSpecFailed, kDescFailed}},
      {"LayerBuffer", v5, 4, {"malloc network->layer_buffer failed."}},
      {"FloatArray", v5, 5, {"malloc network->conf_loc_layer_float failed."}},
      {"Float0", v5, 6, {"malloc network->conf_loc_layer_float[0] failed."}},
      {"Float1", v5, 7, {"malloc network->conf_loc_layer_float[1] failed."}},
      {"NetSpec", v5, 8, {"malloc network->net_spec failed."}},
      {"Yolov3Param", v3, 1, {"malloc YOLOV3_DESC_PARAM failed.", kSpecFailed, kDescFailed}},
      {"Yolov3Desc", v3, 2, {"malloc yolov3 desc failed.", kSpecFailed, kDescFailed}},
      {"Yolov3PathList", v3, 3, {"malloc outlayer_path_list failed.", kSpecFailed, kDescFailed}},
      {"Yolov3Biases", v3, 4, {"malloc biases failed.", kSpecFailed, kDescFailed}},
      {"Yolov3Mask", v3, 5, {"malloc mask failed.", kSpecFailed, kDescFailed}},
      {"Yolov3Scales", v3, 6, {"malloc anchors_scale failed.", kSpecFailed, kDescFailed}},
  };
}

class AllocFault : public test::NetworkLayerTest<testing::TestWithParam<AllocCase>> {
 protected:
  test::DebugLogOn log_{1};
  test::ModelRoot root_;
};

TEST_P(AllocFault, ReportsAndReleases) {
  const AllocCase &c = GetParam();
  test::SimModel m;  // two layers of the 2 x 2 stride-8 grid of a one-class YOLOv5
  m.layers.assign(2, test::SimLayer{});
  m.layers[0].path_id = 1;
  m.layers[1].path_id = 2;
  // 18 channels are 3 anchors times 6 values: four box terms, objectness and one class.
  for (auto &l : m.layers) l.width = 2, l.height = 2, l.channel = 18;
  root_.write_desc(2, c.desc);
  root_.write_model(2, m);
  test::StdoutCapture out;
  int result;
  {
    // The inner scope ends the injection before the checks run, so that only network_load meets
    // the failure.
    test::FailAlloc fail(c.nth);
    result = network_load(2);
  }
  EXPECT_EQ(test::zva_messages_at(out.text(), 2), c.errors);
  // Descriptor allocations fail the descriptor only; host buffers fail the load.
  const bool desc_failure = c.errors.back() == kDescFailed;
  // A network without a descriptor still loads, so it takes a failed host buffer to turn the
  // result into -1.
  EXPECT_EQ(result, desc_failure ? 0 : -1);
  EXPECT_EQ(network_desc_entry(2)->spec_desc == nullptr, desc_failure) << "a failed descriptor is cleared, a held one kept";
  if (!desc_failure) {
    // The counts are added so that one comparison with zero covers blocks, allocations and slots
    // together.
    const accel_sim_stats s = test::sim_stats();
    EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
    EXPECT_EQ(hw_network_entry(2)->layer_buffer, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, AllocFault, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<AllocCase> &info) { return std::string(info.param.name); });

// Reuses the fixture of a parameterised test for a TEST_F: no parameter is set here, so GetParam()
// must not be called.
class Yolov3Alloc : public AllocFault {};

// Per forward: layer_buffer, conf_loc_layer_float, one float buffer per
// layer, then swap_data, class_score, predicts_init, final_pred.
TEST_F(Yolov3Alloc, EachPerCallAllocationFailsCleanly) {
  test::SimModel m;
  m.layers[0].path_id = 1;
  m.layers[0].width = 2;
  m.layers[0].height = 2;
  m.layers[0].channel = 3 * 6;
  // 18 biases make nine anchor pairs, and the nine mask entries form three groups of three.
  root_.write_desc(2, test::desc_json(16, 16, "YOLOV3",
                                      "\"yolov3\": {\"class_num\": 1, \"mask_group_num\": 3, \"bottom_num\": 1, "
                                      "\"nms_threshold\": 0.45, \"confindence_threshold\": 0.5, "
                                      "\"outlayer_path_list\": [1], \"biases\": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1], "
                                      "\"mask\": [0, 1, 2, 3, 4, 5, 6, 7, 8], \"anchors_scale\": [8, 16, 32]}"));
  root_.write_model(2, m);
  // The load succeeds before any fault is set, which puts the allocations counted below inside
  // network_forward.
  ASSERT_EQ(network_load(2), 0);
  // 16 x 16 x 3/2 bytes, the whole input image.
  std::vector<uint8_t> frame(384, 1);
  const std::vector<std::string> messages = {
      "malloc network->layer_buffer failed.",          "malloc network->conf_loc_layer_float failed.",
      "malloc network->conf_loc_layer_float[0] failed.", "malloc yolov3_det_mem.swap_data failed.",
      "malloc yolov3_det_mem.class_score failed.",     "malloc yolov3_det_mem.predicts_init failed.",
      "malloc yolov3_det_mem.final_pred failed."};
  // Failure n must print message n - 1, so the list has to stay in allocation order. A failed
  // forward has to release its buffers: a kept one would not be allocated again, and the next n
  // would hit a later allocation than its message names.
  for (size_t n = 1; n <= messages.size(); ++n) {
    det_result entries[DET_RESULT_MAX];
    // A known byte pattern, so that a write by the failing forward shows.
    memset(entries, 0x5A, sizeof entries);
    zva_buffer in{frame.data(), 0, 0, uint32_t(frame.size()), 0};
    zva_buffer out{entries, 0, 0, DET_RESULT_BYTES, 0};
    // The staging buffer is accelerator memory: the first forward's only
    // host allocations are post-processing's.
    test::StdoutCapture capture;
    {
      test::FailAlloc fail(static_cast<int>(n));
      EXPECT_EQ(network_forward(2, &in, &out), -1);
    }
    EXPECT_EQ(test::zva_messages_at(capture.text(), 3),
              (std::vector<std::string>{messages[n - 1], "proc_id(0) do net post_process fail !! ret is -1\n"}));
    EXPECT_EQ(out.size, uint32_t(DET_RESULT_BYTES)) << "out untouched";
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(entries)[0], 0x5A);
    EXPECT_EQ(hw_network_entry(2)->layer_buffer, nullptr);
    EXPECT_EQ(hw_network_entry(2)->conf_loc_layer_float, nullptr);
  }
  det_result entries[DET_RESULT_MAX];
  zva_buffer in{frame.data(), 0, 0, uint32_t(frame.size()), 0};
  zva_buffer out{entries, 0, 0, DET_RESULT_BYTES, 0};
  // With no fault set, the same network still runs after seven failures.
  EXPECT_EQ(network_forward(2, &in, &out), 0);
}

}  // namespace

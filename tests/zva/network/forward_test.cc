// The forward pass on the simulated accelerator: input staging, the pushed
// input record, faults at each step, the raw output path and the synthetic
// detector decoded by each YOLO type.
#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {

// A buffer of simulated accelerator memory (pa != 0), freed at the end.
struct AccelBuffer {
  // EXPECT is used because ASSERT cannot return from a constructor. The destructor frees buf, so
  // an object must not be copied.
  explicit AccelBuffer(uint32_t size) {
    buf.size = size;
    EXPECT_EQ(zva_alloc_buffer(&buf), 0);
  }
  ~AccelBuffer() { zva_free_buffer(&buf); }
  zva_buffer buf{};
};

// The teardown's check also shows the staging buffer is released.
class Forward : public test::NetworkLayerTest<> {
 protected:

  // A raw network with int8 layers of the given element counts (4 x n).
  void raw_net(uint32_t id, int w, int h, std::vector<uint32_t> layer_rows, uint32_t fmt = 0x01080001) {
    test::SimModel m;
    // The default model already holds a layer; the caller's list replaces it.
    m.layers.clear();
    for (size_t i = 0; i < layer_rows.size(); ++i) {
      test::SimLayer l;
      l.path_id = uint32_t(i + 1);
      l.width = 1;
      l.height = layer_rows[i];
      l.fmt = fmt;
      l.fill = ACCEL_SIM_FILL_CONST;
      // Layer 0 holds 3 and layer 1 holds 4, so the outputs tell the layers apart. The default
      // format has one fraction bit, which makes them 1.5 and 2.0 as floats.
      l.value = int32_t(i + 3);
      m.layers.push_back(l);
    }
    // MOVENET takes the raw output path: the layers come back as floats, without decoding into
    // detections.
    root_.write_desc(id, test::desc_json(w, h, "MOVENET"));
    root_.write_model(id, m);
    ASSERT_EQ(network_load(id), 0);
  }
  std::vector<std::string> errors_of(const std::function<void()> &f, unsigned level = 2) {
    test::StdoutCapture out;
    f();
    return test::zva_messages_at(out.text(), level);
  }
  static std::vector<uint8_t> frame(int w, int h) {
    // Seven bytes more than the image needs, so that a test can tell the network's input size from
    // the caller's buffer size: 192 against 199 for 16 x 8.
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2 + 7);
    // The step 7 is odd, so the pattern repeats only after 256 bytes and a slightly shifted copy
    // is noticed.
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7 + 1);
    return f;
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
  float result_[64] = {};
};

TEST_F(Forward, RawLayersBackToBackAsFloats) {
  raw_net(2, 16, 8, {10, 20});
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  // A value that neither layer produces, so that result_[30] shows whether the output stopped
  // after 30 floats.
  for (float &f : result_) f = -1.0f;
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  ASSERT_EQ(network_forward(2, &in, &out), 0);
  EXPECT_EQ(out.size, 120u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(result_[i], 1.5f) << "3 at position 1";
  for (int i = 10; i < 30; ++i) EXPECT_EQ(result_[i], 2.0f);
  EXPECT_EQ(result_[30], -1.0f);
}

TEST_F(Forward, RawLayersThatDoNotFitAreRefused) {
  raw_net(2, 16, 8, {10, 20});
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  for (float &f : result_) f = -1.0f;
  zva_buffer out{result_, 0, 0, 119, 0};
  EXPECT_EQ(errors_of([&] { EXPECT_EQ(network_forward(2, &in, &out), -1); }),
            (std::vector<std::string>{"output layers need 120 bytes, result buffer holds 119.",
                                      "proc_id(0) do net post_process fail !! ret is -1\n"}));
  // The first layer alone would fit in 119 bytes, yet nothing is written: the total is checked
  // before the first float goes out.
  EXPECT_EQ(result_[0], -1.0f);
  EXPECT_EQ(out.size, 119u);
}

TEST_F(Forward, HostInputIsStagedOnceAndExactly) {
  raw_net(2, 16, 8, {4});
  const uint32_t input_size = hw_network_entry(2)->input_size;
  // 16 x 8 x 3/2: a luma plane and half as much chroma.
  ASSERT_EQ(input_size, 192u);
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  ASSERT_EQ(network_forward(2, &in, &out), 0);
  // The record that the forward pushed to the accelerator: it must name the staging buffer and the
  // network's 192 bytes, not the 199 of the host buffer.
  const VENDOR_AI_BUF pushed = accel_sim_slot_input(0);
  EXPECT_EQ(pushed.size, input_size);
  EXPECT_EQ(pushed.pa, uint32_t(input_buffer.pa));
  EXPECT_EQ(input_buffer.size, input_size);
  EXPECT_EQ(memcmp(accel_sim_pa_to_va(pushed.pa), host.data(), input_size), 0);
  EXPECT_EQ(accel_sim_allocs_named("ai_in_buf"), 1u);
}

TEST_F(Forward, AcceleratorInputIsUsedWithoutCopy) {
  raw_net(2, 16, 8, {4});
  AccelBuffer frame_mem(192);
  memset(frame_mem.buf.va, 9, 192);
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  ASSERT_EQ(network_forward(2, &frame_mem.buf, &out), 0);
  EXPECT_EQ(accel_sim_slot_input(0).pa, uint32_t(frame_mem.buf.pa));
  EXPECT_EQ(input_buffer.va, nullptr) << "no staging buffer";
  EXPECT_EQ(accel_sim_allocs_named("ai_in_buf"), 1u) << "only the caller's";
}

// The inputs take 640 x 384 x 3/2 = 368640 and 1280 x 720 x 3/2 = 1382400 bytes. Both networks
// share the staging buffer, so the second forward replaces it with a larger one and the third,
// which needs less, keeps it.
TEST_F(Forward, StagingGrowsOnceForTheLargerInput) {
  raw_net(2, 640, 384, {4});
  raw_net(3, 1280, 720, {4});
  std::vector<uint8_t> host(1382400, 3);
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  accel_sim_clear_calls();
  for (uint32_t id : {2u, 3u, 2u, 3u}) {
    zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
    ASSERT_EQ(network_forward(id, &in, &out), 0) << id;
  }
  std::vector<std::string> staging;
  for (size_t i = 0; i < accel_sim_call_count(); ++i) {
    const std::string call = accel_sim_call(i);
    if (call.rfind("hd_common_mem_alloc(ai_in_buf", 0) == 0 || call.rfind("hd_common_mem_free", 0) == 0)
      staging.push_back(call);
  }
  // The order counts too: the old buffer is freed before the new one is allocated, so the two are
  // not held at once.
  EXPECT_EQ(staging, (std::vector<std::string>{"hd_common_mem_alloc(ai_in_buf, 368640, 0)", "hd_common_mem_free(pa, va)",
                                               "hd_common_mem_alloc(ai_in_buf, 1382400, 0)"}));
  EXPECT_EQ(input_buffer.size, 1382400u);
}

// An image of odd width or height takes E(W) x E(H) x 3/2 bytes (the chroma
// plane follows the rows rounded up to even): the staging buffer has that
// room, while the size reported and staged stays W x H x 3/2.
TEST_F(Forward, StagingHoldsTheImageOfOddSizes) {
  struct Case {
    uint32_t id;
    int w, h;
  };
  // Reported size against room: 15 x 8 gives 180 and 192 bytes, 16 x 9 gives 216 and 240, 512 x
  // 287 gives 220416 and 221184. Rising sizes force the shared buffer to grow in each round;
  // otherwise the room left by an earlier case would satisfy the check.
  for (const Case &c : {Case{2, 15, 8}, Case{3, 16, 9}, Case{7, 512, 287}}) {  // each larger
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    raw_net(c.id, c.w, c.h, {4});
    zva_buffer staged{};
    // Asking for the input prepares the staging buffer before the forward, so its room can be
    // checked here.
    ASSERT_EQ(network_get_input(c.id, &staged), 0);
    EXPECT_EQ(staged.size, uint32_t(c.w * c.h * 3 / 2));
    EXPECT_EQ(staged.size, hw_network_entry(c.id)->input_size);
    EXPECT_GE(input_buffer.size, uint32_t((c.w + (c.w & 1)) * (c.h + (c.h & 1)) * 3 / 2));
    auto host = frame(c.w, c.h);
    zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
    zva_buffer out{result_, 0, 0, sizeof result_, 0};
    ASSERT_EQ(network_forward(c.id, &in, &out), 0);
    // Earlier cases stay loaded, so the slot comes from the network's own proc_id, not from a
    // fixed 0.
    EXPECT_EQ(accel_sim_slot_input(hw_network_entry(c.id)->proc_id).size, staged.size);
  }
}

// An unknown format is reported but does not fail the forward: the size still counts 3 floats, 12
// bytes, while the destination keeps its old values.
TEST_F(Forward, UnsupportedFormatLeavesTheDestination) {
  raw_net(2, 16, 8, {3}, 0x01200000);
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  for (float &f : result_) f = -1.0f;
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  EXPECT_EQ(errors_of([&] { EXPECT_EQ(network_forward(2, &in, &out), 0); }),
            std::vector<std::string>{"vendor_ai_cpu_util_fixed2float: Not support for this input format(0x1200000)"});
  EXPECT_EQ(out.size, 12u);
  EXPECT_EQ(result_[0], -1.0f);
}

// Five calls, each refused with one message, in this order. small is one byte below the 192
// needed; 34 lies past the last id; 3 is a valid id but not loaded.
TEST_F(Forward, RefusesBadCalls) {
  raw_net(2, 16, 8, {4});
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  zva_buffer small{host.data(), 0, 0, 191, 0};
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  EXPECT_EQ(errors_of([&] {
              EXPECT_EQ(network_forward(3, &in, &out), -1);
              EXPECT_EQ(network_forward(34, &in, &out), -1);
              EXPECT_EQ(network_forward(2, nullptr, &out), -1);
              EXPECT_EQ(network_forward(2, &small, &out), -1);
              EXPECT_EQ(network_get_input(3, &in), -1);
            }),
            (std::vector<std::string>{"network 3 not load.", "invalid args.", "invalid args.",
                                      "input of 191 bytes is smaller than the network input (192).",
                                      "network 3 not load."}));
}

struct StepFault {
  const char *function;
  unsigned nth;
  std::vector<std::string> errors;
};

void PrintTo(const StepFault &f, std::ostream *os) { *os << f.function << " #" << f.nth; }

class ForwardFault : public Forward, public testing::WithParamInterface<StepFault> {};

TEST_P(ForwardFault, FailsAndLeavesTheNetworkUsable) {
  const StepFault &f = GetParam();
  raw_net(2, 16, 8, {4});
  // A frame in accelerator memory keeps staging out of the way, so the injected fault is met in
  // the flush, push or run step itself.
  AccelBuffer frame_mem(192);
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  // Set after the load, so that the forward meets the fault and not a call made while loading.
  accel_sim_fail_call(f.function, f.nth, -1);
  EXPECT_EQ(errors_of([&] { EXPECT_EQ(network_forward(2, &frame_mem.buf, &out), -1); }, 1), f.errors);
  // size is the capacity on the way in and the byte count on the way out, so it is set afresh.
  out.size = sizeof result_;
  // The fault fires for one call, so the same forward must now succeed and yield 4 floats, 16
  // bytes.
  EXPECT_EQ(network_forward(2, &frame_mem.buf, &out), 0);
  EXPECT_EQ(out.size, 16u);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ForwardFault,
    testing::Values(StepFault{"hd_common_mem_flush_cache", 1,
                              {"hd_common_mem_flush_cache fail, ret is -1",
                               "proc_id(0) input image open fail !! ret is -1\n"}},
                    StepFault{"vendor_ai_net_set", 1, {"proc_id(0) push input fail !!ret is -1\n"}},
                    StepFault{"vendor_ai_net_proc", 1, {"proc_id(0) do net proc fail !! ret is -1\n"}}),
    [](const testing::TestParamInfo<StepFault> &info) { return std::string(info.param.function); });

TEST_F(Forward, StagingAllocationFailureEmptiesTheStagingBuffer) {
  raw_net(2, 16, 8, {4});
  auto host = frame(16, 8);
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  zva_buffer out{result_, 0, 0, sizeof result_, 0};
  accel_sim_fail_call("hd_common_mem_alloc", 1, -30);
  test::StdoutCapture capture;
  EXPECT_EQ(network_forward(2, &in, &out), -1);
  const std::string text = capture.text();
  // Looked for in the raw text, since this line ends in a carriage return and is not among the
  // parsed messages below.
  EXPECT_NE(text.find("alloc ai_in_buf fail\r\n"), std::string::npos);
  EXPECT_EQ(test::zva_messages_at(text, 3),
            (std::vector<std::string>{"alloc input buffer failed.", "get network 2 input buffer failed."}));
  EXPECT_EQ(input_buffer.va, nullptr);
  // Pointer and size are cleared together; a stale size could make the next forward take the
  // missing buffer as large enough.
  EXPECT_EQ(input_buffer.size, 0u);
}

// ---- The synthetic detector through each YOLO decoder ----

constexpr int kW = 128, kH = 128;

// A frame with two bright rectangles: [16, 48) x [24, 64) and [80, 120) x [72, 96).
std::vector<uint8_t> bright_frame() {
  // Everything outside the rectangles, chroma included, is 20, well below the detector's threshold
  // of 200; the rectangles are 230.
  std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2, 20);
  for (int y = 24; y < 64; ++y) memset(&f[size_t(y) * kW + 16], 230, 32);
  for (int y = 72; y < 96; ++y) memset(&f[size_t(y) * kW + 80], 230, 40);
  return f;
}

// A detector layer of the simulator, luma threshold 200.
test::SimLayer detector_layer(uint32_t path_id, uint32_t w, uint32_t h, uint32_t channel, uint32_t fmt, uint32_t fill,
                              int stride) {
  test::SimLayer layer;
  layer.path_id = path_id;
  layer.width = w;
  layer.height = h;
  layer.channel = channel;
  layer.fmt = fmt;
  layer.fill = fill;
  layer.params[0] = 200;
  layer.params[1] = stride;
  return layer;
}

void expect_rectangles(const det_result *e, int n, float tolerance) {
  // Ends the function unless there are exactly two entries, since the failure text below reads
  // e[0] and e[1].
  ASSERT_EQ(n, 2);
  const float want[2][4] = {{80 / 128.f, 72 / 128.f, 120 / 128.f, 96 / 128.f}, {16 / 128.f, 24 / 128.f, 48 / 128.f, 64 / 128.f}};
  // Detections may come in either order. One flag per rectangle makes a rectangle found twice
  // fail, because the other flag stays false.
  bool matched[2] = {false, false};
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < 2; ++r) {
      if (std::abs(e[i].x1 - want[r][0]) <= tolerance && std::abs(e[i].y1 - want[r][1]) <= tolerance &&
          std::abs(e[i].x2 - want[r][2]) <= tolerance && std::abs(e[i].y2 - want[r][3]) <= tolerance)
        matched[r] = true;
    }
    EXPECT_GT(e[i].score, 0.9f);
  }
  EXPECT_TRUE(matched[0] && matched[1]) << e[0].x1 * 128 << " " << e[0].y1 * 128 << " " << e[0].x2 * 128 << " "
                                        << e[0].y2 * 128 << " / " << e[1].x1 * 128 << " " << e[1].y1 * 128;
}

// Loads network 2 with detector layers and runs it on the bright frame, from
// host memory or from accelerator memory.
class Detector : public Forward {
 protected:
  std::vector<det_result> detect(const std::string &desc, std::vector<test::SimLayer> layers, uint32_t classes,
                                 bool accel_input) {
    test::SimModel m;
    m.input_width = kW;
    m.input_height = kH;
    m.class_num = classes;
    m.layers = std::move(layers);
    root_.write_desc(2, desc);
    root_.write_model(2, m);
    EXPECT_EQ(network_load(2), 0);
    auto host = bright_frame();
    AccelBuffer frame_mem(uint32_t(host.size()));
    memcpy(frame_mem.buf.va, host.data(), host.size());
    zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
    det_result entries[DET_RESULT_MAX];
    zva_buffer out{entries, 0, 0, DET_RESULT_BYTES, 0};
    EXPECT_EQ(network_forward(2, accel_input ? &frame_mem.buf : &in, &out), 0);
    // out.size now holds the bytes written, so the division gives the number of detections.
    return std::vector<det_result>(entries, entries + out.size / sizeof(det_result));
  }
};

// Three grids of 16, 8 and 4 cells a side with strides 8, 16 and 32 cover the same 128 pixels. The
// two rectangles must come out once each, although more than one layer may see them.
TEST_F(Detector, ThroughYolov5) {
  std::vector<test::SimLayer> layers;
  for (int l = 0; l < 3; ++l) {
    // int16 with 11 fraction bits; the anchor table row of the layer.
    test::SimLayer layer = detector_layer(uint32_t(l + 1), uint32_t(kW >> (3 + l)), uint32_t(kH >> (3 + l)), 3 * 6,
                                          0x0110000B, ACCEL_SIM_FILL_DETECT_YOLOV5, 8 << l);
    layer.params[2] = l;
    layers.push_back(layer);
  }
  const auto e = detect(test::desc_json(kW, kH, "YOLOV5", test::yolo_member("yolov5", 3, 1, "0.45", "0.5")), layers,
                        1, false);
  expect_rectangles(e.data(), int(e.size()), 1.0f / 128);
}

// Six channels are four box values and two classes, with no anchors. The frame comes from
// accelerator memory here, and from host memory in the other two decoder tests.
TEST_F(Detector, ThroughYolov6) {
  const auto e = detect(test::desc_json(kW, kH, "YOLOV6", test::yolo_member("yolov6", 1, 2, "0.45", "0.5")),
                        {detector_layer(1, kW / 8, kH / 8, 6, 0x01100008, ACCEL_SIM_FILL_DETECT_YOLOV6, 8)}, 2, true);
  expect_rectangles(e.data(), int(e.size()), 0.5f / 128);
  EXPECT_EQ(e.at(0).clstype, 0.0f);
}

TEST_F(Detector, ThroughYolov3) {
  // 21 channels are 3 anchors times 7 values: four box terms, objectness and two classes. At
  // stride 32 the grid is 4 x 4.
  test::SimLayer layer = detector_layer(9, kW / 32, kH / 32, 3 * 7, 0x01100009, ACCEL_SIM_FILL_DETECT_YOLOV3, 32);
  layer.params[3] = 81;  // the layer's first anchor: mask[0] = 3, biases 6 and 7
  layer.params[4] = 82;
  const std::string v3 =
      "\"yolov3\": {\"class_num\": 2, \"mask_group_num\": 3, \"bottom_num\": 1, \"nms_threshold\": 0.45, "
      "\"confindence_threshold\": 0.5, \"outlayer_path_list\": [9], "
      "\"biases\": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 0, 0, 0, 0, 0, 0], "
      "\"mask\": [3, 4, 5, 6, 7, 8, 0, 1, 2], \"anchors_scale\": [32, 16, 8]}";
  const auto e = detect(test::desc_json(kW, kH, "YOLOV3", v3), {layer}, 2, false);
  expect_rectangles(e.data(), int(e.size()), 1.5f / 128);
  EXPECT_EQ(e.at(0).clstype, 1.0f);
  EXPECT_EQ(static_cast<YOLOV3_DESC_PARAM *>(network_get_desc(2)->spec_desc)->desc->anchor_num, 9);

  // The decode's buffers stay with the network: the next forward reuses
  // them and decodes the same; the unload frees them.
  const hw_network *net = hw_network_entry(2);
  // Addresses noted after the first forward, to be compared after the second: equal pointers show
  // that the buffers were reused.
  const ai_buf *layers = net->layer_buffer;
  float *const *floats = net->conf_loc_layer_float;
  ASSERT_NE(layers, nullptr);
  ASSERT_NE(floats, nullptr);
  const float *layer0 = floats[0];
  auto host = bright_frame();
  zva_buffer in{host.data(), 0, 0, uint32_t(host.size()), 0};
  det_result again[DET_RESULT_MAX];
  zva_buffer out{again, 0, 0, DET_RESULT_BYTES, 0};
  ASSERT_EQ(network_forward(2, &in, &out), 0);
  ASSERT_EQ(out.size, e.size() * sizeof(det_result));
  // Compared byte for byte, so leftovers of the first decode in the reused buffers would show.
  EXPECT_EQ(memcmp(again, e.data(), out.size), 0);
  EXPECT_EQ(net->layer_buffer, layers);
  EXPECT_EQ(net->conf_loc_layer_float, floats);
  EXPECT_EQ(net->conf_loc_layer_float[0], layer0);
  ASSERT_EQ(network_unload(2), 0);
  // net points into the network table and stays readable after the unload.
  EXPECT_EQ(net->layer_buffer, nullptr);
  EXPECT_EQ(net->conf_loc_layer_float, nullptr);
  EXPECT_EQ(hw_network_kept_of(net)->mem.swap_data, nullptr);
}

}  // namespace

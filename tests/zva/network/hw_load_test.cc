// Loading and unloading networks on the simulated accelerator: the SDK call
// sequence, slots, failures at every SDK call, and what a failure gives back.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {

using Calls = std::vector<std::string>;

// The log reaches back to the last clear, so a test clears it just before the step it measures.
Calls recorded_calls() {
  Calls calls;
  for (size_t i = 0; i < accel_sim_call_count(); ++i) calls.push_back(accel_sim_call(i));
  return calls;
}

// Three int16 layers of a 640 x 384 YOLOv5 network, by path id.
test::SimModel yolo_model(int layers = 3) {
  test::SimModel m;
  m.input_width = 640;
  m.input_height = 384;
  m.class_num = 2;
  m.layers.clear();
  for (int i = 0; i < layers; ++i) {
    test::SimLayer l;
    // Gives 0x10011, 0x10022 and 0x10033. Bits above the low 16 matter: the output query shows
    // only the low part (0xa0000011 for 0x10011), while the entry must keep the full id.
    l.path_id = 0x10000u + 0x11u * (i + 1);
    l.width = 80u >> i;
    l.height = 48u >> i;
    l.channel = 21;
    l.fmt = 0x01100008;
    m.layers.push_back(l);
  }
  return m;
}

// Must reach the same sum as write_model: each layer is rounded up to 64 bytes before adding, not
// the total. For the last YOLOv5 layer at batch 1, 20 x 12 x 21 int16 values take 10080 bytes,
// which become 10112.
uint32_t work_bytes(const test::SimModel &m) {
  uint32_t n = m.extra_workbuf;
  for (const auto &l : m.layers) n += (l.width * l.height * l.channel * l.batch * accel_sim_element_size(l.fmt) + 63) / 64 * 64;
  return n;
}

// root_ is a member, so the model directory exists before SetUp starts the layer and goes away
// only after TearDown has ended it. Tests that stop the layer themselves start it again before
// they return.
class HwLoad : public test::NetworkLayerTest<> {
 protected:
  void SetUp() override {
    NetworkLayerTest::SetUp();
    accel_sim_clear_calls();
  }
  void TearDown() override {
    NetworkLayerTest::TearDown();
    EXPECT_EQ(test::sim_stats().inited, 0);
  }

  // bottom_num goes into the descriptor and model_layers into the model image, so a test can make
  // the two disagree. Both writes replace what an earlier call left under the same id.
  void add_yolov5(uint32_t id, int bottom_num = 3, int model_layers = 3) {
    root_.write_desc(id, test::desc_json(640, 384, "YOLOV5", test::yolo_member("yolov5", bottom_num, 2)));
    root_.write_model(id, yolo_model(model_layers));
  }
  void add_raw(uint32_t id, int layers = 2) {
    test::SimModel m;
    m.layers.assign(layers, test::SimLayer{});
    for (int i = 0; i < layers; ++i) m.layers[i].path_id = 100 + i;
    root_.write_desc(id, test::desc_json(320, 240, "MOVENET"));
    root_.write_model(id, m);
  }
  long model_size(uint32_t id) {
    struct stat st {};
    return stat(root_.model_path(id).c_str(), &st) == 0 ? st.st_size : -1;
  }
  // Errors and warnings of one operation.
  template <typename F>
  std::vector<std::string> errors_of(F &&f) {
    test::StdoutCapture out;
    f();
    return test::zva_messages_at(out.text(), 2);
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
};

TEST(HwLayer, StartAndEndCallSequence) {
  accel_sim_reset();
  ASSERT_EQ(hw_network_ctx_init(), 0);
  ASSERT_EQ(hw_network_ctx_init(), 0);  // already initialised: no SDK call
  EXPECT_EQ(recorded_calls(), (Calls{"vendor_ai_cpu1_get_engine()", "vendor_ai_cfg_set(0)", "vendor_ai_cfg_set(1)",
                                     "vendor_ai_init()"}));
  accel_sim_clear_calls();
  ASSERT_EQ(hw_network_ctx_deinit(), 0);
  EXPECT_EQ(recorded_calls(), Calls{"vendor_ai_uninit()"});
  EXPECT_EQ(hw_network_ctx_deinit(), 0);
  EXPECT_EQ(accel_sim_call_count(), 1u);
}

TEST(HwLayer, InitFailureReleasesTheApi) {
  test::DebugLogOn log(1);
  accel_sim_reset();
  // The first vendor_ai_init call returns -7. The layer still calls vendor_ai_uninit, whose own
  // failure is logged but does not change the returned -1, and a load is refused afterwards.
  accel_sim_fail_call("vendor_ai_init", 1, -7);
  test::StdoutCapture out;
  EXPECT_EQ(hw_network_ctx_init(), -1);
  EXPECT_EQ(test::zva_messages(out.text()), (std::vector<std::string>{"vendor_ai_init fail=-7", "vendor_ai_uninit fail=-38"}));
  EXPECT_EQ(hw_network_load(2), -1);
}

TEST_F(HwLoad, Yolov5CallSequence) {
  add_yolov5(2);
  const auto m = yolo_model();
  ASSERT_EQ(network_load(2), 0);
  const std::string s = std::to_string(model_size(2));
  // The model file goes into a mapped block, and the slot gets its model, buffer and job options
  // before it is opened. The work buffer size is asked for after the open (0x29), then the buffer
  // is allocated and set before the start. After that come two probes of layer 0, the network info
  // (0x14), the path ids (0x16) and one output query per id.
  const Calls load = {
      "hd_common_mem_get_block(113, " + s + ", 0)", "hd_common_mem_blk2pa(blk)", "hd_common_mem_mmap(0, pa, " + s + ")",
      "vendor_ai_net_set(0, 0x1)", "vendor_ai_net_set(0, 5, {3, 0})", "vendor_ai_net_set(0, 4, {1, 0, 255})",
      "vendor_ai_net_open(0)", "vendor_ai_net_get(0, 0x29)",
      "hd_common_mem_alloc(ai_io_buf, " + std::to_string(work_bytes(m)) + ", 0)", "vendor_ai_net_set(0, 0x29)",
      "vendor_ai_net_start(0)", "vendor_ai_net_get(0, 0x90000000)", "vendor_ai_net_get(0, 0xa0000000)",
      "vendor_ai_net_get(0, 0x14)", "vendor_ai_net_get(0, 0x16)", "vendor_ai_net_get(0, 0xa0000011)",
      "vendor_ai_net_get(0, 0xa0000022)", "vendor_ai_net_get(0, 0xa0000033)"};
  EXPECT_EQ(recorded_calls(), load);

  const hw_network *net = hw_network_entry(2);
  EXPECT_EQ(net->outlayer_num, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(net->outlayer_path_list[i], m.layers[i].path_id);
    EXPECT_EQ(net->layer_buffer[i].sign, 0x46554241u);
    EXPECT_EQ(net->layer_buffer[i].width, m.layers[i].width);
    EXPECT_EQ(net->layer_buffer[i].height, m.layers[i].height);
    EXPECT_EQ(net->layer_buffer[i].channel, 21u);
    EXPECT_EQ(net->layer_buffer[i].fmt, 0x01100008u);
    EXPECT_NE(net->conf_loc_layer_float[i], nullptr);
  }
  EXPECT_NE(net->net_spec, nullptr);
  const auto *param = static_cast<YOLO_DESC_PARAM *>(network_get_desc(2)->spec_desc);
  // The descriptor written by yolo_member lists no path ids; the load puts the ids read from the
  // accelerator into the parsed parameters.
  EXPECT_EQ(param->outlayer_path_list[2], m.layers[2].path_id);
  EXPECT_EQ(net->binsize, model_size(2));
  EXPECT_EQ(net->job_opt[0], 1);
  EXPECT_EQ(net->job_opt[1], 0);
  EXPECT_EQ(net->buf_opt, 3);

  accel_sim_clear_calls();
  ASSERT_EQ(network_unload(2), 0);
  // Exact reverse of the load: the start, work buffer, open, mapping and block are undone in turn,
  // so the model memory is unmapped only once the slot is closed.
  EXPECT_EQ(recorded_calls(), (Calls{"vendor_ai_net_stop(0)", "hd_common_mem_free(pa, va)", "vendor_ai_net_close(0)",
                                     "hd_common_mem_munmap(va, " + s + ")", "hd_common_mem_release_block(blk)"}));
  EXPECT_EQ(net->layer_buffer, nullptr);
  EXPECT_EQ(net->conf_loc_layer_float, nullptr);
  EXPECT_EQ(net->net_spec, nullptr);
  EXPECT_EQ(net->outlayer_num, 3) << "kept after unload";
}

// A YOLOV3 descriptor brings its own path ids (see yolov3_member), and the load ends after the two
// layer 0 probes: no info, path id or per-output query, and no layer_buffer.
TEST_F(HwLoad, Yolov3StopsAfterTheProbes) {
  root_.write_desc(3, test::desc_json(416, 416, "YOLOV3", test::yolov3_member(2)));
  root_.write_model(3, test::SimModel{});
  ASSERT_EQ(network_load(3), 0);
  const Calls calls = recorded_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
            (Calls{"vendor_ai_net_start(0)", "vendor_ai_net_get(0, 0x90000000)", "vendor_ai_net_get(0, 0xa0000000)"}));
  EXPECT_EQ(hw_network_entry(3)->layer_buffer, nullptr);
}

TEST_F(HwLoad, RawNetworkListsItsOutputs) {
  add_raw(7, 2);
  ASSERT_EQ(network_load(7), 0);
  const Calls calls = recorded_calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(Calls(calls.end() - 4, calls.end()), (Calls{"vendor_ai_net_get(0, 0x14)", "vendor_ai_net_get(0, 0x16)",
                                                        "vendor_ai_net_get(0, 0xa0000064)",
                                                        "vendor_ai_net_get(0, 0xa0000065)"}));
  const hw_network *net = hw_network_entry(7);
  EXPECT_EQ(net->outlayer_num, 2);
  EXPECT_EQ(net->layer_buffer[1].size, 16u);
  EXPECT_EQ(net->conf_loc_layer_float, nullptr);
}

TEST_F(HwLoad, InputIsDescribedFromTheDescriptor) {
  add_yolov5(2);
  ASSERT_EQ(network_load(2), 0);
  const hw_network *net = hw_network_entry(2);
  // 640 x 384 x 3 / 2 = 368640, with the width also used as the line offset. pa is 0 after a load:
  // the input is described, but no image is attached yet.
  EXPECT_EQ(net->input_size, 368640u);
  EXPECT_EQ(net->in_buf.sign, 0x46554241u);
  EXPECT_EQ(net->in_buf.fmt, 0x520C0420u);
  EXPECT_EQ(net->in_buf.size, 368640u);
  EXPECT_EQ(net->in_buf.width, 640u);
  EXPECT_EQ(net->in_buf.height, 384u);
  EXPECT_EQ(net->in_buf.channel, 2u);
  EXPECT_EQ(net->in_buf.line_ofs, 640u);
  EXPECT_EQ(net->in_buf.pa, 0u);
  img_desc desc{};
  ASSERT_EQ(network_get_input_desc(2, &desc), 0);
  EXPECT_EQ(desc.stride, 640u);
  EXPECT_EQ(desc.width, 640u);
  EXPECT_EQ(desc.height, 384u);
}

// The input size W x H x 3/2 and the room the image takes in the staging
// buffer (E(W) x E(H) x 3/2) must both fit the 32-bit size fields; a
// geometry beyond them is refused before the accelerator sees it.
TEST_F(HwLoad, InputSizesBeyond32BitsAreRefused) {
  struct Case {
    int width, height;
    uint32_t input_size;  // 0: refused
  };
  // The limit is 4294967295. For 65535x43690 the rounded image takes 65536 x 43690 x 3 / 2 =
  // 4294901760 and fits. For 65535x43691 the input size is 4294934527, but the image takes 65536 x
  // 43692 x 3 / 2 = 4295098368 and does not.
  const Case cases[] = {
      {65535, 21846, 2147516415u},  // W x H x 3 alone wraps 32 bits
      {65535, 43690, 4294836225u},  // the largest image of width 65535 that fits
      {65534, 43690, 4294770690u},
      {65535, 43691, 0},            // input_size fits, its image does not
      {65535, 65535, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    root_.write_desc(2, test::desc_json(c.width, c.height, "SSD"));
    root_.write_model(2, test::SimModel{});
    if (c.input_size == 0) {
      const uint64_t room = uint64_t(c.width + (c.width & 1)) * (c.height + (c.height & 1)) * 3 / 2;
      EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(2), -1); }),
                std::vector<std::string>{"network 2 input " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                         " needs " + std::to_string(room) + " bytes, more than a 32-bit size holds."});
      const accel_sim_stats s = test::sim_stats();
      EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
      EXPECT_EQ(hw_network_proc_id_mask(), 0u);
    } else {
      ASSERT_EQ(network_load(2), 0);
      EXPECT_EQ(hw_network_entry(2)->input_size, c.input_size);
      EXPECT_EQ(hw_network_entry(2)->in_buf.size, c.input_size);
      ASSERT_EQ(network_unload(2), 0);
    }
    // A held descriptor is kept by later loads, so without this the next round would still use the
    // old geometry. The init that follows brings the layer back for the next round and for
    // TearDown.
    network_ctx_deinit();  // the descriptor is read again
    ASSERT_EQ(network_ctx_init(), 0);
  }
}

TEST_F(HwLoad, AlreadyLoadedMakesNoSdkCall) {
  add_raw(2);
  ASSERT_EQ(hw_network_load(2), 0);
  accel_sim_clear_calls();
  test::StdoutCapture out;
  EXPECT_EQ(hw_network_load(2), 0);
  EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"network 2 is already loaded."});
  EXPECT_EQ(accel_sim_call_count(), 0u);
}

TEST_F(HwLoad, UnloadEdgeCases) {
  accel_sim_clear_calls();
  // Unloading a valid id that was never loaded is a silent success, while an id out of range
  // fails. The load status of a bad id reads 0, the same as for a network that is not loaded.
  EXPECT_EQ(errors_of([] { EXPECT_EQ(hw_network_unload(3), 0); }), std::vector<std::string>{});
  EXPECT_EQ(accel_sim_call_count(), 0u);
  test::StdoutCapture out;
  EXPECT_EQ(hw_network_unload(34), -1);
  EXPECT_EQ(hw_network_get_load_status(34), 0);
  EXPECT_EQ(test::zva_messages(out.text()), (std::vector<std::string>{"invalid net id 34", "invalid net id."}));
}

TEST_F(HwLoad, EmptyModelFileTakesNoSlot) {
  root_.write_desc(2, test::desc_json(8, 8, "SSD"));
  root_.write_file(root_.model_path(2), "");
  EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(2), -1); }), std::vector<std::string>{"load model failed.\n"});
  EXPECT_EQ(hw_network_proc_id_mask(), 0u);
}

TEST_F(HwLoad, NotAModelImageIsGivenBack) {
  root_.write_desc(2, test::desc_json(8, 8, "SSD"));
  // Non-empty content gets past the point where an empty file stops and fails at the open instead,
  // so the memory taken for it has to be released again.
  root_.write_file(root_.model_path(2), std::string(100, 'x'));
  EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(2), -1); }), std::vector<std::string>{"open model failed.\n"});
  const accel_sim_stats s = test::sim_stats();
  EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
}

TEST_F(HwLoad, SlotsAreReused) {
  add_raw(2);
  add_raw(3);
  add_raw(7);
  ASSERT_EQ(network_load(2), 0);
  ASSERT_EQ(network_load(3), 0);
  EXPECT_EQ(hw_network_entry(2)->proc_id, 0u);
  EXPECT_EQ(hw_network_entry(3)->proc_id, 1u);
  ASSERT_EQ(network_unload(2), 0);
  // Unloading network 2 freed slot 0, and the search takes the lowest free slot, so network 7 gets
  // 0 and not 2. The mask is then back to 0x3.
  ASSERT_EQ(network_load(7), 0);
  EXPECT_EQ(hw_network_entry(7)->proc_id, 0u);
  EXPECT_EQ(hw_network_proc_id_mask(), 0x3u);
  EXPECT_EQ(test::sim_stats().started_slots, 0x3u);
}

TEST_F(HwLoad, FullSlotsRefuseTheNextNetwork) {
  add_raw(21);
  hw_network_set_proc_id_mask(0xFFFFFFFFu);
  EXPECT_EQ(errors_of([] { EXPECT_EQ(hw_network_load(21), -1); }),
            std::vector<std::string>{"load netwoid 21 exceed max number of network (32)."});
  EXPECT_EQ(accel_sim_call_count(), 0u);
  hw_network_set_proc_id_mask(0x7FFFFFFFu);
  ASSERT_EQ(hw_network_load(21), 0);
  EXPECT_EQ(hw_network_entry(21)->proc_id, 31u);
  // Drops the 31 made-up bits and keeps the one network 21 really holds, before the teardown
  // unloads it.
  hw_network_set_proc_id_mask(0x80000000u);
}

TEST(ProcIds, LowestFreeSlot) {
  // The result is the index of the lowest clear bit: 0xB is binary 1011, so slot 2. A full mask
  // gives 32, one past the last slot, meaning that none is free.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {1, 1}, {0xB, 2}, {0x7FFFFFFF, 31}, {0xFFFFFFFF, 32}, {0xFFFF0000, 0}, {0xFFFEFFFF, 16}};
  for (const auto &[mask, slot] : cases) EXPECT_EQ(get_valid_proc_id(mask), slot) << std::hex << mask;
}

TEST_F(HwLoad, MoreOutputsThanPathIdsIsRefused) {
  add_raw(2, 77);
  EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(2), -1); }),
            std::vector<std::string>{"proc_id(0) has 77 output layers, more than the 76 path ids room."});
  const accel_sim_stats s = test::sim_stats();
  EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
  add_raw(2, 76);
  EXPECT_EQ(network_load(2), 0);
  EXPECT_EQ(hw_network_entry(2)->outlayer_num, 76);
}

TEST_F(HwLoad, MoreOutputsThanBottomNumIsRefused) {
  add_yolov5(2, 2, 3);
  EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(2), -1); }),
            std::vector<std::string>{"proc_id(0) has 3 output layers, more than the 2 path ids room."});
  // The opposite mismatch: two outputs fit into three places, yet the count must equal bottom_num.
  // The message names slot 0 again, so the first failure gave its slot back.
  add_yolov5(3, 3, 2);
  EXPECT_EQ(errors_of([] { EXPECT_EQ(network_load(3), -1); }),
            std::vector<std::string>{"proc_id(0) has 2 output layers, desc bottom_num 3."});
  const accel_sim_stats s = test::sim_stats();
  EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
  EXPECT_EQ(hw_network_proc_id_mask(), 0u);
}

// One armed SDK failure: the nth call to function, counted from 1, fails. What result means
// depends on the suite: LoadFault takes it as the expected return value, UnloadFault as bits for
// memory that stays allocated. errors lists the expected messages in order.
struct Fault {
  const char *function;
  unsigned nth;
  int result;
  std::vector<std::string> errors;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.function << " #" << f.nth; }

class LoadFault : public HwLoad, public testing::WithParamInterface<Fault> {};

TEST_P(LoadFault, ReportsAndGivesEverythingBack) {
  const Fault &f = GetParam();
  add_yolov5(2);
  // The descriptor is read before the fault is armed: only SDK calls count.
  test::StdoutCapture quiet;
  ASSERT_EQ(network_load(2), 0);
  ASSERT_EQ(network_unload(2), 0);
  quiet.text();
  // Counting starts here, so the calls made by the warm-up load above do not use up nth.
  accel_sim_fail_call(f.function, f.nth, -1);
  EXPECT_EQ(errors_of([&] { EXPECT_EQ(network_load(2), f.result); }), f.errors);
  // Rows with result 0 fail only a probe and the network stays loaded, so nothing is given back.
  if (f.result != 0) {
    const accel_sim_stats s = test::sim_stats();
    EXPECT_EQ(s.live_blocks, 0u);
    EXPECT_EQ(s.live_allocs, 0u);
    EXPECT_EQ(s.mapped, 0u);
    EXPECT_EQ(s.open_slots, 0u);
    EXPECT_EQ(hw_network_proc_id_mask(), 0u);
    EXPECT_EQ(network_get_load_status(2), 0);
    const hw_network *net = hw_network_entry(2);
    EXPECT_EQ(net->layer_buffer, nullptr);
    EXPECT_EQ(net->conf_loc_layer_float, nullptr);
    EXPECT_EQ(net->net_spec, nullptr);
  }
  // An nth of 0 disarms the fault. After a failed load this is a real second load, and slot 0
  // shows that the failed one freed its slot. After a failed probe the network is still loaded, so
  // the call just succeeds.
  accel_sim_fail_call(f.function, 0, 0);
  ASSERT_EQ(network_load(2), 0) << "the network loads again";
  EXPECT_EQ(hw_network_entry(2)->proc_id, 0u);
}

// Closes the error list for each failure up to setting the work buffer. From vendor_ai_net_start
// on, the rows expect only the failing step's own message.
const std::string kOpenFailed = "open model failed.\n";

// Rows follow the call order of Yolov5CallSequence. For example, vendor_ai_net_get 4 is the info
// query 0x14, 5 the path id list 0x16 and 7 the buffer of the second output.
INSTANTIATE_TEST_SUITE_P(
    EverySdkCall, LoadFault,
    testing::Values(
        Fault{"hd_common_mem_get_block", 1, -1, {"hd_common_mem_get_block fail", kOpenFailed}},
        Fault{"hd_common_mem_blk2pa", 1, -1, {"not get buffer, pa=00000000", kOpenFailed}},
        Fault{"hd_common_mem_mmap", 1, -1, {"mem unmap fail", kOpenFailed}},
        Fault{"vendor_ai_net_set", 1, -1, {kOpenFailed}},  // model
        Fault{"vendor_ai_net_set", 2, -1, {kOpenFailed}},  // buffer option
        Fault{"vendor_ai_net_set", 3, -1, {kOpenFailed}},  // job option
        Fault{"vendor_ai_net_open", 1, -1, {kOpenFailed}},
        Fault{"vendor_ai_net_get", 1, -1, {"proc_id(0) get VENDOR_AI_NET_PARAM_CFG_WORKBUF fail", kOpenFailed}},
        Fault{"hd_common_mem_alloc", 1, -1, {"proc_id(0) alloc ai_io_buf fail", kOpenFailed}},
        Fault{"vendor_ai_net_set", 4, -1, {"proc_id(0) set VENDOR_AI_NET_PARAM_CFG_WORKBUF fail", kOpenFailed}},
        Fault{"vendor_ai_net_start", 1, -1, {"vendor_ai_net_start failed. error: -1\n"}},
        Fault{"vendor_ai_net_get", 2, 0, {"proc_id(0) get layer0 inbuf fail !!"}},  // probe only
        Fault{"vendor_ai_net_get", 3, 0, {"proc_id(0) get layer0 outbuf fail !!"}},
        Fault{"vendor_ai_net_get", 4, -1, {"proc_id(0) get info fail !!"}},
        Fault{"vendor_ai_net_get", 5, -1, {"proc_id(0) get outlayer_path_list fail !!"}},
        Fault{"vendor_ai_net_get", 7, -1, {"proc_id(0) get AI_OUTBUF fail !!"}}),
    [](const testing::TestParamInfo<Fault> &info) {
      return std::string(info.param.function) + "_" + std::to_string(info.param.nth);
    });

class UnloadFault : public HwLoad, public testing::WithParamInterface<Fault> {};

// The unload completes whatever the SDK says; what the SDK kept is its own.
TEST_P(UnloadFault, CompletesAndReports) {
  const Fault &f = GetParam();
  add_raw(2);
  ASSERT_EQ(network_load(2), 0);
  accel_sim_fail_call(f.function, f.nth, -1);
  EXPECT_EQ(errors_of([&] { EXPECT_EQ(network_unload(2), 0); }), f.errors);
  EXPECT_EQ(network_get_load_status(2), 0);
  EXPECT_EQ(hw_network_proc_id_mask(), 0u);
  EXPECT_EQ(hw_network_entry(2)->layer_buffer, nullptr);
  const accel_sim_stats s = test::sim_stats();
  // For example, hd_common_mem_free has result 2, binary 10, so no block but one work buffer
  // remains; a failed munmap has result 1 and leaves only the block.
  EXPECT_EQ(s.live_blocks, uint32_t(f.result & 1)) << "model memory";
  EXPECT_EQ(s.live_allocs, uint32_t((f.result >> 1) & 1)) << "work buffer";
  accel_sim_reset();  // the SDK's own leftovers
  ASSERT_EQ(network_ctx_init(), 0);
}

// result: bit 0 the model block stays with the SDK, bit 1 the work buffer.
INSTANTIATE_TEST_SUITE_P(
    EverySdkCall, UnloadFault,
    testing::Values(Fault{"vendor_ai_net_stop", 1, 0, {"proc_id(0) nn stop fail !!", "proc_id(0) nn close fail !!"}},
                    Fault{"hd_common_mem_free", 1, 2, {"proc_id(0) free ai_io_buf fail, ret is -1"}},
                    Fault{"vendor_ai_net_close", 1, 0, {"proc_id(0) nn close fail !!"}},
                    Fault{"hd_common_mem_munmap", 1, 1, {"mem_uninit : (g_mem.va)hd_common_mem_munmap fail."}},
                    Fault{"hd_common_mem_release_block", 1, 1,
                          {"mem_uninit : (g_mem.pa)hd_common_mem_release_block fail."}}),
    [](const testing::TestParamInfo<Fault> &info) { return std::string(info.param.function); });

TEST_F(HwLoad, TeardownUnloadsEveryNetwork) {
  add_raw(2);
  add_yolov5(3);
  ASSERT_EQ(network_load(2), 0);
  ASSERT_EQ(network_load(3), 0);
  // Neither network was unloaded by hand, so the deinit must do it, and it also releases the
  // parsed descriptor parameters.
  ASSERT_EQ(network_ctx_deinit(), 0);
  const accel_sim_stats s = test::sim_stats();
  EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u);
  EXPECT_EQ(network_desc_entry(3)->spec_desc, nullptr);
  ASSERT_EQ(network_ctx_init(), 0);
  EXPECT_EQ(hw_network_entry(3)->loaded, 0);
}

}  // namespace

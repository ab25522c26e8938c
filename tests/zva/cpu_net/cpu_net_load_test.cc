// Loading CPU networks through the library: model images that name a real
// network, and each way such an image can be wrong. A refused network is
// said in one line on standard error, the load fails, nothing is left in
// accelerator memory and the slot takes the next network.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "make_network/cpu_network.h"
#include "zva/cpu_net/test_networks.h"
#include "zva/network/net_fixture.h"
#include "zva/network/network_internal.h"

namespace {

constexpr int kW = 128, kH = 96;

// A model image taken apart, to be changed and written back.
struct Image {
  accel_sim_model_header header{};
  std::vector<accel_sim_layer> layers;
  accel_sim_cpu_net net{};
  std::vector<unsigned char> model, weights;
  std::vector<std::string> names;
};

Image read_image(const std::string &path) {
  const std::vector<unsigned char> b = test::read_bytes(path);
  Image im;
  memcpy(&im.header, b.data(), sizeof im.header);
  im.layers.resize(im.header.layer_count);
  memcpy(im.layers.data(), b.data() + sizeof im.header, im.layers.size() * sizeof(accel_sim_layer));
  memcpy(&im.net, b.data() + im.header.cpu_net_offset, sizeof im.net);
  im.model.assign(b.begin() + im.net.model_offset, b.begin() + im.net.model_offset + im.net.model_size);
  im.weights.assign(b.begin() + im.net.weights_offset, b.begin() + im.net.weights_offset + im.net.weights_size);
  for (uint32_t at = 0; at < im.net.names_size;) {
    im.names.emplace_back(reinterpret_cast<const char *>(b.data() + im.net.names_offset + at));
    at += uint32_t(im.names.back().size()) + 1;
  }
  return im;
}

void write_image(const std::string &path, Image im) {
  im.net.model_size = uint32_t(im.model.size());
  im.net.weights_size = uint32_t(im.weights.size());
  im.header.layer_count = uint16_t(im.layers.size());
  std::vector<const char *> names;
  for (const std::string &n : im.names) names.push_back(n.c_str());
  ASSERT_EQ(accel_sim_write_cpu_net_model(path.c_str(), &im.header, im.layers.data(), &im.net, im.model.data(),
                                          im.weights.empty() ? nullptr : im.weights.data(), names.data(),
                                          uint32_t(names.size())),
            0);
}

class CpuNetLoad : public test::NetworkLayerTest<> {
 protected:
  // Writes network id 2 from a generated network through the tool's writer.
  void write_network(const tools::CpuNetwork &net) {
    std::string error;
    ASSERT_TRUE(tools::write_cpu_network(root_.model_path(2), net, &error)) << error;
  }
  tools::CpuNetwork yolov5(int w = kW, int h = kH) {
    tools::CpuNetwork net;
    net.type = tools::YoloType::kV5;
    net.onnx = nets_.make("yolov5", w, h);
    return net;
  }
  // Loads network 2 and returns what the simulator wrote on standard error.
  std::string load_fails() {
    testing::internal::CaptureStderr();
    EXPECT_EQ(network_load(2), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    const accel_sim_stats s = test::sim_stats();
    EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u) << "a refused network leaves nothing behind";
    return err;
  }
  // Loads network 2 into slot 0, then forgets it (descriptor included), so
  // that the next case reads its files afresh.
  void expect_loads() {
    ASSERT_EQ(network_load(2), 0);
    EXPECT_EQ(test::sim_stats().open_slots, 1u);
    network_ctx_deinit();
    ASSERT_EQ(network_ctx_init(), 0);
  }

  test::ModelRoot root_;
  test::TestNetworks nets_;
};

TEST_F(CpuNetLoad, EachTypeAndFormOfNetworkLoads) {
  const struct {
    const char *kind;
    tools::YoloType type;
    tools::OutputFormat format;
  } cases[] = {
      {"yolov5", tools::YoloType::kV5, tools::OutputFormat::kInt16},
      {"yolov5", tools::YoloType::kV5, tools::OutputFormat::kInt8},
      {"yolov6", tools::YoloType::kV6, tools::OutputFormat::kInt16},
      {"yolov3", tools::YoloType::kV3, tools::OutputFormat::kInt8},
      {"darknet", tools::YoloType::kV3, tools::OutputFormat::kInt16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    tools::CpuNetwork net;
    net.type = c.type;
    net.format = c.format;
    const std::string made = nets_.make(c.kind, kW, kH);
    if (std::string(c.kind) == "darknet") {
      net.cfg = made + ".cfg";
      net.weights = made + ".weights";
    } else {
      net.onnx = made;
    }
    write_network(net);
    expect_loads();
  }
}

// An ONNX export that takes its input 1 x H x W x 3: the tool reads its
// input size in that order and says so in the record, and the simulator
// takes it; read as planar, the same file fixes no input size that fits.
TEST_F(CpuNetLoad, InterleavedInputIsTakenWhenDeclared) {
  tools::CpuNetwork net = yolov5();
  net.onnx = nets_.make("yolov5-nhwc", kW, kH);
  std::string error;
  EXPECT_FALSE(tools::write_cpu_network(root_.model_path(2), net, &error));
  EXPECT_EQ(error, "the input size 3x128 must be a multiple of 32 in both directions");
  net.interleaved = true;
  write_network(net);
  const Image im = read_image(root_.model_path(2));
  EXPECT_EQ(im.net.layout, uint32_t{ACCEL_SIM_NET_INTERLEAVED});
  EXPECT_EQ(im.header.input_width, uint32_t{kW});
  EXPECT_EQ(im.header.input_height, uint32_t{kH});
  expect_loads();
}

// Each bad image: what is changed, and the words of the refusal.
struct BadCase {
  const char *name;
  std::function<void(Image &, test::TestNetworks &)> change;
  const char *says;
};

const BadCase kBadCases[] = {
    {"truncated ONNX", [](Image &im, test::TestNetworks &) { im.model.resize(im.model.size() / 2); },
     "the ONNX file is damaged"},
    {"corrupt ONNX",
     [](Image &im, test::TestNetworks &) {
       for (size_t i = 4; i < 40; ++i) im.model[i] = 0xFF;  // a number that never ends
     },
     "the ONNX file is damaged"},
    {"not ONNX at all", [](Image &im, test::TestNetworks &) { im.model.assign(300, 'x'); }, "the ONNX file is damaged"},
    {"input size of the file differs",
     [](Image &im, test::TestNetworks &n) { im.model = test::read_bytes(n.make("yolov5", 96, 64)); },
     "the network's input is 96 x 64 with 3 channels, the image declares 128 x 96 with 3"},
    {"an output too few",
     [](Image &im, test::TestNetworks &n) {
       im.model = test::read_bytes(n.make("two-heads", kW, kH));
       im.names.pop_back();
     },
     "takes output 2, the network has 2"},
    {"an output too many",
     [](Image &im, test::TestNetworks &) { im.layers.pop_back(); },
     "the network has 3 outputs, the image declares 2 layers for them"},
    {"a layer of another grid",
     [](Image &im, test::TestNetworks &) {
       im.layers[0].width = 8;
       im.layers[0].height = 24;
     },
     "output 0 (out0) is 1 x 3 x 12 x 16 x 8"},
    {"an output that does not exist",
     [](Image &im, test::TestNetworks &) { im.names[1] = "no_such_output"; }, "no output named \"no_such_output\""},
    {"an odd input size", [](Image &im, test::TestNetworks &) { im.header.input_height = 95; },
     "a CPU network's input must be of even width and height, not 128 x 95"},
    {"an operator nobody implements",
     [](Image &im, test::TestNetworks &n) { im.model = test::read_bytes(n.make("unsupported", kW, kH)); },
     "NoSuchOperator"},
};

TEST_F(CpuNetLoad, BadNetworksAreRefusedAndTheSlotTakesTheNext) {
  write_network(yolov5());
  const std::string path = root_.model_path(2);
  const std::vector<unsigned char> good = test::read_bytes(path);
  for (const BadCase &c : kBadCases) {
    SCOPED_TRACE(c.name);
    Image im = read_image(path);
    c.change(im, nets_);
    write_image(path, im);
    const std::string err = load_fails();
    EXPECT_NE(err.find("accel_sim: vendor_ai_net_open: proc_id 0: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    root_.write_file(path, std::string(good.begin(), good.end()));
    expect_loads();
  }
}

// Debian's darknet package ships the standard cfgs: the tiny YOLOv3 one, two
// heads with its own masks and 80 classes, with weights of exactly its size.
TEST_F(CpuNetLoad, StandardTinyYolov3CfgLoadsWithItsOwnMasks) {
  tools::CpuNetwork net;
  net.type = tools::YoloType::kV3;
  const std::string base = nets_.make(std::string("darknet-std:") + STANDARD_CFG_DIR + "/yolov3-tiny.cfg", 416, 416);
  net.cfg = base + ".cfg";
  net.weights = base + ".weights";
  write_network(net);
  const std::vector<unsigned char> dsc = test::read_bytes(root_.desc_path(2));
  const std::string desc(dsc.begin(), dsc.end());
  EXPECT_NE(desc.find("\"class_num\": 80"), std::string::npos) << desc;
  EXPECT_NE(desc.find("\"mask\": [3, 4, 5, 0, 1, 2, 0, 0, 0]"), std::string::npos) << desc;
  EXPECT_NE(desc.find("\"anchors_scale\": [32, 16, 0]"), std::string::npos) << desc;
  EXPECT_NE(desc.find("\"biases\": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 0, 0, 0, 0, 0, 0]"),
            std::string::npos)
      << desc;
  expect_loads();
  Image im = read_image(root_.model_path(2));
  EXPECT_EQ(im.names, (std::vector<std::string>{"conv_15", "conv_22"})) << "the convolutions before the [yolo] layers";
}

TEST_F(CpuNetLoad, DarknetWithShortWeightsIsRefused) {
  tools::CpuNetwork net;
  net.type = tools::YoloType::kV3;
  const std::string base = nets_.make("darknet", kW, kH);
  net.cfg = base + ".cfg";
  net.weights = base + ".weights";
  write_network(net);
  Image im = read_image(root_.model_path(2));
  im.weights.resize(im.weights.size() - 40);
  write_image(root_.model_path(2), im);
  const std::string err = load_fails();
  EXPECT_NE(err.find("the network cannot be read"), std::string::npos) << err;
}

}  // namespace

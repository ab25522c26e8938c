// Fixtures of the network tests: a private model root with descriptor and
// model files, model images for the simulator, and leveled log messages.
#ifndef TESTS_ZVA_NETWORK_NET_FIXTURE_H
#define TESTS_ZVA_NETWORK_NET_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "zva/zva.h"

namespace test {

// One output layer of a simulated model.
struct SimLayer {
  uint32_t path_id = 1;
  uint32_t width = 4, height = 4, channel = 1, batch = 1;
  uint32_t fmt = 0x01080000;  // int8, position 0
  uint32_t fill = ACCEL_SIM_FILL_CONST;
  int32_t value = 0;
  std::vector<uint8_t> canned;  // FILL_CANNED: the layer's bytes
  int32_t params[6] = {0, 0, 0, 0, 0, 0};
};

struct SimModel {
  uint32_t input_width = 0, input_height = 0;  // 0: any input
  uint32_t class_num = 0;
  uint32_t extra_workbuf = 0;  // bytes beyond what the layers need
  std::vector<SimLayer> layers = {SimLayer{}};
};

// A private directory standing for the device's root: the library's model
// paths point into it while the object lives.
class ModelRoot {
 public:
  ModelRoot();
  ~ModelRoot();
  ModelRoot(const ModelRoot &) = delete;
  ModelRoot &operator=(const ModelRoot &) = delete;

  std::string model_path(uint32_t net_id) const;
  std::string desc_path(uint32_t net_id) const { return model_path(net_id) + ".dsc"; }
  void write_desc(uint32_t net_id, const std::string &json) const;
  void write_model(uint32_t net_id, const SimModel &model) const;
  void write_file(const std::string &path, const std::string &bytes) const;
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// A descriptor with the given input size, type and extra members (each a
// "key": value text, comma separated).
std::string desc_json(int width, int height, const std::string &type, const std::string &extra = "");
// A "yolov5"/"yolov6" member.
std::string yolo_member(const std::string &name, int bottom_num, int class_num, const char *nms = "0.45",
                        const char *conf = "0.25");
// A "yolov3" member with three layers of the given path ids.
std::string yolov3_member(int class_num, const std::string &path_ids = "[1, 2, 3]");

// Live memory and slots of the simulator.
accel_sim_stats sim_stats();

// A fresh simulator and the network layer up for each test; at the end the
// layer comes down and the simulator must hold no memory.
template <typename Base = testing::Test>
class NetworkLayerTest : public Base {
 protected:
  void SetUp() override {
    accel_sim_reset();
    ASSERT_EQ(network_ctx_init(), 0);
  }
  void TearDown() override {
    network_ctx_deinit();
    const accel_sim_stats s = sim_stats();
    EXPECT_EQ(s.live_blocks + s.live_allocs, 0u) << "accelerator memory left after teardown";
  }
};

}  // namespace test

#endif  // TESTS_ZVA_NETWORK_NET_FIXTURE_H

// Regression tests of faults the soak and fuzz runs found, one per fault.
#include <gtest/gtest.h>

#include "accel_sim.h"
#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace {

// The simulator's YOLOv3 detector divides box sizes by the layer's first
// anchor; a model image with an anchor of zero or below made it convert the
// logarithm's NaN to an integer. Such an image is now refused at open.
TEST(SoakRegression, DetectorWithoutAPositiveAnchorIsNoModel) {
  struct Case {
    int32_t anchor_w, anchor_h;
    bool loads;
  };
  constexpr Case kCases[] = {{10, 13, true}, {0, 13, false}, {10, 0, false}, {-16777186, 13, false}};
  for (const Case &c : kCases) {
    accel_sim_reset();
    test::ModelRoot root;
    root.write_desc(2, test::desc_json(64, 32, "YOLOV3", test::yolov3_member(1)));
    test::SimModel model;
    model.input_width = 64;
    model.input_height = 32;
    model.class_num = 1;
    model.layers.clear();
    for (uint32_t i = 0; i < 3; ++i) {
      test::SimLayer l;
      l.path_id = i + 1;
      l.width = 2u << i;
      l.height = 1u << i;
      l.channel = 18;
      l.fill = ACCEL_SIM_FILL_DETECT_YOLOV3;
      l.params[0] = 200;
      l.params[1] = 32 >> i;
      l.params[3] = c.anchor_w;
      l.params[4] = c.anchor_h;
      model.layers.push_back(l);
    }
    root.write_model(2, model);
    ASSERT_EQ(network_ctx_init(), 0);
    EXPECT_EQ(network_load(2) == 0, c.loads) << c.anchor_w << " x " << c.anchor_h;
    network_ctx_deinit();
    EXPECT_EQ(test::sim_stats().live_blocks + test::sim_stats().live_allocs, 0u);
  }
}

}  // namespace

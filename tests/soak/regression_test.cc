// Regression tests of faults the soak and fuzz runs found, one per fault.
#include <gtest/gtest.h>

#include "accel_sim.h"
#include "zva/network/net_fixture.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"
#include <string.h>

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

namespace {

bool same_boxes(const od_obj *a, const od_obj *b, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    if (memcmp(&a[i].box, &b[i].box, sizeof(bbox)) != 0 || a[i].score != b[i].score || a[i].class_id != b[i].class_id)
      return false;
  }
  return true;
}

// A failed platform call inside a detection either fails the task or leaves
// its result exact, and never changes what later tasks find. The YOLOv3
// post-processing ignored a failed description of an output layer and
// decoded the zeroed record as a layer of no cells: the task succeeded with
// boxes from the other layers alone.
TEST(SoakRegression, FailedCallInADetectionFailsItOrLeavesItExact) {
  struct Net {
    uint32_t id;
    int32_t type;
  };
  constexpr Net kNets[] = {{7, NET_TYPE_YOLOV3}, {2, NET_TYPE_YOLOV5}, {3, NET_TYPE_YOLOV6}};
  constexpr const char *kFunctions[] = {"hd_common_mem_get_block", "hd_common_mem_mmap", "hd_common_mem_alloc",
                                        "hd_common_mem_flush_cache", "vendor_ai_net_set", "vendor_ai_net_get",
                                        "vendor_ai_net_proc"};
  for (const Net &n : kNets) {
    for (const char *f : kFunctions) {
      for (unsigned nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(testing::Message() << "network " << n.id << ", " << f << " call " << nth);
        accel_sim_reset();
        test::ModelRoot root;
        test::OdNetwork net;
        net.net_id = n.id;
        net.type = n.type;
        net.width = 256;
        net.height = 128;
        net.three_layers = n.type != NET_TYPE_YOLOV6;
        net.class_map = {{test::detector_class(n.type), 3}};
        test::write_od_network(root, net);
        ASSERT_EQ(zva_ctx_init(0x3), 0);
        ASSERT_EQ(test::load_network(n.id), 0);
        const test::Frame frame(256, 128, {{40, 30, 61, 53}});
        od_obj ref[4], objs[4];
        od_task t = test::od_task_on(frame, ref, 4, n.id);
        ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
        ASSERT_GT(t.obj_num, 0);

        accel_sim_fail_call(f, nth, -1);
        od_task faulted = test::od_task_on(frame, objs, 4, n.id);
        const int r = zva_proc_task(TASK_TYPE_OD, &faulted);
        accel_sim_fail_call(f, 0, 0);
        if (r == 0) {
          EXPECT_EQ(faulted.obj_num, t.obj_num);
          EXPECT_TRUE(faulted.obj_num == t.obj_num && same_boxes(objs, ref, t.obj_num));
        } else {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(faulted.obj_num, 4);
        }
        od_task again = test::od_task_on(frame, objs, 4, n.id);
        ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &again), 0);
        EXPECT_TRUE(again.obj_num == t.obj_num && same_boxes(objs, ref, t.obj_num));
        zva_ctx_deinit();
      }
    }
  }
}

}  // namespace

namespace {

// Two overlapping boxes of sides near the smallest normal float: their
// overlap and their union both round to 0, and the overlap came back as NaN.
TEST(SoakRegression, OverlapOfTinyBoxesIsAFraction) {
  const bbox a{5.48537863e-39f, 5.48537863e-39f, 1.17545862e-38f, 1.17545862e-38f};
  const bbox b{8.61998241e-39f, 8.61998241e-39f, 1.64564918e-38f, 1.80237937e-38f};
  const float iou = get_iou(&a, &b);
  EXPECT_TRUE(iou >= 0.0f && iou <= 1.0f) << iou;
  EXPECT_EQ(get_iou(&a, &a), 0.0f) << "an area that rounds to 0 overlaps nothing";
  const bbox c{0.0f, 0.0f, 0.5f, 0.5f}, d{0.25f, 0.25f, 0.75f, 0.75f};
  EXPECT_FLOAT_EQ(get_iou(&c, &d), 1.0f / 7.0f);
  EXPECT_EQ(get_iou(&c, &c), 1.0f);
}

}  // namespace

// Detection tasks end to end through zva_proc_task on the simulated
// accelerator: frames with bright rectangles, the simulator's synthetic
// detector, and the objects that come back.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "hd_common_mem.h"
#include "support/log_capture.h"
#include "zva/engine/task_od_internal.h"
#include "zva/network/network_internal.h"
#include "zva/od/od_networks.h"
#include "zva/zva.h"

namespace {

using test::Frame;
using test::OdNetwork;
using test::Rect;
using Messages = std::vector<std::string>;

constexpr uint32_t kFrameW = 1920, kFrameH = 1080;

// Rectangles apart from each other, one touching the right and bottom edges.
const std::vector<Rect> kRects = {{192, 108, 576, 432}, {1152, 216, 1440, 540}, {1680, 810, 1920, 1080}};

class OdTask : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    ASSERT_EQ(zva_ctx_init(0), 0);
  }
  void TearDown() override { zva_ctx_deinit(); }

  // Writes and loads a network.
  void load(const OdNetwork &net) {
    test::write_od_network(root_, net);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(test::load_network(net.net_id), 0);
  }

  od_task task_for(const Frame &f, uint32_t net_id = 2, uint16_t capacity = 10) {
    objs_.assign(capacity, od_obj{});
    return test::od_task_on(f, objs_.data(), capacity, net_id);
  }

  // Every object lies on its own rectangle of the frame, within one grid cell
  // of the network (cell_w x cell_h as fractions of the frame), and every
  // rectangle is found once.
  static void expect_objects_on(const od_task &t, const std::vector<Rect> &rects, uint32_t fw, uint32_t fh,
                                int class_id, float cell_w, float cell_h) {
    ASSERT_EQ(t.obj_num, rects.size());
    std::vector<bool> found(rects.size(), false);
    for (uint16_t i = 0; i < t.obj_num; ++i) {
      const od_obj &o = t.objs[i];
      EXPECT_EQ(o.valid, 1);
      EXPECT_EQ(o.class_id, class_id);
      EXPECT_GE(o.score, t.score_thresh);
      if (i > 0) {
        EXPECT_LE(o.score, t.objs[i - 1].score) << "best first";
      }
      for (float v : {o.box.x1, o.box.y1, o.box.x2, o.box.y2}) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
      }
      bool matched = false;
      for (size_t r = 0; r < rects.size(); ++r) {
        const Rect &q = rects[r];
        if (fabsf(o.box.x1 - float(q.x1) / fw) <= cell_w && fabsf(o.box.x2 - float(q.x2) / fw) <= cell_w &&
            fabsf(o.box.y1 - float(q.y1) / fh) <= cell_h && fabsf(o.box.y2 - float(q.y2) / fh) <= cell_h) {
          EXPECT_FALSE(found[r]) << "rectangle " << r << " found twice";
          found[r] = matched = true;
        }
      }
      EXPECT_TRUE(matched) << "object " << i << " at " << o.box.x1 << " " << o.box.y1 << " " << o.box.x2 << " "
                           << o.box.y2;
    }
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
  std::vector<od_obj> objs_;
};

TEST_F(OdTask, FindsTheRectanglesOfAFullHdFrameWithEachYoloType) {
  for (int32_t type : {NET_TYPE_YOLOV5, NET_TYPE_YOLOV6, NET_TYPE_YOLOV3}) {
    SCOPED_TRACE(type);
    OdNetwork net;
    net.type = type;
    net.three_layers = type != NET_TYPE_YOLOV6;
    net.class_map = {{test::detector_class(type), 3}};
    load(net);
    const Frame frame(kFrameW, kFrameH, kRects);
    od_task t = task_for(frame);
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
    expect_objects_on(t, kRects, kFrameW, kFrameH, 3, 8.0f / 512, 8.0f / 288);
    zva_ctx_deinit();  // a fresh descriptor for the next type
    ASSERT_EQ(zva_ctx_init(0), 0);
  }
}

// A frame of the input geometry goes to the network as it is: from
// accelerator memory without any copy, from host memory staged once.
TEST_F(OdTask, ExactGeometryFrameIsUsedUnchanged) {
  load(OdNetwork{});
  const std::vector<Rect> rects = {{64, 48, 160, 128}, {320, 160, 448, 256}};
  const Frame host(512, 288, rects);
  uint32_t pa = 0;
  void *va = nullptr;
  ASSERT_EQ(hd_common_mem_alloc("od_frame", &pa, &va, uint32_t(host.bytes.size()), 0), 0);
  memcpy(va, host.bytes.data(), host.bytes.size());

  od_task t = task_for(host);
  t.undistort = 0;
  t.frame.va = va;
  t.frame.pa = pa;
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
  const VENDOR_AI_BUF pushed = accel_sim_slot_input(hw_network_entry(2)->proc_id);
  EXPECT_EQ(pushed.pa, pa) << "the accelerator reads the caller's frame";
  EXPECT_EQ(memcmp(va, host.bytes.data(), host.bytes.size()), 0) << "the frame is not written";
  expect_objects_on(t, rects, 512, 288, 3, 8.0f / 512, 8.0f / 288);

  od_task staged = task_for(host);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &staged), 0);
  const VENDOR_AI_BUF pushed_host = accel_sim_slot_input(hw_network_entry(2)->proc_id);
  EXPECT_NE(pushed_host.pa, pa);
  EXPECT_EQ(memcmp(accel_sim_pa_to_va(pushed_host.pa), host.bytes.data(), 512 * 288 * 3 / 2), 0);
  expect_objects_on(staged, rects, 512, 288, 3, 8.0f / 512, 8.0f / 288);
  hd_common_mem_free(pa, va);
}

TEST_F(OdTask, InputLargerThanTheResizeTakesOnlyItsOwnGeometry) {
  OdNetwork net;
  net.width = 640;
  net.height = 384;
  load(net);
  const Frame frame(kFrameW, kFrameH, kRects);
  od_task t = task_for(frame);
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
  EXPECT_EQ(test::zva_messages(out.text()), (Messages{"Invalid args.", "resize frame failed."}));
  EXPECT_EQ(t.obj_num, 10);
  EXPECT_EQ(objs_[0].valid, 0);
}

// (0.25, 0.25, 0.75, 0.75) of a 512 x 288 input is 256 x 144 pixels at
// (128, 72), enlarged twice; scale 0.5 maps the boxes back to the frame.
TEST_F(OdTask, RegionOfInterestIsCroppedEnlargedAndMappedBack) {
  load(OdNetwork{});
  const std::vector<Rect> inside = {{768, 432, 1152, 648}, {540, 320, 700, 400}};
  std::vector<Rect> all = inside;
  all.push_back({96, 54, 288, 216});  // outside the region: not seen
  const Frame frame(kFrameW, kFrameH, all);
  od_task t = task_for(frame);
  t.roi = bbox{0.25f, 0.25f, 0.75f, 0.75f};
  t.roi_scale = 0.5f;
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
  // A grid cell of the enlarged region is half a cell of the frame.
  expect_objects_on(t, inside, kFrameW, kFrameH, 3, 4.0f / 512, 4.0f / 288);
}

// An odd input height puts the chroma plane after height + 1 rows, so the
// resize and the region path write past W x H x 3/2 bytes: accelerator
// memory that follows the staging buffer must stay as it was.
TEST_F(OdTask, OddInputHeightStaysInsideTheStagingBuffer) {
  OdNetwork net;
  net.height = 287;
  load(net);
  const Frame frame(kFrameW, kFrameH, kRects);
  od_task first = task_for(frame);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &first), 0);  // the staging buffer exists from here on
  constexpr uint32_t kGuardBytes = 4096;
  uint32_t pa = 0;
  void *va = nullptr;
  ASSERT_EQ(hd_common_mem_alloc("guard", &pa, &va, kGuardBytes, 0), 0);
  const size_t staged = (size_t(input_buffer.size) + 63) / 64 * 64;  // the simulator's 64-byte blocks
  ASSERT_EQ(static_cast<uint8_t *>(va), static_cast<uint8_t *>(input_buffer.va) + staged)
      << "the guard must follow the staging buffer";
  memset(va, 0x5A, kGuardBytes);
  const std::vector<uint8_t> untouched(kGuardBytes, 0x5A);

  od_task resized = task_for(frame);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &resized), 0);
  expect_objects_on(resized, kRects, kFrameW, kFrameH, 3, 8.0f / 512, 8.0f / 287);
  EXPECT_EQ(memcmp(va, untouched.data(), kGuardBytes), 0) << "the resize wrote past the staging buffer";

  od_task region = task_for(frame);
  region.roi = bbox{0.0f, 0.0f, 1.0f, 1.0f};
  region.roi_scale = 1.0f;
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &region), 0);
  expect_objects_on(region, kRects, kFrameW, kFrameH, 3, 8.0f / 512, 8.0f / 287);
  EXPECT_EQ(memcmp(va, untouched.data(), kGuardBytes), 0) << "the region path wrote past the staging buffer";
  hd_common_mem_free(pa, va);
}

// With an odd height the input's chroma plane ends past input_size: a
// lens-corrected input takes all of it from its frame, none of it from what
// was staged before.
TEST_F(OdTask, LensCorrectedOddHeightInputIsAllItsFrames) {
  OdNetwork net;
  net.height = 287;
  load(net);
  Frame before(kFrameW, kFrameH, kRects);
  std::fill(before.bytes.begin() + kFrameW * kFrameH, before.bytes.end(), 60);
  od_task resized = task_for(before);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &resized), 0);  // stages chroma 60

  const Frame frame(512, 287, {{200, 100, 300, 180}});  // chroma 128
  camera_matrix camera = {{400.0, 0, 256.0, 0, 400.0, 144.0, 0, 0, 1}};
  dist_coeffs dist = {{-0.3, 0.1, 0, 0}};
  od_task t = task_for(frame);
  t.undistort = 1;
  t.camera_matrix = &camera;
  t.dist_coeffs = &dist;
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
  const uint8_t *chroma = static_cast<const uint8_t *>(input_buffer.va) + 512 * 288;
  const std::vector<uint8_t> plane(chroma, chroma + 512 * (287 / 2));
  EXPECT_EQ(plane, std::vector<uint8_t>(plane.size(), 128));
}

TEST_F(OdTask, RefusedRegionRunsNothing) {
  load(OdNetwork{});
  const Frame frame(kFrameW, kFrameH, kRects);
  const bbox refused[] = {{0.5f, 0.5f, 1.2f, 0.9f}, {-0.25f, 0.25f, 0.5f, 0.5f}, {0.6f, 0.5f, 0.4f, 0.9f},
                          {0.5f, 0.5f, 0.5001f, 0.9f}, {0.25f, NAN, 0.5f, 0.5f}};
  for (const bbox &r : refused) {
    accel_sim_stats before = {}, after = {};
    accel_sim_get_stats(&before);
    od_task t = task_for(frame);
    t.roi = r;
    t.roi_scale = 0.5f;
    test::StdoutCapture out;
    EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"invalid od roi."});
    accel_sim_get_stats(&after);
    EXPECT_EQ(after.procs, before.procs);
    EXPECT_EQ(t.obj_num, 10);
  }
}

TEST_F(OdTask, ClassesWithoutADescriptorMap) {
  struct Case {
    uint32_t net_id;
    uint16_t expected_objects;
    int class_id;
  } cases[] = {
      {7, 3, 5},   // built-in row of network 7: class 0 becomes 5
      {21, 0, 0},  // no row: every detection is dropped
  };
  for (const Case &c : cases) {
    OdNetwork net;
    net.net_id = c.net_id;
    net.class_map.clear();
    load(net);
    const Frame frame(kFrameW, kFrameH, kRects);
    od_task t = task_for(frame, c.net_id);
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0) << c.net_id;
    ASSERT_EQ(t.obj_num, c.expected_objects) << c.net_id;
    if (c.expected_objects != 0) expect_objects_on(t, kRects, kFrameW, kFrameH, c.class_id, 8.0f / 512, 8.0f / 288);
  }
}

TEST_F(OdTask, ThresholdAboveTheBestScoreReturnsNoObject) {
  load(OdNetwork{});
  const Frame frame(kFrameW, kFrameH, kRects);
  od_task t = task_for(frame);
  t.score_thresh = 1.01f;
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
  EXPECT_EQ(t.obj_num, 0);
}

TEST_F(OdTask, RefusesNetworksThatAreNotLoadedOrNotDetectors) {
  const Frame frame(kFrameW, kFrameH, kRects);
  {
    od_task t = task_for(frame, 3);
    test::StdoutCapture out;
    EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
    EXPECT_EQ(test::zva_messages(out.text()),
              (Messages{"network 3 not load.", "get od network 3 input desc failed."}));
  }
  OdNetwork raw;
  raw.net_id = 21;
  raw.type = NET_TYPE_MOVENET;
  load(raw);
  od_task t = task_for(frame, 21);
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
  EXPECT_EQ(test::zva_messages(out.text()), Messages{"od network 21 is not a detection network."});
  EXPECT_EQ(t.obj_num, 10);
}

TEST_F(OdTask, ForwardFailureLeavesTheObjectsAlone) {
  load(OdNetwork{});
  const Frame frame(kFrameW, kFrameH, kRects);
  od_task t = task_for(frame);
  accel_sim_fail_call("vendor_ai_net_proc", 1, -5);
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
  const Messages m = test::zva_messages(out.text());
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "od forward failed.");
  EXPECT_EQ(t.obj_num, 10);
  EXPECT_EQ(objs_[0].valid, 0);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);  // the network is still usable
  EXPECT_EQ(t.obj_num, kRects.size());
}

TEST_F(OdTask, CheckRefusesBeforeQueueing) {
  load(OdNetwork{});
  const Frame frame(kFrameW, kFrameH, kRects);
  od_task t = task_for(frame);
  t.frame.size -= 1;
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &t), -1);
  EXPECT_EQ(test::zva_messages(out.text()),
            (Messages{"invalid od input image size.", "invalid task param.", "add zva task 2 faild."}));
}

// Lens correction on the equal-geometry path: the luma plane is remapped,
// the rest of the input is this frame's; the map is built once per lens and
// input size.
class OdUndistort : public OdTask {
 protected:
  void SetUp() override {
    OdTask::SetUp();
    load(OdNetwork{});
  }
  // The staged input of the last forward.
  const uint8_t *staged() { return static_cast<const uint8_t *>(accel_sim_pa_to_va(
        accel_sim_slot_input(hw_network_entry(2)->proc_id).pa)); }

  camera_matrix camera_ = {{400.0, 0, 256.0, 0, 400.0, 144.0, 0, 0, 1}};
  dist_coeffs dist_ = {{-0.3, 0.1, 0, 0}};
};

TEST_F(OdUndistort, RemapsTheLumaWithTheLensMap) {
  std::vector<Rect> rects = {{200, 100, 300, 180}};
  Frame frame(512, 288, rects);
  for (size_t i = 512 * 288; i < frame.bytes.size(); ++i) frame.bytes[i] = uint8_t(i * 31);  // chroma pattern
  std::vector<undistort_map> map(512 * 288);
  calc_mapping_table(0, &camera_, &dist_, map.data(), 512, 288);
  std::vector<uint8_t> want = frame.bytes;
  ASSERT_EQ(undistort_img(frame.bytes.data(), want.data(), map.data(), 512, 288), 0);

  const unsigned builds = od_undistort_map_builds();
  for (int i = 0; i < 2; ++i) {
    od_task t = task_for(frame);
    t.undistort = 1;
    t.camera_matrix = &camera_;
    t.dist_coeffs = &dist_;
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
    EXPECT_EQ(memcmp(staged(), want.data(), want.size()), 0) << i;
    EXPECT_EQ(t.obj_num, 1);
  }
  EXPECT_EQ(od_undistort_map_builds(), builds + 1);
}

TEST_F(OdUndistort, MapFollowsTheLensParameters) {
  const Frame frame(512, 288, {{200, 100, 300, 180}});
  struct Case {
    uint8_t undistort, skip, fisheye;
    double k1;
    unsigned builds;  // added by this task
  } cases[] = {
      {1, 0, 0, -0.31, 1}, {1, 0, 0, -0.31, 0}, {1, 0, 0, -0.2, 1},  // other coefficients
      {1, 0, 1, -0.2, 1},                                            // other model
      {1, 1, 0, -0.31, 0}, {0, 0, 0, -0.31, 0},                      // no correction asked
      {1, 0, 1, -0.2, 0},
  };
  for (const Case &c : cases) {
    const unsigned before = od_undistort_map_builds();
    dist_coeffs dist = dist_;
    dist.k[0] = c.k1;
    od_task t = task_for(frame);
    t.undistort = c.undistort;
    t.skip_undistort = c.skip;
    t.fisheye = c.fisheye;
    t.camera_matrix = &camera_;
    t.dist_coeffs = &dist;
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
    EXPECT_EQ(od_undistort_map_builds() - before, c.builds) << int(c.undistort) << int(c.skip) << c.k1;
    if (c.undistort == 0 || c.skip != 0) {
      EXPECT_EQ(memcmp(staged(), frame.bytes.data(), frame.bytes.size()), 0);
    }
  }
  // The resize path ignores the request.
  const Frame big(kFrameW, kFrameH, kRects);
  od_task t = task_for(big);
  t.undistort = 1;
  t.camera_matrix = &camera_;
  t.dist_coeffs = &dist_;
  const unsigned before = od_undistort_map_builds();
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0);
  EXPECT_EQ(od_undistort_map_builds(), before);
  // Correction without lens parameters is refused.
  od_task bare = task_for(frame);
  bare.undistort = 1;
  test::StdoutCapture out;
  EXPECT_EQ(zva_proc_task(TASK_TYPE_OD, &bare), -1);
  EXPECT_EQ(test::zva_messages(out.text()), Messages{"invalid undistort param."});
}

TEST_F(OdUndistort, MapFollowsTheInputSize) {
  dist_.k[0] = -0.33;  // parameters of this test alone: the first task builds
  const unsigned before = od_undistort_map_builds();
  for (uint32_t w : {512u, 256u, 256u}) {
    OdNetwork net;
    net.net_id = w == 512 ? 2 : 3;
    net.width = w;
    net.height = 288;
    if (w != 512) load(net);
    const Frame frame(w, 288, {{100, 100, 180, 180}});
    od_task t = task_for(frame, net.net_id);
    t.undistort = 1;
    t.camera_matrix = &camera_;
    t.dist_coeffs = &dist_;
    ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &t), 0) << w;
  }
  EXPECT_EQ(od_undistort_map_builds() - before, 2u);
}

// Host threads submit detections on their own frames at once; each gets the
// objects of its own frame.
TEST_F(OdTask, ConcurrentCallersEachGetTheirOwnFramesObjects) {
  load(OdNetwork{});
  constexpr int kThreads = 4, kTasksEach = 6;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      const std::vector<Rect> rects = {{uint32_t(96 + 384 * th), uint32_t(108 + 162 * th), uint32_t(384 + 384 * th),
                                        uint32_t(324 + 162 * th)}};
      const Frame frame(kFrameW, kFrameH, rects);
      for (int i = 0; i < kTasksEach; ++i) {
        od_obj objs[4] = {};
        od_task t = test::od_task_on(frame, objs, 4);
        int rc;
        // The ring holds three tasks: the fourth caller is refused at once
        // and tries again (a real failure keeps failing until the limit).
        for (int tries = 0; (rc = zva_proc_task(TASK_TYPE_OD, &t)) != 0 && tries < 2000; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const Rect &r = rects[0];
        if (rc != 0 || t.obj_num != 1 || fabsf(objs[0].box.x1 - float(r.x1) / kFrameW) > 8.0f / 512 ||
            fabsf(objs[0].box.y1 - float(r.y1) / kFrameH) > 8.0f / 288) {
          ++wrong[th];
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int th = 0; th < kThreads; ++th) EXPECT_EQ(wrong[th], 0) << th;
}

}  // namespace

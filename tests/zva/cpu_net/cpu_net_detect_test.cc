// The whole path against a straight one: a detection task over a real
// network on the simulator's CPU returns exactly the boxes that a textbook
// decoder finds in OpenCV's own forward output for the same input tensor,
// stored in the layers' fixed-point format. Networks of each YOLO layout
// (ONNX, and a Darknet cfg), int16 and int8 outputs.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "hd_common_mem.h"
#include "common/picture.h"
#include "make_network/cpu_network.h"
#include "zva/cpu_net/test_networks.h"
#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace {

// Both sizes are multiples of 32, so strides 8, 16 and 32 give whole grids of 16 x 12, 8 x 6 and 4
// x 3 cells.
constexpr int kW = 128, kH = 96, kClasses = 3;
// The decoders keep a score only above kConf, while as_objects keeps one equal to kScoreThresh; a
// score of exactly 0.5 is therefore already dropped in decoding.
constexpr float kConf = 0.5f, kNms = 0.45f, kScoreThresh = 0.5f;
// Network class -> application class (YOLOv3 numbers its classes from 1).
const std::vector<std::pair<int, int>> kClassMap = {{0, 4}, {1, 5}, {2, 6}};
// The keys are one higher than in kClassMap because decode_yolov3 stores a.cls + 1.
const std::vector<std::pair<int, int>> kClassMapV3 = {{1, 5}, {2, 6}, {3, 7}};
// Width and height pairs in input pixels: anchor n sits at 2n and 2n + 1. The YOLOv5 decoder walks
// the triples forwards, the YOLOv3 one backwards.
constexpr int kAnchors[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};

// Corners are input pixels while a decoder collects boxes, and fractions of the input once
// suppression has returned them.
struct Box {
  float x1, y1, x2, y2, score;
  int cls;
};

// A frame of dark grey with patches of one colour each, on the finest grid
// of 8 pixels; no two patches, classes, anchors or heads score the same.
tools::RgbPicture test_picture() {
  tools::RgbPicture p;
  p.width = kW;
  p.height = kH;
  p.bytes.assign(size_t(kW) * kH * 3, 25);
  // Corners are multiples of 8, so a patch fills exactly one cell of the stride 8 grid: (48, 16)
  // is column 6, row 2.
  const struct {
    int x, y;
    uint8_t rgb[3];
  } patches[] = {{8, 8, {200, 170, 140}}, {48, 16, {150, 205, 160}}, {96, 56, {140, 160, 210}},
                 {24, 64, {230, 180, 120}}, {72, 40, {170, 225, 150}}};
  for (const auto &patch : patches) {
    for (int y = patch.y; y < patch.y + 8; ++y)
      for (int x = patch.x; x < patch.x + 8; ++x) memcpy(&p.bytes[(size_t(y) * kW + x) * 3], patch.rgb, 3);
  }
  return p;
}

// A detection task of network 2 on the whole frame, room for 50 objects.
od_task task_on(tools::Nv12Frame &frame, std::vector<od_obj> &objs) {
  // The task keeps a raw pointer into objs, so the vector must outlive the task and must not be
  // resized while it is in use.
  objs.assign(50, od_obj{});
  od_task task{};
  task.net_id = 2;
  task.score_thresh = kScoreThresh;
  task.objs = objs.data();
  // Going in, this is the room in objs; after the call the tests read the number of objects found
  // from the same field.
  task.obj_num = uint16_t(objs.size());
  task.frame.va = frame.bytes.data();
  task.frame.size = uint32_t(frame.bytes.size());
  task.stride = kW;
  task.width = kW;
  task.height = kH;
  return task;
}

// The network's input tensor from the NV12 frame: BT.601 to RGB, / 255, NCHW.
cv::Mat input_tensor(const tools::Nv12Frame &frame) {
  // The reference starts from the same NV12 bytes as the task, not from the RGB picture, so the
  // colour loss of the conversion is on both sides.
  const tools::RgbPicture rgb = tools::nv12_to_rgb(frame);
  const int shape[] = {1, 3, kH, kW};
  cv::Mat blob(4, shape, CV_32F);
  float *out = blob.ptr<float>();
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kW * kH; ++i) out[c * kW * kH + i] = rgb.bytes[size_t(i) * 3 + c] * (1.0f / 255.0f);
  return blob;
}

// What the accelerator's output holds of v: round(v * 2^pos), saturated, back to a value.
float fixed_point(float v, int bits, int pos) {
  // The range is that of two's complement, one step longer below zero: -128 to 127 for 8 bits.
  const double lim = bits == 8 ? 127 : 32767;
  // With 8 bits and pos 6, 0.7 becomes 44.8, rounds to 45 and reads back as 0.703125; 3.0 becomes
  // 192, saturates at 127 and reads back as 1.984375.
  const double q = std::clamp(nearbyint(ldexp(double(v), pos)), -lim - 1, lim);
  return float(ldexp(q, -pos));
}

// Reads the matrix as one flat run of floats, so it must be continuous and of type CV_32F. The
// values are copied and the matrix stays as it was.
std::vector<float> as_fixed(const cv::Mat &m, int bits, int pos) {
  std::vector<float> v(m.ptr<float>(), m.ptr<float>() + m.total());
  for (float &x : v) x = fixed_point(x, bits, pos);
  return v;
}

// Corner form, in pixels. Two 10 x 10 boxes shifted by 5 in x share 50 of 150, about 0.33, so both
// survive kNms; boxes that only touch give 0.
float iou(const Box &a, const Box &b) {
  const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1), ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (iw <= 0 || ih <= 0) return 0;
  const float inter = iw * ih;
  const float u = (b.x2 - b.x1) * (b.y2 - b.y1) + (a.x2 - a.x1) * (a.y2 - a.y1) - inter;
  return float(inter / (double(u) + 0.000001));
}

// The sort is not stable, so boxes of equal score come out in no fixed order; the comparison in
// the test has to allow for that.
std::vector<Box> best_first(std::vector<Box> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const Box &a, const Box &b) { return a.score > b.score; });
  return boxes;
}

// YOLOv5 and YOLOv6: per-class suppression at IoU >= threshold; 50 kept,
// as fractions of the input.
std::vector<Box> per_class_nms(std::vector<Box> boxes) {
  // Suppression below only looks forward from i, so a box can be removed only by one that sorts
  // before it.
  boxes = best_first(boxes);
  std::vector<bool> gone(boxes.size(), false);
  std::vector<Box> kept;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (gone[i]) continue;
    for (size_t j = i + 1; j < boxes.size(); ++j)
      if (!gone[j] && boxes[j].cls == boxes[i].cls && iou(boxes[i], boxes[j]) >= kNms) gone[j] = true;
    // Boxes past the fiftieth are still walked but not stored. Only the stored copy is divided, so
    // the IoU of later pairs stays in pixels.
    if (kept.size() < 50) kept.push_back({boxes[i].x1 / kW, boxes[i].y1 / kH, boxes[i].x2 / kW, boxes[i].y2 / kH,
                                          boxes[i].score, boxes[i].cls});
  }
  return kept;
}

// The best class (the first of equal ones) and its score.
void best_class(const float *scores, int *cls, float *best) {
  *best = -1.0f;
  *cls = 0;
  // The strict comparison keeps the first of equal classes. If no score exceeds -1, best stays
  // there, well under kConf, and the entry is dropped.
  for (int k = 0; k < kClasses; ++k)
    if (*best < scores[k]) *best = scores[k], *cls = k;
}

std::vector<Box> decode_yolov5(const std::vector<std::vector<float>> &heads) {
  std::vector<Box> boxes;
  for (size_t l = 0; l < heads.size(); ++l) {
    const int s = 8 << l, rows = kH / s, cols = kW / s;
    for (int a = 0; a < 3; ++a)
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
          // Values run anchor, row, column, then the 8 numbers of an entry. On the finest head,
          // anchor 1, row 2, column 6 starts at ((12 + 2) * 16 + 6) * 8 = 1840.
          const float *p = &heads[l][((size_t(a) * rows + y) * cols + x) * (5 + kClasses)];
          int cls;
          float best;
          best_class(p + 5, &cls, &best);
          const float score = p[4] * best;
          if (!(score > kConf)) continue;
          // The centre may leave its cell by half a cell each way. For column 6 at stride 8, p[0]
          // = 0.5 gives (1 - 0.5 + 6) * 8 = 52, the middle of pixels 48 to 56.
          const float cx = float((2.0 * p[0] - 0.5 + x) * s), cy = float((2.0 * p[1] - 0.5 + y) * s);
          // A value of 0.5 gives the anchor's own size: 4 * 0.25 * 10 = 10 wide, so hw is 5.
          const float hw = 0.5f * float(4.0 * p[2] * p[2] * kAnchors[(l * 3 + a) * 2]);
          const float hh = 0.5f * float(4.0 * p[3] * p[3] * kAnchors[(l * 3 + a) * 2 + 1]);
          boxes.push_back({cx - hw, cy - hh, cx + hw, cy + hh, score, cls});
        }
  }
  return per_class_nms(boxes);
}

// This layout has no anchors and no objectness: an entry is four distances and the class scores,
// and the best class score stands alone.
std::vector<Box> decode_yolov6(const std::vector<std::vector<float>> &heads) {
  std::vector<Box> boxes;
  for (size_t l = 0; l < heads.size(); ++l) {
    const int s = 8 << l, rows = kH / s, cols = kW / s;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const float *p = &heads[l][(size_t(y) * cols + x) * (4 + kClasses)];
        int cls;
        float best;
        best_class(p + 4, &cls, &best);
        if (!(best > kConf)) continue;
        const float cx = x + 0.5f, cy = y + 0.5f;
        // Distances to left, top, right and bottom are in cells from the cell's middle. Column 6
        // at stride 8 with p[0] = p[2] = 1 spans (6.5 - 1) * 8 = 44 to 60.
        boxes.push_back({(cx - p[0]) * s, (cy - p[1]) * s, (cx + p[2]) * s, (cy + p[3]) * s, best, cls});
      }
  }
  return per_class_nms(boxes);
}

float sigmoid(float x) { return float(1.0 / (1.0 + exp(-double(x)))); }

// YOLOv3: heads of strides 32, 16, 8 with the anchors 6-8, 3-5, 0-2;
// class-agnostic suppression at IoU > threshold in centre form; boxes in
// whole input pixels.
std::vector<Box> decode_yolov3(const std::vector<std::vector<float>> &heads) {
  // Centre and size are fractions of the input, so boxes from different heads compare directly.
  struct Centre {
    float x, y, w, h, score;
    int cls;
  };
  std::vector<Centre> found;
  for (size_t l = 0; l < heads.size(); ++l) {
    const int s = 32 >> l, lw = kW / s, lh = kH / s, cells = lw * lh, per = 5 + kClasses;
    const float *f = heads[l].data();
    for (int c = 0; c < cells; ++c)
      for (int a = 0; a < 3; ++a) {
        // Each value is a plane of its own, cells apart. On the first head (12 cells), cell 5 of
        // anchor 1 has base 5 + 96 = 101 and its objectness at 149. The anchor index falls by 3
        // per head, which allows three heads at most.
        const int base = c + a * cells * per, n = int(6 - 3 * l) + a;
        const float obj = sigmoid(f[base + 4 * cells]);
        // Each class above the threshold adds an entry with the same box. Their IoU is 1, so
        // suppression, which ignores class, leaves the best of them at most.
        for (int k = 0; k < kClasses; ++k) {
          const float p = sigmoid(f[base + (5 + k) * cells]) * obj;
          if (!(p > kConf)) continue;
          // Cell 5 of a grid 4 wide is column 1, row 1; a raw value of 0 gives x = (1 + 0.5) / 4 =
          // 0.375. The size divides by lw * s, the input width, because anchors are in pixels.
          found.push_back({(c % lw + sigmoid(f[base])) / lw, (c / lw + sigmoid(f[base + cells])) / lh,
                           float(kAnchors[2 * n] * exp(double(f[base + 2 * cells])) / (lw * s)),
                           float(kAnchors[2 * n + 1] * exp(double(f[base + 3 * cells])) / (lh * s)), p, k});
        }
      }
  }
  std::sort(found.begin(), found.end(), [](const Centre &a, const Centre &b) { return a.score > b.score; });
  // Signed length shared by two spans, negative when they are apart; the caller must test both
  // directions before multiplying, or two negatives would make a positive area.
  auto overlap = [](float x1, float w1, float x2, float w2) {
    return std::min(x1 + w1 * 0.5f, x2 + w2 * 0.5f) - std::max(x1 - w1 * 0.5f, x2 - w2 * 0.5f);
  };
  std::vector<Box> kept;
  std::vector<bool> gone(found.size(), false);
  for (size_t i = 0; i < found.size(); ++i) {
    if (gone[i]) continue;
    const Centre &a = found[i];
    for (size_t j = i + 1; j < found.size(); ++j) {
      const Centre &b = found[j];
      const float ow = overlap(a.x, a.w, b.x, b.w), oh = overlap(a.y, a.h, b.y, b.h);
      const float inter = ow < 0 || oh < 0 ? 0 : ow * oh;
      if (!gone[j] && inter / (b.w * b.h + a.w * a.h - inter) > kNms) gone[j] = true;
    }
    // Cuts down to a whole pixel: 0.3 of 128 is 38.4, so 38 / 128 = 0.296875. Negatives are caught
    // first because converting them to unsigned is undefined; values above 1 are left for
    // as_objects to clamp.
    auto pixel = [](double v, int size) { return v < 0 ? 0.0f : float(unsigned(float(v * size))) / size; };
    if (kept.size() < 50)
      kept.push_back({pixel(a.x - a.w * 0.5, kW), pixel(a.y - a.h * 0.5, kH), pixel(a.x + a.w * 0.5, kW),
                      pixel(a.y + a.h * 0.5, kH), a.score, a.cls + 1});
  }
  return kept;
}

// The objects a detection task makes of the decoded entries.
std::vector<Box> as_objects(const std::vector<Box> &entries, const std::vector<std::pair<int, int>> &class_map) {
  std::vector<Box> objects;
  // Relies on entries being sorted best first: if the first is too low, so are the rest.
  if (entries.empty() || entries[0].score < kScoreThresh) return objects;
  for (size_t i = 0; i < entries.size(); ++i) {
    Box b = entries[i];
    // An entry whose class has no mapping is skipped without ending the walk, so the entries
    // behind it still count.
    auto mapped = std::find_if(class_map.begin(), class_map.end(), [&](const auto &m) { return m.first == b.cls; });
    if (mapped != class_map.end()) {
      b.cls = mapped->second;
      for (float *v : {&b.x1, &b.y1, &b.x2, &b.y2}) *v = std::clamp(*v, 0.0f, 1.0f);
      objects.push_back(b);
    }
    if (i + 1 == entries.size() || entries[i + 1].score < kScoreThresh) break;
  }
  return objects;
}

struct Case {
  const char *kind;
  tools::YoloType type;
  tools::OutputFormat format;
};

class CpuNetDetect : public testing::TestWithParam<Case> {
 protected:
  // The simulator is reset before the library starts, so no state of an earlier test reaches
  // zva_ctx_init.
  void SetUp() override {
    accel_sim_reset();
    ASSERT_EQ(zva_ctx_init(0), 0);
  }
  // Runs before root_ and nets_ are destroyed, so the library shuts down while both still exist.
  void TearDown() override { zva_ctx_deinit(); }

  test::ModelRoot root_;
  test::TestNetworks nets_;
};

TEST_P(CpuNetDetect, TaskGivesTheBoxesOfAStraightDecodeOfOpenCvsForward) {
  const Case &c = GetParam();
  const bool darknet = std::string(c.kind) == "darknet";
  // For darknet this is a base name that gets the two extensions below; otherwise it is the ONNX
  // file itself.
  const std::string made = nets_.make(c.kind, kW, kH, kClasses);
  ASSERT_FALSE(made.empty());
  tools::CpuNetwork net;
  net.type = c.type;
  net.format = c.format;
  net.class_map = c.type == tools::YoloType::kV3 ? kClassMapV3 : kClassMap;
  if (darknet) {
    net.cfg = made + ".cfg";
    net.weights = made + ".weights";
  } else {
    net.onnx = made;
  }
  std::string error;
  // The id 2 must agree with the load task and with the net_id set in task_on.
  ASSERT_TRUE(tools::write_cpu_network(root_.model_path(2), net, &error)) << error;
  net_task load{2, 0, 0};
  ASSERT_EQ(zva_proc_task(TASK_TYPE_LOAD, &load), 0);

  tools::Nv12Frame frame = tools::rgb_to_nv12(test_picture());
  std::vector<od_obj> objs;
  od_task task = task_on(frame, objs);
  ASSERT_EQ(zva_proc_task(TASK_TYPE_OD, &task), 0);

  // The straight path: OpenCV's forward of the same tensor, the layers'
  // fixed-point format, the textbook decoder of the type.
  cv::dnn::Net cv_net = darknet ? cv::dnn::readNetFromDarknet(net.cfg, net.weights) : cv::dnn::readNetFromONNX(made);
  cv_net.setInput(input_tensor(frame));
  std::vector<cv::Mat> outs;
  // The order matters: a decoder takes the stride from a head's position in the list.
  const std::vector<cv::String> darknet_heads = {"conv_2", "conv_6", "conv_9"};
  cv_net.forward(outs, darknet ? darknet_heads : cv_net.getUnconnectedOutLayersNames());
  const int bits = c.format == tools::OutputFormat::kInt16 ? 16 : 8;
  // Fraction bits trade range for step. In int8, YOLOv5 values reach 127 / 64, about 1.98, while
  // the other two, with 3 bits, reach 15.875 in steps of 1/8.
  const int pos = c.type == tools::YoloType::kV5 ? (bits == 16 ? 14 : 6)
                  : c.type == tools::YoloType::kV6 ? (bits == 16 ? 8 : 3)
                                                   : (bits == 16 ? 10 : 3);
  std::vector<std::vector<float>> heads;
  for (const cv::Mat &m : outs) heads.push_back(as_fixed(m, bits, pos));
  // Finest head first for YOLOv5/YOLOv6, coarsest first for YOLOv3, as the
  // networks are made.
  const std::vector<Box> entries = c.type == tools::YoloType::kV5   ? decode_yolov5(heads)
                                   : c.type == tools::YoloType::kV6 ? decode_yolov6(heads)
                                                                    : decode_yolov3(heads);
  const std::vector<Box> want = as_objects(entries, net.class_map);

  // Without a minimum, a decoder and a task that both found nothing would agree and pass.
  ASSERT_GE(want.size(), 3u) << "the picture's patches are found";
  // Must stop the test on a mismatch, since the loops below index objs by want.size().
  ASSERT_EQ(task.obj_num, want.size());
  // Equal scores (int8 keeps few) may come in either order: both lists go
  // by score, then place.
  std::vector<Box> got;
  for (size_t i = 0; i < want.size(); ++i)
    got.push_back({objs[i].box.x1, objs[i].box.y1, objs[i].box.x2, objs[i].box.y2, objs[i].score, objs[i].class_id});
  // Sorting both lists by the same keys pairs up boxes that tie on score. Exact float comparison
  // is needed for a consistent order.
  auto order = [](std::vector<Box> v) {
    std::stable_sort(v.begin(), v.end(), [](const Box &a, const Box &b) {
      return a.score != b.score ? a.score > b.score : a.x1 != b.x1 ? a.x1 < b.x1 : a.y1 < b.y1;
    });
    return v;
  };
  const std::vector<Box> got_sorted = order(got), want_sorted = order(want);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objs[i].valid, 1);
    // Compares the unsorted lists: ties share one score, so this checks the task's own order
    // whichever box of a tie came first.
    EXPECT_EQ(objs[i].score, want[i].score) << "best first";
    const Box &o = got_sorted[i];
    const Box &w = want_sorted[i];
    EXPECT_EQ(o.cls, w.cls);
    EXPECT_FLOAT_EQ(o.score, w.score);
    // One pixel is 1/128, about 0.008, so this tolerance covers float rounding but not a box that
    // is off by a pixel.
    EXPECT_NEAR(o.x1, w.x1, 1e-6);
    EXPECT_NEAR(o.y1, w.y1, 1e-6);
    EXPECT_NEAR(o.x2, w.x2, 1e-6);
    EXPECT_NEAR(o.y2, w.y2, 1e-6);
  }
}

// The simulator's checks hold for CPU networks as for the others: an armed
// fault fails the run it hits, and the next run is whole again.
TEST_F(CpuNetDetect, FaultOfARunFailsThatTaskOnly) {
  // This test is not parameterised, so it must not call GetParam.
  tools::CpuNetwork net;
  net.onnx = nets_.make("yolov5", kW, kH, kClasses);
  net.class_map = kClassMap;
  std::string error;
  ASSERT_TRUE(tools::write_cpu_network(root_.model_path(2), net, &error)) << error;
  net_task load{2, 0, 0};
  ASSERT_EQ(zva_proc_task(TASK_TYPE_LOAD, &load), 0);
  tools::Nv12Frame frame = tools::rgb_to_nv12(test_picture());
  // Each call makes a fresh task with full room, because a run overwrites obj_num; only the count
  // and status outlive the object buffer.
  auto detect = [&](uint16_t *found) {
    std::vector<od_obj> objs;
    od_task task = task_on(frame, objs);
    const int status = zva_proc_task(TASK_TYPE_OD, &task);
    *found = task.obj_num;
    return status;
  };
  uint16_t clean = 0, after = 0, failed = 0;
  ASSERT_EQ(detect(&clean), 0);
  ASSERT_GT(clean, 0);
  // Armed after the first detection, so that run supplies an undisturbed count to compare with.
  accel_sim_fail_call("vendor_ai_net_proc", 1, HD_ERR_NG);
  EXPECT_NE(detect(&failed), 0);
  EXPECT_EQ(detect(&after), 0);
  // An equal count shows that the failed run left the loaded network usable without another load.
  EXPECT_EQ(after, clean);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CpuNetDetect,
                         testing::Values(Case{"yolov5", tools::YoloType::kV5, tools::OutputFormat::kInt16},
                                         Case{"yolov5", tools::YoloType::kV5, tools::OutputFormat::kInt8},
                                         Case{"yolov6", tools::YoloType::kV6, tools::OutputFormat::kInt16},
                                         Case{"yolov6", tools::YoloType::kV6, tools::OutputFormat::kInt8},
                                         Case{"yolov3", tools::YoloType::kV3, tools::OutputFormat::kInt16},
                                         Case{"yolov3", tools::YoloType::kV3, tools::OutputFormat::kInt8},
                                         Case{"darknet", tools::YoloType::kV3, tools::OutputFormat::kInt16}),
                         [](const testing::TestParamInfo<Case> &info) {
                           // Test names must be unique, and a kind such as yolov5 appears twice,
                           // so the format is part of the name.
                           return std::string(info.param.kind) +
                                  (info.param.format == tools::OutputFormat::kInt16 ? "_int16" : "_int8");
                         });

}  // namespace

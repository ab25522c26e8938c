// YOLOv3 decoding in the darknet style: channel-planar raw layers, anchors
// from the descriptor, class-agnostic suppression.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "zva/zva.h"
#include "zva/zva_convert_internal.h"

namespace {

// Turns raw YOLOv3 output layers into at most 100 scored boxes. yolov3_detection_out activates
// each anchor's channels into scratch memory, builds candidates with get_region_box, sorts them by
// score, thins them with yolo_nms and writes pixel corners to final_pred. Detection_PrintResult
// and print_detectout_info then read final_pred, using the count it returned. No state is kept
// here; the working arrays belong to the caller's yolov3_det_mem.
constexpr int kAnchorsPerLayer = 3;
constexpr int kCandidatesMax = 500;
constexpr int kKeptMax = 100;
// Marks a dropped box in its own score field. Candidate scores are products of two sigmoids, so
// they stay within 0 to 1 and cannot collide with it.
constexpr float kSuppressed = -512.0f;

static_assert(sizeof(region_box) == 24 && sizeof(yolov3_pred) == 24);

}  // namespace

extern "C" {

float sigmoid(float x) { return static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(x)))); }

// Centre and size come out as fractions of the input. The centre offsets must already be sigmoid
// values, but the sizes must be raw, because exp is applied here. With lw 13, i 6 and offset 0.5,
// x is 6.5 / 13 = 0.5; an anchor 104 wide with raw width 0 and w 416 gives 0.25.
void get_region_box(region_box *out, float *data, int *biases, int n, int index, int i, int j, int lw, int lh, int w,
                    int h, int stride) {
  out->x = (static_cast<float>(i) + data[index]) / static_cast<float>(lw);
  out->y = (static_cast<float>(j) + data[index + stride]) / static_cast<float>(lh);
  out->w = static_cast<float>(biases[2 * n] * exp(static_cast<double>(data[index + 2 * stride])) / w);
  out->h = static_cast<float>(biases[2 * n + 1] * exp(static_cast<double>(data[index + 3 * stride])) / h);
}

float overlap_yolo(float x1, float w1, float x2, float w2) {
  const float left = std::max(x1 - w1 * 0.5f, x2 - w2 * 0.5f);
  const float right = std::min(x1 + w1 * 0.5f, x2 + w2 * 0.5f);
  return right - left;
}

float box_intersection_yolo(region_box a, region_box b) {
  const float ow = overlap_yolo(a.x, a.w, b.x, b.w);
  const float oh = overlap_yolo(a.y, a.h, b.y, b.h);
  // Boxes apart on both axes have two negative overlaps, whose product would look like a real
  // area.
  if (ow < 0 || oh < 0) return 0.0f;
  return ow * oh;
}

float box_union_yolo(region_box a, region_box b) { return b.w * b.h + a.w * a.h - box_intersection_yolo(a, b); }

// Two boxes of zero area give 0 / 0, a NaN; it fails the threshold test in yolo_nms, so neither
// removes the other.
float box_iou_yolo(region_box a, region_box b) { return box_intersection_yolo(a, b) / box_union_yolo(a, b); }

// Maps a box from a letterboxed network input back to the image, as fractions or, with relative 0,
// as pixels. A 1920x1080 image in a 416x416 input fills 416x234, so heights grow by 416 / 234 and
// the 91-pixel bar above is taken off y. Returns the fitted length of the side that has bars, or 0
// with the box untouched.
int correct_yolo_boxes(region_box *box, int w, int h, int netw, int neth, int relative) {
  if (box == nullptr || w <= 0 || h <= 0 || netw <= 0 || neth <= 0) return 0;
  const auto uw = static_cast<unsigned>(w), uh = static_cast<unsigned>(h);
  const auto unw = static_cast<unsigned>(netw), unh = static_cast<unsigned>(neth);
  unsigned new_w, new_h;
  const bool width_bound = static_cast<float>(netw) / static_cast<float>(w) < static_cast<float>(neth) / static_cast<float>(h);
  if (width_bound) {
    new_w = unw;
    new_h = (uh * unw) / uw;
  } else {
    new_w = (uw * unh) / uh;
    new_h = unh;
  }
  if (new_w == 0 || new_h == 0) return 0;
  box->w *= static_cast<float>(netw) / static_cast<float>(new_w);
  box->h *= static_cast<float>(neth) / static_cast<float>(new_h);
  const float rw = static_cast<float>(new_w) / static_cast<float>(netw);
  const float rh = static_cast<float>(new_h) / static_cast<float>(neth);
  box->x = static_cast<float>((box->x - (static_cast<double>(unw) - new_w) / 2.0 / netw) / rw);
  box->y = static_cast<float>((box->y - (static_cast<double>(unh) - new_h) / 2.0 / neth) / rh);
  if (relative == 0) {
    box->x *= static_cast<float>(w);
    box->w *= static_cast<float>(w);
    box->y *= static_cast<float>(h);
    box->h *= static_cast<float>(h);
  }
  return static_cast<int>(width_bound ? new_h : new_w);
}

int comp(const void *a, const void *b) {
  return static_cast<const region_box *>(a)->score < static_cast<const region_box *>(b)->score ? 1 : -1;
}

// Expects items in descending score order, so that a box only removes ones scoring no higher.
// Survivors are packed to the front in that order and their number is returned.
int yolo_nms(region_box *items, unsigned count, int min_score, float threshold) {
  unsigned k = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (static_cast<float>(min_score) > items[i].score) {
      items[i].score = kSuppressed;
      continue;
    }
    if (items[i].score == kSuppressed) continue;
    for (unsigned j = i + 1; j < count; ++j) {
      if (items[j].score != kSuppressed && box_iou_yolo(items[i], items[j]) > threshold) items[j].score = kSuppressed;
    }
    // k never exceeds i, so packing cannot overwrite a box still to be examined.
    items[k++] = items[i];
  }
  return static_cast<int>(k);
}

int yolov3_detection_out(ai_buf *layers, YOLOV3_DESC desc, float **layer_floats, yolov3_det_mem mem, ai_buf input) {
  const int classes = desc.class_num;
  const int per_box = classes + 5;
  const unsigned per = desc.mask_group_num > 0 ? static_cast<unsigned>(desc.anchor_num) / desc.mask_group_num : 0;
  int count = 0;
  for (int layer = 0; layer < desc.bottom_num; ++layer) {
    const float *f = layer_floats[layer];
    const int lw = static_cast<int>(layers[layer].width), lh = static_cast<int>(layers[layer].height);
    const int cells = lw * lh;
    const int s = desc.anchors_scale[layer];
    const int netw = lw * s, neth = lh * s;
    if (cells <= 0) continue;
    for (int c = 0; c < cells; ++c) {
      const int col = c % lw, row = c / lw;
      for (int a = 0; a < kAnchorsPerLayer; ++a) {
        // With 9 anchors in 3 mask groups, per is 3 and layer 1 reads mask entries 3 to 5.
        const int m = desc.mask[layer * per + a];
        // Channels of one box lie cells apart. For 169 cells and 85 channels, anchor 1 of cell 5
        // starts at 5 + 169 * 85 = 14370, with its objectness at 14370 + 4 * 169 = 15046.
        const int base = c + a * cells * per_box;
        for (int ch = 0; ch < per_box; ++ch) {
          const float v = f[base + ch * cells];
          if (ch == 0 || ch == 1 || ch == 4) mem.swap_data[base + ch * cells] = sigmoid(v);
          else if (ch < 4) mem.swap_data[base + ch * cells] = v;
          else mem.class_score[ch - 5] = sigmoid(v);
        }
        const float obj = mem.swap_data[base + 4 * cells];
        for (int k = 0; k < classes; ++k) {
          const float p = mem.class_score[k] * obj;
          mem.class_score[k] = p;
          // The negated test also rejects NaN. Once 500 candidates are stored, later ones are
          // dropped whatever their score.
          if (!(p > desc.confindence_threshold) || count >= kCandidatesMax) continue;
          region_box box{};
          get_region_box(&box, mem.swap_data, desc.biases, m, base, col, row, lw, lh, netw, neth, cells);
          box.score = p;
          box.cls = k;
          // The grid stands in for the image here and has the input's proportions, so the fit has
          // no bars and the box keeps its fractions.
          correct_yolo_boxes(&box, lw, lh, netw, neth, 1);
          mem.predicts_init[count++] = box;
        }
      }
    }
  }
  qsort(mem.predicts_init, static_cast<size_t>(count), sizeof(region_box), comp);
  if (count == 0) return 0;
  // Capping after the suppression keeps the 100 best survivors.
  const int kept = std::min(yolo_nms(mem.predicts_init, static_cast<unsigned>(count), 0, desc.nms_threshold), kKeptMax);
  const double w = input.width, h = input.height;
  for (int i = 0; i < kept; ++i) {
    const region_box &b = mem.predicts_init[i];
    // Centre and size become corners in input pixels: x 0.5 and w 0.2 at width 416 give 166.4 and
    // 249.6. Classes count from 1 from here on.
    mem.final_pred[i] = yolov3_pred{static_cast<float>((b.x - b.w * 0.5) * w), static_cast<float>((b.y - b.h * 0.5) * h),
                                    static_cast<float>((b.x + b.w * 0.5) * w), static_cast<float>((b.y + b.h * 0.5) * h),
                                    b.score, b.cls + 1};
  }
  return kept;
}

int Detection_PrintResult(int count, yolov3_det_mem mem, uint16_t width, uint16_t height, zva_buffer *out) {
  // Edges are truncated to whole pixels; an edge left of or above the input
  // becomes 0.
  const auto pixel = [](float v) { return static_cast<float>(saturating_truncate<uint32_t>(v)); };
  auto *entries = static_cast<det_result *>(out->va);
  const int n = std::clamp(count, 0, DET_RESULT_MAX);
  for (int i = 0; i < n; ++i) {
    const yolov3_pred &p = mem.final_pred[i];
    entries[i] = det_result{pixel(p.x1) / width, pixel(p.y1) / height, pixel(p.x2) / width, pixel(p.y2) / height,
                            p.score, static_cast<float>(p.cls)};
  }
  out->size = static_cast<uint32_t>(sizeof(det_result) * n);
  return 0;
}

int print_detectout_info(int count, yolov3_det_mem mem) {
  if (count < 1) return count;
  int ret = 0;
  for (int i = 0; i < count; ++i) {
    const yolov3_pred &p = mem.final_pred[i];
    ret = printf("obj info: (clstype: %d score: %f [%f %f %f %f])\r\n", p.cls, static_cast<double>(p.score),
                 static_cast<double>(p.x1), static_cast<double>(p.y1), static_cast<double>(p.x2),
                 static_cast<double>(p.y2));
  }
  return ret;
}

}  // extern "C"

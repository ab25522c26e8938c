// YOLOv5 and YOLOv6 decoding: candidates from the float output layers, a
// fixed quicksort by score, per-class suppression, at most 50 entries.
#include <string.h>

#include <algorithm>

#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr int kLayersMax = 3;
constexpr int kStrides[kLayersMax] = {8, 16, 32};
// Anchor (width, height) in input pixels, per layer and anchor.
constexpr float kAnchors[kLayersMax][3][2] = {
    {{10, 13}, {16, 30}, {33, 23}}, {{30, 61}, {62, 45}, {59, 119}}, {{116, 90}, {156, 198}, {373, 326}}};
constexpr int kSortStack = 500;
// Disjoint ranges of two or more boxes: 1000 boxes never need more than 500.
constexpr int kSortMax = 2 * kSortStack;
constexpr unsigned kBoxWords = sizeof(yolo_box) / 4;

static_assert(sizeof(yolo_box) == 28 && YOLO_BOX_MAX * sizeof(yolo_box) == NET_SPEC_BYTES);

struct Grid {
  int rows, cols;
};

Grid grid_of(int layer, float input_height, float input_width) {
  const int h = static_cast<int>(input_height), w = static_cast<int>(input_width);
  return Grid{h / kStrides[layer], w / kStrides[layer]};
}

// Sorts, suppresses and writes the survivors; returns 0.
int finish(const YOLO_DESC *desc, yolo_box *boxes, int count, zva_buffer *out, float input_height, float input_width) {
  yolo_descending_sort_box(boxes, 0, count - 1, kBoxWords);
  yolo_non_maximum_suppression(boxes, static_cast<unsigned>(count), desc->nms_threshold);
  auto *entries = static_cast<det_result *>(out->va);
  int k = 0;
  for (int i = 0; i < count && k < DET_RESULT_MAX; ++i) {
    const yolo_box &b = boxes[i];
    if (b.suppressed) continue;
    entries[k++] = det_result{b.x1 / input_width, b.y1 / input_height, b.x2 / input_width, b.y2 / input_height, b.score,
                              static_cast<float>(b.cls)};
  }
  out->size = static_cast<uint32_t>(sizeof(det_result) * k);
  return 0;
}

int layers_of(const YOLO_DESC *desc) { return std::clamp(desc->bottom_num, 0, kLayersMax); }

// The value yolo_class_argmax finds (-1 start, strictly greater wins), with
// four independent running maxima so the pass is not one dependency chain.
// Equal to the sequential maximum except, at most, for the sign of a zero,
// which no threshold test can tell apart; cells that pass are decoded with
// yolo_class_argmax itself, so results stay exact.
inline float best_score(const float *s, int n) {
  float a0 = -1.0f, a1 = -1.0f, a2 = -1.0f, a3 = -1.0f;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 = a0 < s[i] ? s[i] : a0;
    a1 = a1 < s[i + 1] ? s[i + 1] : a1;
    a2 = a2 < s[i + 2] ? s[i + 2] : a2;
    a3 = a3 < s[i + 3] ? s[i + 3] : a3;
  }
  for (; i < n; ++i) a0 = a0 < s[i] ? s[i] : a0;
  a0 = a0 < a1 ? a1 : a0;
  a0 = a0 < a2 ? a2 : a0;
  return a0 < a3 ? a3 : a0;
}

// Whether a cell can make a candidate: objectness x best class score above
// the threshold, while there is room.
inline bool may_qualify(const float *objectness, const float *scores, int n, float threshold, int j) {
  return j < YOLO_BOX_MAX && *objectness * best_score(scores, n) > threshold;
}

}  // namespace

extern "C" {

int yolo_class_argmax(float *objectness, float *scores, int count, float *score_out, int *class_out) {
  float best = -1.0f;
  int index = 0;
  for (int i = 0; i < count; ++i) {
    if (best < scores[i]) {
      best = scores[i];
      index = i;
    }
  }
  *score_out = *objectness * best;
  *class_out = index;
  return 0;
}

int post_proc_yolov5(YOLO_DESC *desc, float **layers, yolo_box *boxes, zva_buffer *out, float input_height,
                     float input_width) {
  const int classes = desc->class_num;
  int j = 0;
  for (int layer = 0; layer < layers_of(desc); ++layer) {
    const Grid g = grid_of(layer, input_height, input_width);
    const double s = kStrides[layer];
    float *p = layers[layer];
    for (int a = 0; a < 3; ++a) {
      const double aw = kAnchors[layer][a][0], ah = kAnchors[layer][a][1];
      for (int y = 0; y < g.rows; ++y) {
        for (int x = 0; x < g.cols; ++x, p += classes + 5) {
          if (!may_qualify(p + 4, p + 5, classes, desc->confindence_threshold, j)) continue;
          float score;
          int cls;
          yolo_class_argmax(p + 4, p + 5, classes, &score, &cls);
          if (!(score > desc->confindence_threshold) || j >= YOLO_BOX_MAX) continue;
          const float cx = static_cast<float>((2.0 * p[0] - 0.5 + x) * s);
          const float cy = static_cast<float>((2.0 * p[1] - 0.5 + y) * s);
          const float hw = 0.5f * static_cast<float>(4.0 * p[2] * p[2] * aw);
          const float hh = 0.5f * static_cast<float>(4.0 * p[3] * p[3] * ah);
          boxes[j++] = yolo_box{cx - hw, cy - hh, cx + hw, cy + hh, score, cls, 0};
        }
      }
    }
  }
  return finish(desc, boxes, j, out, input_height, input_width);
}

int post_proc_yolov6(YOLO_DESC *desc, float **layers, yolo_box *boxes, zva_buffer *out, float input_height,
                     float input_width) {
  const int classes = desc->class_num;
  float one = 1.0f;
  int j = 0;
  for (int layer = 0; layer < layers_of(desc); ++layer) {
    const Grid g = grid_of(layer, input_height, input_width);
    const float s = static_cast<float>(kStrides[layer]);
    float *p = layers[layer];
    for (int y = 0; y < g.rows; ++y) {
      for (int x = 0; x < g.cols; ++x, p += classes + 4) {
        if (!may_qualify(&one, p + 4, classes, desc->confindence_threshold, j)) continue;
        float score;
        int cls;
        yolo_class_argmax(&one, p + 4, classes, &score, &cls);
        if (!(score > desc->confindence_threshold) || j >= YOLO_BOX_MAX) continue;
        const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
        boxes[j++] = yolo_box{(cx - p[0]) * s, (cy - p[1]) * s, (cx + p[2]) * s, (cy + p[3]) * s, score, cls, 0};
      }
    }
  }
  return finish(desc, boxes, j, out, input_height, input_width);
}

int yolo_swap_box(void *a, void *b, unsigned words) {
  auto *x = static_cast<uint32_t *>(a);
  auto *y = static_cast<uint32_t *>(b);
  for (unsigned i = 0; i < words; ++i) std::swap(x[i], y[i]);
  return 0;
}

int yolo_descending_sort_box(yolo_box *boxes, int lo, int hi, unsigned words) {
  if (hi - lo >= kSortMax) {
    ZVA_ERR("sort of %d boxes refused (at most %d).", hi - lo + 1, kSortMax);
    return -1;
  }
  struct Range {
    int lo, hi;
  } stack[kSortStack];
  int depth = 1;
  stack[0] = Range{lo, hi};
  while (depth > 0) {
    const int l = stack[depth - 1].lo, h = stack[depth - 1].hi;
    int p = l;
    if (l < h) {
      const float pivot = boxes[l].score;
      int i = l, j = h;
      for (;;) {
        bool stop = false;
        while (boxes[j].score < pivot) {
          if (--j == i) {
            p = i;
            stop = true;
            break;
          }
        }
        if (stop) break;
        if (i >= j) {
          p = i;
          break;
        }
        yolo_swap_box(&boxes[i], &boxes[j], words);
        if (++i >= j) {
          p = i;
          break;
        }
        while (boxes[i].score > pivot && i < j) {
          if (++i == j) {
            p = j;
            stop = true;
            break;
          }
        }
        if (stop) break;
        yolo_swap_box(&boxes[i], &boxes[j], words);
        if (--j <= i) {
          p = i;
          break;
        }
      }
    }
    // The right part goes on top, so it is sorted before the left one.
    if (l < p - 1) {
      stack[depth - 1] = Range{l, p - 1};
      if (p + 1 < h) stack[depth++] = Range{p + 1, h};
    } else {
      --depth;
      if (p + 1 < h) stack[depth++] = Range{p + 1, h};
    }
  }
  return 0;
}

}  // extern "C"

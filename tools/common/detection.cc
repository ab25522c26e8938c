#include "common/detection.h"

#include <stdio.h>

#include <algorithm>

#include "zva/zva.h"

namespace tools {

Detector::~Detector() {
  if (!loaded_) return;
  net_task task{};
  task.net_id = net_id_;
  zva_proc_task(TASK_TYPE_UNLOAD, &task);
}

bool Detector::load() {
  net_task task{};
  task.net_id = net_id_;
  if (zva_proc_task(TASK_TYPE_LOAD, &task) != 0) return false;
  loaded_ = true;
  input_width_ = task.input_width;
  input_height_ = task.input_height;
  return true;
}

bool Detector::detect(Nv12Frame &frame, std::vector<Detection> *out) {
  od_obj objs[kMaxObjects] = {};
  od_task task{};
  task.net_id = net_id_;
  task.score_thresh = score_thresh_;
  task.objs = objs;
  task.obj_num = kMaxObjects;
  task.frame.va = frame.bytes.data();
  task.frame.pa = 0;
  task.frame.size = static_cast<uint32_t>(frame.bytes.size());
  task.stride = static_cast<uint32_t>(frame.width);
  task.width = static_cast<uint32_t>(frame.width);
  task.height = static_cast<uint32_t>(frame.height);
  if (zva_proc_task(TASK_TYPE_OD, &task) != 0) return false;
  out->clear();
  for (unsigned i = 0; i < task.obj_num; ++i) {
    const od_obj &o = objs[i];
    const int w = frame.width - 1, h = frame.height - 1;
    out->push_back({{static_cast<int>(o.box.x1 * w + 0.5f), static_cast<int>(o.box.y1 * h + 0.5f),
                     static_cast<int>(o.box.x2 * w + 0.5f), static_cast<int>(o.box.y2 * h + 0.5f)},
                    o.score,
                    o.class_id});
  }
  return true;
}

std::string describe(const std::vector<Detection> &objects, int, int) {
  std::string text;
  char item[96];
  for (const Detection &d : objects) {
    snprintf(item, sizeof(item), "; class %d score %.2f at %d,%d-%d,%d", d.class_id, d.score, d.box.x1, d.box.y1,
             d.box.x2, d.box.y2);
    text += item;
  }
  return text;
}

namespace {

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string to_json_lines(const std::string &file, const std::vector<Detection> &objects) {
  std::string text;
  char item[160];
  for (const Detection &d : objects) {
    snprintf(item, sizeof(item), ",\"class_id\":%d,\"score\":%.4f,\"box\":[%d,%d,%d,%d]}\n", d.class_id, d.score,
             d.box.x1, d.box.y1, d.box.x2, d.box.y2);
    text += "{\"file\":" + json_string(file) + item;
  }
  return text;
}

bool write_annotated_png(const std::string &path, const Nv12Frame &frame, const std::vector<Detection> &objects,
                         std::string *error) {
  static const uint8_t kColours[][3] = {{255, 64, 64}, {64, 255, 64}, {64, 160, 255}, {255, 220, 0}, {255, 0, 255}};
  RgbPicture picture = nv12_to_rgb(frame);
  for (const Detection &d : objects) {
    const size_t c = static_cast<size_t>(std::max(0, d.class_id)) % (sizeof(kColours) / sizeof(kColours[0]));
    draw_box(&picture, d.box, kColours[c]);
  }
  return write_png(path, picture, error);
}

}  // namespace tools

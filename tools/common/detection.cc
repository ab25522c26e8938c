/*
 * Runs detection through zva_proc_task and turns the results into text, JSON lines or an annotated
 * picture. A Detector is loaded once, detect is then called for each frame, and the destructor
 * unloads the network. The output functions work on plain Detection values and need no engine;
 * without a name, pictures show the class number and JSON leaves the label out.
 */
#include "common/detection.h"

#include <stdio.h>

#include "common/annotate.h"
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
  // The input size comes back in the same task; until then both getters return 0.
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
  // Goes in as the room in objs and is read below as the number of objects found.
  task.obj_num = kMaxObjects;
  task.frame.va = frame.bytes.data();
  task.frame.pa = 0;
  task.frame.size = static_cast<uint32_t>(frame.bytes.size());
  task.stride = static_cast<uint32_t>(frame.width);
  task.width = static_cast<uint32_t>(frame.width);
  task.height = static_cast<uint32_t>(frame.height);
  if (zva_proc_task(TASK_TYPE_OD, &task) != 0) return false;
  // Done only after success, so a failed task leaves the caller's list as it was.
  out->clear();
  for (unsigned i = 0; i < task.obj_num; ++i) {
    const od_obj &o = objs[i];
    const int w = frame.width - 1, h = frame.height - 1;
    // Corners come as fractions of the frame, scaled so that 1.0 lands on the last pixel: at width
    // 640, 0.25 gives 159.75, plus 0.5, cut to 160.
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

std::string to_json_lines(const std::string &file, const std::vector<Detection> &objects, const ClassNames *names) {
  const std::string start = "{\"file\":" + json_string(file);
  if (objects.empty()) return start + ",\"objects\":0}\n";
  std::string text;
  char item[160];
  for (const Detection &d : objects) {
    text += start;
    snprintf(item, sizeof(item), ",\"class_id\":%d", d.class_id);
    text += item;
    // Appended directly rather than through item, since a name can be longer than that buffer.
    if (names != nullptr && !names->name(d.class_id).empty()) text += ",\"label\":" + json_string(names->name(d.class_id));
    snprintf(item, sizeof(item), ",\"score\":%.4f,\"box\":[%d,%d,%d,%d]}\n", d.score, d.box.x1, d.box.y1, d.box.x2,
             d.box.y2);
    text += item;
  }
  return text;
}

std::string detection_label(const Detection &d, const ClassNames *names) {
  char score[16];
  snprintf(score, sizeof score, " %.2f", d.score);
  return (names != nullptr ? names->label(d.class_id) : std::to_string(d.class_id)) + score;
}

bool write_annotated_png(const std::string &path, const Nv12Frame &frame, const std::vector<Detection> &objects,
                         const ClassNames *names, std::string *error) {
  RgbPicture picture = nv12_to_rgb(frame);
  std::vector<LabelledBox> boxes;
  // The class number doubles as the colour index, so a class keeps its hue from picture to
  // picture.
  for (const Detection &d : objects) boxes.push_back({d.box, detection_label(d, names), d.class_id});
  draw_labelled_boxes(&picture, boxes);
  return write_png(path, picture, error);
}

}  // namespace tools

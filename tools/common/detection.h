// Object detection on whole frames through the engine's task queue, shared by
// the host tools. The engine must be initialised (zva_ctx_init) first.
#ifndef TOOLS_COMMON_DETECTION_H
#define TOOLS_COMMON_DETECTION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/picture.h"

namespace tools {

struct Detection {
  PixelBox box;  // in pixels of the frame
  float score;
  int class_id;
};

class Detector {
 public:
  static constexpr int kMaxObjects = 50;

  explicit Detector(uint32_t net_id, float score_thresh = 0.5f) : net_id_(net_id), score_thresh_(score_thresh) {}
  ~Detector();
  Detector(const Detector &) = delete;
  Detector &operator=(const Detector &) = delete;

  // Queues a load task for the network. False when the engine refuses it.
  bool load();
  // Queues one detection task on the frame. False when the task fails.
  bool detect(Nv12Frame &frame, std::vector<Detection> *out);

  unsigned input_width() const { return input_width_; }
  unsigned input_height() const { return input_height_; }

 private:
  uint32_t net_id_;
  float score_thresh_;
  bool loaded_ = false;
  unsigned input_width_ = 0, input_height_ = 0;
};

// "; class 1 score 0.93 at 10,20-110,90 ..." for the objects, or "".
std::string describe(const std::vector<Detection> &objects, int width, int height);
// {"file":...,"class_id":...,"score":...,"box":[x1,y1,x2,y2]} per object,
// with "label" when the class has a name; {"file":...,"objects":0} when there
// is none, so that a picture without objects is told from a skipped one.
std::string to_json_lines(const std::string &file, const std::vector<Detection> &objects,
                          const ClassNames *names = nullptr);
// "person 0.93", or "4 0.93" for a class without a name.
std::string detection_label(const Detection &d, const ClassNames *names);
// The frame with a labelled box around each object.
bool write_annotated_png(const std::string &path, const Nv12Frame &frame, const std::vector<Detection> &objects,
                         const ClassNames *names, std::string *error);

}  // namespace tools

#endif  // TOOLS_COMMON_DETECTION_H

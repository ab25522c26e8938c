// Detection summaries arrive once per frame; the fleet gets at most a set
// number of messages a second, each counting every frame since the last.
#include <math.h>

#include "uplink/uplink_internal.h"

namespace uplink {

DetectionWindow::DetectionWindow(double per_second)
    : interval_ms_(static_cast<int64_t>(ceil(1000.0 / per_second))) {}

void DetectionWindow::add(const detection_summary &s) {
  if (frames_ == 0) first_frame_ = s.frame;
  last_frame_ = s.frame;
  ++frames_;
  ++frames_total_;
  objects_ += s.objects;
  objects_total_ += s.objects;
  uint32_t n = s.class_count < DETECTION_SUMMARY_CLASSES ? s.class_count : DETECTION_SUMMARY_CLASSES;
  for (uint32_t i = 0; i < n; ++i) classes_[s.classes[i].class_id] += s.classes[i].count;
}

bool DetectionWindow::due(int64_t now_ms) const { return frames_ > 0 && now_ms - last_ms_ >= interval_ms_; }

std::string DetectionWindow::take(int64_t now_ms) {
  std::string classes;
  for (const auto &[id, count] : classes_) {
    if (!classes.empty()) classes += ',';
    // Appended piece by piece: GCC 12 at -O3 takes "\"" + to_string() for
    // an overlapping copy.
    classes.append("\"").append(std::to_string(id)).append("\":").append(std::to_string(count));
  }
  std::string fields = "\"frames\":" + std::to_string(frames_) + ",\"objects\":" + std::to_string(objects_) +
                       ",\"classes\":{" + classes + "},\"first_frame\":" + std::to_string(first_frame_) +
                       ",\"last_frame\":" + std::to_string(last_frame_) +
                       ",\"frames_total\":" + std::to_string(frames_total_) +
                       ",\"objects_total\":" + std::to_string(objects_total_);
  frames_ = objects_ = 0;
  classes_.clear();
  last_ms_ = now_ms;
  return fields;
}

}  // namespace uplink

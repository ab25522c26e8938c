// The fleet model behind fleet-watch (see fleet.h).
#include "fleet_watch/fleet.h"

#include <json-c/json.h>
#include <stdio.h>

namespace fleet {

namespace {

// Shared by the pruning in on_message and the sum in detections_per_s. Entries older than this are
// removed, so the sum cannot look back any further.
constexpr int64_t kRateWindowMs = 10000;

// The fallback covers an absent key and a JSON null, which json-c hands out as a null pointer. A
// value of another type goes through json-c's own conversion instead.
int64_t get_int(json_object *o, const char *key, int64_t fallback = 0) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && v != nullptr ? json_object_get_int64(v) : fallback;
}

// Returns a copy, because json-c's text belongs to the object and goes away with it.
std::string get_string(json_object *o, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || v == nullptr) return "";
  const char *s = json_object_get_string(v);
  return s != nullptr ? s : "";
}

// True also for a key whose value is null; get_int then gives its fallback for it.
bool has(json_object *o, const char *key) { return json_object_object_get_ex(o, key, nullptr); }

// Gives the string as a JSON literal, with its quotes and escapes. The text is copied into out
// before the object that owns it is released.
std::string json_text(const std::string &s) {
  json_object *o = json_object_new_string_len(s.data(), static_cast<int>(s.size()));
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return out;
}

}  // namespace

// Divides by the full window however long the device has been heard: 50 objects give 5.0 per
// second, even if they all came in the last two. Ages are checked again here because pruning
// happens only when a detections message arrives; a device gone silent thus falls to 0.
double Device::detections_per_s(int64_t now_ms) const {
  uint64_t objects = 0;
  for (const auto &[at, n] : recent_objects) {
    if (now_ms - at <= kRateWindowMs) objects += n;
  }
  return static_cast<double>(objects) * 1000.0 / kRateWindowMs;
}

bool Fleet::on_message(std::string_view topic, std::string_view payload, int64_t now_ms) {
  // <prefix>/<device>/<leaf>
  if (topic.size() <= prefix_.size() + 1 || topic.substr(0, prefix_.size()) != prefix_ || topic[prefix_.size()] != '/') {
    return false;
  }
  // With the prefix "cams", the topic "cams/gate/status" gives the name "gate" and the leaf
  // "status".
  std::string_view rest = topic.substr(prefix_.size() + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string name(rest.substr(0, slash));
  std::string_view leaf = rest.substr(slash + 1);
  json_tokener *tok = json_tokener_new();
  json_object *o = json_tokener_parse_ex(tok, payload.data(), static_cast<int>(payload.size()));
  // The tokener's state has to be read before it is freed. A payload cut short leaves it waiting
  // for more, which is not success, so the message counts as unreadable.
  bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (o == nullptr || !complete || !json_object_is_type(o, json_type_object)) {
    if (o != nullptr) json_object_put(o);
    ++unreadable_;
    return false;
  }
  Device &d = devices_[name];
  d.name = name;
  // Set before the duplicate check, so a repeated message still shows that the device was heard.
  d.last_seen_ms = now_ms;
  bool taken = true;
  if (!has(o, "seq")) {
    // The broker's last will, or a clean stop: the device is offline.
    if (leaf == "status") d.online = false;
  } else {
    uint64_t seq = static_cast<uint64_t>(get_int(o, "seq"));
    uint64_t epoch = static_cast<uint64_t>(get_int(o, "epoch"));
    // A last_seq of 0 stands for nothing seen yet in this epoch, so the first message counts no
    // gap, whatever its number.
    if (epoch != d.epoch) {
      d.epoch = epoch;  // a new spool, a new numbering
      d.last_seq = 0;
    }
    if (seq <= d.last_seq) {
      ++d.duplicates;
      taken = false;
    } else {
      // After number 7, a message 10 adds 2 gaps, for 8 and 9. Should 8 still come later, it
      // counts as a duplicate and the gaps stay as they are.
      if (d.last_seq != 0 && seq > d.last_seq + 1) d.gaps += seq - d.last_seq - 1;
      // Advanced before the leaf is looked at: the leaves share one numbering, and skipping an
      // unknown one would show up as a gap at the next message.
      d.last_seq = seq;
      if (leaf == "status") {
        d.online = get_int(o, "online") != 0;
        d.state = get_string(o, "state");
        d.restarts = static_cast<int>(get_int(o, "restarts"));
        d.uptime = static_cast<long>(get_int(o, "uptime"));
        d.spool_dropped = static_cast<uint64_t>(get_int(o, "spool_dropped"));
      } else if (leaf == "exception") {
        ExceptionEvent e;
        e.seq = seq;
        e.event = static_cast<int>(get_int(o, "event"));
        e.init_restart = static_cast<int>(get_int(o, "init_restart"));
        e.direct_restart = static_cast<int>(get_int(o, "direct_restart"));
        e.recorded = static_cast<long>(get_int(o, "recorded"));
        e.line = get_string(o, "line");
        e.arrived_ms = now_ms;
        d.has_exception = true;
        d.last_exception = e;
        if (keep_exceptions_) d.exceptions.push_back(e);
      } else if (leaf == "log") {
        ++d.log_lines;
        d.last_log = get_string(o, "line");
      } else if (leaf == "detections") {
        d.frames_total = static_cast<uint64_t>(get_int(o, "frames_total"));
        d.objects_total = static_cast<uint64_t>(get_int(o, "objects_total"));
        // Stamped with the arrival, so messages the broker kept back count as recent when they are
        // delivered together.
        d.recent_objects.emplace_back(now_ms, static_cast<uint64_t>(get_int(o, "objects")));
        // Arrivals are appended in the order of a monotonic clock, so the oldest is in front and
        // the loop can stop at the first one within the window.
        while (!d.recent_objects.empty() && now_ms - d.recent_objects.front().first > kRateWindowMs) {
          d.recent_objects.pop_front();
        }
      }
    }
  }
  json_object_put(o);
  return taken;
}

// Free text goes through json_text so that quotes or control characters in it cannot break the
// line; a device without an exception shows null.
std::string device_json(const Device &d, int64_t now_ms) {
  char rate[32];
  snprintf(rate, sizeof rate, "%.2f", d.detections_per_s(now_ms));
  std::string out = "{\"device\":" + json_text(d.name) + ",\"online\":" + (d.online ? "true" : "false") +
                    ",\"state\":" + json_text(d.state) + ",\"restarts\":" + std::to_string(d.restarts) +
                    ",\"last_exception\":";
  out += d.has_exception ? json_text(d.last_exception.line) : "null";
  out += ",\"detections_per_s\":" + std::string(rate) +
         ",\"last_seen_ms_ago\":" + std::to_string(now_ms - d.last_seen_ms) +
         ",\"duplicates\":" + std::to_string(d.duplicates) + ",\"gaps\":" + std::to_string(d.gaps) +
         ",\"spool_dropped\":" + std::to_string(d.spool_dropped) + "}";
  return out;
}

std::string table_header() {
  char line[160];
  snprintf(line, sizeof line, "%-20s %-7s %-15s %8s %-24s %7s %9s", "DEVICE", "ONLINE", "STATE", "RESTARTS",
           "LAST EXCEPTION", "DET/S", "SEEN");
  return line;
}

std::string device_row(const Device &d, int64_t now_ms) {
  char line[256];
  char seen[32];
  snprintf(seen, sizeof seen, "%.1fs ago", static_cast<double>(now_ms - d.last_seen_ms) / 1000.0);
  snprintf(line, sizeof line, "%-20.20s %-7s %-15.15s %8d %-24.24s %7.2f %9s", d.name.c_str(), d.online ? "yes" : "no",
           d.state.c_str(), d.restarts, d.has_exception ? d.last_exception.line.c_str() : "-",
           d.detections_per_s(now_ms), seen);
  return line;
}

}  // namespace fleet

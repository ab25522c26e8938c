// What a watcher knows of a fleet, built from the messages the devices'
// uplinks publish under <prefix>/<device>/{status,exception,detections,log}.
// Delivery is at least once: every message of a device carries its spool's
// epoch and a sequence number, and a message whose number is not above the
// last one seen from the same epoch is a duplicate and dropped.
#ifndef TOOLS_FLEET_WATCH_FLEET_H
#define TOOLS_FLEET_WATCH_FLEET_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

struct ExceptionEvent {
  uint64_t seq = 0;
  int event = 0;
  int init_restart = 0;
  int direct_restart = 0;
  long recorded = 0;  // when the monitor recorded it, seconds since the epoch
  std::string line;   // as the monitor wrote it
  int64_t arrived_ms = 0;  // on the watcher's clock
};

struct Device {
  std::string name;
  bool online = false;
  std::string state = "unknown";
  int restarts = 0;
  long uptime = 0;
  uint64_t spool_dropped = 0;
  uint64_t epoch = 0;
  uint64_t last_seq = 0;
  uint64_t duplicates = 0;
  uint64_t gaps = 0;  // numbers never seen: messages lost before the broker had them
  bool has_exception = false;
  ExceptionEvent last_exception;
  std::vector<ExceptionEvent> exceptions;  // every one, in order, when kept
  uint64_t frames_total = 0, objects_total = 0;
  uint64_t log_lines = 0;  // forwarded from the monitor's log ring
  std::string last_log;
  int64_t last_seen_ms = 0;
  std::deque<std::pair<int64_t, uint64_t>> recent_objects;  // arrival, objects
  double detections_per_s(int64_t now_ms) const;
};

class Fleet {
 public:
  explicit Fleet(std::string prefix, bool keep_exceptions = false)
      : prefix_(std::move(prefix)), keep_exceptions_(keep_exceptions) {}
  // One message; false when it was not a fleet message or was a duplicate.
  // now_ms is the arrival time on the watcher's monotonic clock.
  bool on_message(std::string_view topic, std::string_view payload, int64_t now_ms);
  const std::map<std::string, Device> &devices() const { return devices_; }
  const std::string &prefix() const { return prefix_; }
  uint64_t unreadable() const { return unreadable_; }

 private:
  std::string prefix_;
  bool keep_exceptions_;
  std::map<std::string, Device> devices_;
  uint64_t unreadable_ = 0;
};

// One device as a JSON line, and as a line of the terminal table.
std::string device_json(const Device &d, int64_t now_ms);
std::string device_row(const Device &d, int64_t now_ms);
std::string table_header();

}  // namespace fleet

#endif

// The uplink's parts, for its main loop and its tests. Everything runs on
// the main loop's one thread; nothing here takes a lock.
#ifndef UPLINK_UPLINK_INTERNAL_H
#define UPLINK_UPLINK_INTERNAL_H

#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "log_ring_reader.h"
#include "uplink/uplink.h"

struct mosquitto;

namespace uplink {

// ---- Operating-system calls, replaced by the tests ----
struct uplink_os {
  int64_t (*monotonic_ms)();
  long (*wall_clock)();  // seconds since the epoch
  long (*uptime)();      // whole seconds since boot
  int (*fstat)(int fd, struct stat *st);
};
extern const uplink_os kUplinkRealOs;
extern uplink_os g_uplink_os;

// Diagnostic line on standard output, written at once.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Configuration: a small key=value file, readable by root only ----
constexpr const char kDefaultConfigFile[] = "/config/uplink.conf";
constexpr const char kExceptionFile[] = "/tmp/exception_file";

struct Config {
  std::string device;  // names the device's topics: <prefix>/<device>/...
  std::string prefix;
  std::string host = "localhost";  // a path starting with '/' is a Unix socket
  int port = 8883;
  std::string cafile;  // the broker's certificate is checked against it
  std::string certfile, keyfile;  // a client certificate, or
  std::string username, password;  // a password (both may be given)
  int keepalive_s = 30;
  int status_period_s = 30;
  double detections_per_s = 1.0;
  std::string spool_dir = "/tmp/uplink";
  uint64_t spool_max_bytes = 4u << 20;
  int retry_min_ms = 500;
  int retry_max_ms = 10000;
  bool forward_log = false;  // the monitor's log ring, line by line, to <prefix>/<device>/log
};

// Reads the settings from text; on failure error names the line and why.
bool parse_config(std::string_view text, Config *config, std::string *error);
// Opens path (no symbolic link), refuses it unless it is a regular file
// owned by root with no access for group or others, then parses it.
bool load_config(const char *path, Config *config, std::string *error);
// Whether s may stand in a topic: no wildcard, no separator, not empty.
bool topic_level_ok(std::string_view s);

// ---- One line of the monitor's exception file ----
struct ExceptionLine {
  int event = 0;
  int init_restart = 0;
  int direct_restart = 0;
  long time = 0;
};
// "%d,%d,%d,%ld" and nothing else; false for any other text.
bool parse_exception_line(std::string_view line, ExceptionLine *out);

// Follows a file that only grows: hands out each complete line once with
// the offset just after it. A file shorter than the position was replaced
// (the device restarted its /tmp): reading starts again at its beginning.
class LineFollower {
 public:
  explicit LineFollower(std::string path) : path_(std::move(path)) {}
  // Calls fn for every complete line from offset on, until it answers
  // false; returns the offset after the last line it took.
  int64_t read_from(int64_t offset, const std::function<bool(std::string_view line, int64_t end)> &fn) const;

 private:
  std::string path_;
};

// ---- The main application's state, as the fleet sees it ----
class AppState {
 public:
  // A state report's name (message 38).
  void on_report(std::string_view name);
  // An exception line recorded by the monitor; restarts are counted.
  void on_exception(const ExceptionLine &line, bool counted_before = false);
  const char *state() const { return state_; }
  int restarts() const { return restarts_; }
  // True once after every change of state or count.
  bool take_change();

 private:
  void set(const char *s);
  const char *state_ = "unknown";
  int restarts_ = 0;
  bool changed_ = true;
};

// ---- Detection summaries, rate-limited with their counts kept ----
class DetectionWindow {
 public:
  explicit DetectionWindow(double per_second);
  void add(const detection_summary &s);
  // Something to publish, and the rate allows it at now_ms.
  bool due(int64_t now_ms) const;
  // The JSON payload of everything since the last one (fields only, no
  // braces: the caller adds seq and device); starts a new window.
  std::string take(int64_t now_ms);
  uint64_t frames_total() const { return frames_total_; }

 private:
  int64_t interval_ms_;
  int64_t last_ms_ = INT64_MIN / 2;
  uint64_t frames_ = 0, objects_ = 0, frames_total_ = 0, objects_total_ = 0;
  uint32_t first_frame_ = 0, last_frame_ = 0;
  std::map<int32_t, uint64_t> classes_;
};

// ---- The on-disk spool: every message, in order, until the broker has it ----
// Two files in its folder: "spool", the records appended one after another
// (header, topic, payload), and "state", rewritten whole (write, rename) with
// the spool's epoch, the first unacknowledged sequence number, the next one
// and the exception file's read position. The spool holds at most max_bytes
// of records; the oldest unacknowledged are dropped (and counted) to make
// room. A record torn by a crash is cut off when the spool is opened.
struct SpoolRecord {
  uint64_t seq = 0;
  int64_t exception_end = -1;  // the exception file's read position after this line, or -1
  bool retain = false;
  std::string topic, payload;
};

class Spool {
 public:
  ~Spool();
  bool open(const std::string &dir, uint64_t max_bytes, std::string *error);
  // The sequence number the next append must carry.
  uint64_t next_seq() const { return next_seq_; }
  uint64_t head_seq() const { return entries_.empty() ? next_seq_ : entries_.front().seq; }
  uint64_t epoch() const { return epoch_; }
  // The exception file's read position after the newest record that has one.
  int64_t exception_offset() const { return exception_offset_; }
  uint64_t dropped() const { return dropped_; }
  size_t pending() const { return entries_.size(); }
  uint64_t pending_bytes() const { return live_bytes_; }
  // record.seq must be next_seq(). False when it cannot be written.
  bool append(const SpoolRecord &record);
  // Reads the pending record with that sequence number.
  bool read(uint64_t seq, SpoolRecord *record) const;
  // The broker has the record: it leaves the spool once all before it have.
  void ack(uint64_t seq);
  // Writes the state file if it is out of date; compacts the spool file
  // when most of it has been acknowledged.
  void sync();

 private:
  struct Entry {
    uint64_t seq;
    uint64_t offset;
    uint32_t size;
    bool acked;
  };
  bool write_state();
  bool compact();
  bool scan(std::string *error);

  std::string dir_;
  int fd_ = -1;
  uint64_t max_bytes_ = 0;
  uint64_t file_size_ = 0;
  uint64_t live_bytes_ = 0;
  uint64_t epoch_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t saved_head_ = 0;
  int64_t exception_offset_ = 0;
  uint64_t dropped_ = 0;
  bool state_dirty_ = false;
  std::deque<Entry> entries_;
};

// ---- The link to the broker ----
// Connects with TLS (the broker's certificate checked against the CA file
// and its name against the host), a persistent session and a last will that
// marks the device offline; publishes the spool in order with QoS 1, at
// most kWindow unacknowledged at a time; a lost or refused connection is
// retried with growing, jittered delays, each time saying why.
class Link {
 public:
  static constexpr int kWindow = 32;
  Link(const Config &config, Spool *spool);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // For the caller's select: the socket (-1 when none) and whether it
  // waits to write.
  int fd() const;
  bool want_write() const;
  void on_readable();
  void on_writable();
  // Connects when due, keeps the connection alive, publishes what the
  // window allows. Returns true once after every new connection.
  bool tick(int64_t now_ms);
  bool connected() const { return state_ == State::kConnected; }
  // Marks the device offline and closes the connection cleanly.
  void close_cleanly();

  const std::string &status_topic() const { return status_topic_; }
  std::string offline_payload() const;

 private:
  enum class State { kIdle, kConnecting, kConnected };
  static void on_connect_cb(mosquitto *m, void *self, int rc);
  static void on_disconnect_cb(mosquitto *m, void *self, int rc);
  static void on_publish_cb(mosquitto *m, void *self, int mid);
  static void on_log_cb(mosquitto *m, void *self, int level, const char *text);
  // A loop call's result: anything but success ends the connection.
  void note_io(int rc);
  bool start_connect(int64_t now_ms);
  void fail(const std::string &why, int64_t now_ms);
  void drop_client();
  void publish_window();

  const Config &config_;
  Spool *spool_;
  mosquitto *mosq_ = nullptr;
  State state_ = State::kIdle;
  bool lost_ = false;
  bool fresh_connection_ = false;
  std::string lost_reason_;
  std::string last_error_;
  int attempts_ = 0;
  int64_t next_attempt_ms_ = 0;
  uint64_t send_seq_ = 0;
  std::map<int, uint64_t> inflight_;  // message id -> sequence number
  std::minstd_rand jitter_;
  std::string status_topic_;
  std::string where_;
};

// ---- The daemon ----
struct Paths {
  std::string exception_file = kExceptionFile;
};

class Daemon {
 public:
  Daemon(Config config, Paths paths = {});
  // Opens the spool and joins the bus; false (and said why) on failure.
  bool start();
  // The main loop, until *stop becomes non-zero.
  int run(volatile int *stop);

  // The parts of one pass, also driven by the tests.
  void on_state_report(std::string_view name);
  void on_detection(const detection_summary &s);
  void poll_exceptions();
  // New lines of the monitor's log ring, when forward_log is set.
  void poll_log(int64_t now_ms);
  void publish_due(int64_t now_ms, bool force_status = false);
  Spool &spool() { return spool_; }
  const AppState &app() const { return app_; }

 private:
  bool enqueue(const std::string &topic, const std::string &fields, bool retain, int64_t exception_end = -1);
  std::string topic(const char *leaf) const;

  Config config_;
  Paths paths_;
  Spool spool_;
  Link link_;
  int64_t exception_offset_ = 0;
  bool spool_failing_ = false;
  int64_t last_sync_ms_ = 0;
  logring::Reader log_ring_;
  std::vector<std::string> log_seen_;
  bool log_primed_ = false;
  int64_t last_log_poll_ms_ = INT64_MIN / 2;
  AppState app_;
  DetectionWindow detections_;
  LineFollower exceptions_;
  int64_t last_status_ms_ = INT64_MIN / 2;
  long started_ = 0;
};

// The whole program: options, configuration, the loop.
int uplink_main(int argc, char **argv);

}  // namespace uplink

#endif

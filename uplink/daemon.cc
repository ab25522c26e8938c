// The uplink's main loop: the bus (the main application's state reports and
// detection summaries), the monitor's exception file and the broker, all on
// one thread, with a pass at least every kPassMs.
#include <errno.h>
#include <mosquitto.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "qmb/msg.h"
#include "qmb/qmb.h"
#include "common/json_text.h"
#include "uplink/uplink_internal.h"

#ifndef UPLINK_VERSION
#define UPLINK_VERSION "0"
#endif

namespace uplink {

namespace {

constexpr size_t kKovaStateLen = 68;
constexpr int64_t kPassMs = 100;
constexpr int64_t kSyncMs = 1000;
constexpr int64_t kLogPollMs = 500;

Daemon *g_daemon = nullptr;

// State reports and summaries decide what the fleet is told about the
// device, so only root or the uplink's own user may send them.
bool sender_allowed(qmb_handler *h) {
  // An impossible uid to start with; the && below means uid is looked at only when the call has
  // filled it in.
  uint32_t uid = static_cast<uint32_t>(-1);
  return qmb_get_sender_cred(h, &uid, nullptr) == 0 && (uid == 0 || uid == geteuid());
}

int state_report_cb(qmb_handler *h, const void *payload, int length, uint32_t) {
  if (payload == nullptr || length != static_cast<int>(kKovaStateLen) || !sender_allowed(h)) return -1;
  const char *name = static_cast<const char *>(payload);
  // The name may fill all 64 bytes with no terminating zero, so strnlen stops the search there.
  // The length check above has already made sure that those 64 bytes exist.
  g_daemon->on_state_report(std::string_view(name, strnlen(name, 64)));
  return 0;
}

int detection_cb(qmb_handler *h, const void *payload, int length, uint32_t) {
  if (payload == nullptr || length != static_cast<int>(sizeof(detection_summary)) || !sender_allowed(h)) return -1;
  detection_summary s;
  // The length has been checked to equal sizeof s, so the copy reads exactly the payload. Copying
  // also avoids relying on the alignment of the bus's buffer.
  memcpy(&s, payload, sizeof s);
  g_daemon->on_detection(s);
  return 0;
}

std::string versions() {
  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  char text[160];
  snprintf(text, sizeof text, "{\"uplink\":\"%s\",\"bus\":%u,\"mosquitto\":\"%d.%d.%d\"}", UPLINK_VERSION, QMB_VERSION,
           major, minor, revision);
  return text;
}

}  // namespace

Daemon::Daemon(Config config, Paths paths)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      link_(config_, &spool_),
      detections_(config_.detections_per_s),
      exceptions_(paths_.exception_file) {}

std::string Daemon::topic(const char *leaf) const { return config_.prefix + "/" + config_.device + "/" + leaf; }

// Wraps fields, a run of JSON members without braces, in the envelope common to all spooled
// messages and appends the result to the spool. Nothing is sent here: Link::publish_window reads
// it back from the spool. False means the record was not stored. A negative exception_end leaves
// the spool's saved position in the exception file alone.
bool Daemon::enqueue(const std::string &topic, const std::string &fields, bool retain, int64_t exception_end) {
  SpoolRecord r;
  // append() refuses a record whose number is not the spool's next one, so the number is taken
  // here and nothing may be appended in between.
  r.seq = spool_.next_seq();
  r.exception_end = exception_end;
  r.retain = retain;
  r.topic = topic;
  r.payload = "{\"seq\":" + std::to_string(r.seq) + ",\"epoch\":" + std::to_string(spool_.epoch()) +
              ",\"device\":" + tools::json_string(config_.device) + "," + fields +
              ",\"time\":" + std::to_string(g_uplink_os.wall_clock()) + "}";
  if (!spool_.append(r)) {
    // Only the first failure in a row is reported; otherwise a full disk would print a line on
    // every pass. A successful append arms the message again.
    if (!spool_failing_) say("uplink: cannot write the spool in %s: %s\n", config_.spool_dir.c_str(), strerror(errno));
    spool_failing_ = true;
    return false;
  }
  spool_failing_ = false;
  return true;
}

bool Daemon::start() {
  std::string error;
  if (!spool_.open(config_.spool_dir, config_.spool_max_bytes, &error)) {
    say("uplink: %s\n", error.c_str());
    return false;
  }
  started_ = g_uplink_os.uptime();
  exception_offset_ = spool_.exception_offset();
  // Lines read by an earlier run are not sent again, but their restarts count.
  int64_t limit = exception_offset_;
  // Replays the file from its beginning up to the saved offset. With a limit of 120 and lines
  // ending at 50, 120 and 180, the first two are counted, the third is refused, and seen is 120;
  // poll_exceptions() then begins with the third.
  int64_t seen = exceptions_.read_from(0, [&](std::string_view line, int64_t end) {
    if (end > limit) return false;
    ExceptionLine e;
    if (parse_exception_line(line, &e)) app_.on_exception(e, true);
    return true;
  });
  if (seen < limit) exception_offset_ = seen;  // the file was replaced
  // Must be set before the handlers are attached: both bus callbacks use g_daemon without checking
  // it.
  g_daemon = this;
  // The message box lives as long as the process; a later daemon in the
  // same process (the tests') finds it joined.
  static bool joined = false;
  if (!joined && (msg_box_init(UPLINK_BUS_ID) != 0 || msg_attach_handler(MSG_STATE_REPORT_MSG, state_report_cb) != 0 ||
                  msg_attach_handler(DETECTION_SUMMARY_MSG, detection_cb) != 0)) {
    say("uplink: cannot join the bus as %u\n", UPLINK_BUS_ID);
    return false;
  }
  joined = true;
  say("uplink: device %s, topics %s/%s/#, spool %s (%zu pending)\n", config_.device.c_str(), config_.prefix.c_str(),
      config_.device.c_str(), config_.spool_dir.c_str(), spool_.pending());
  return true;
}

void Daemon::on_state_report(std::string_view name) { app_.on_report(name); }

void Daemon::on_detection(const detection_summary &s) { detections_.add(s); }

void Daemon::poll_exceptions() {
  // Each line's end offset is stored in the same spool record as its message. Spool::scan()
  // recovers the offset from the records, so after a crash the file position agrees with the
  // messages that were really kept, even if the state file is older.
  const std::string t = topic("exception");
  exception_offset_ = exceptions_.read_from(exception_offset_, [&](std::string_view line, int64_t end) {
    ExceptionLine e;
    std::string fields;
    if (parse_exception_line(line, &e)) {
      fields = "\"event\":" + std::to_string(e.event) + ",\"init_restart\":" + std::to_string(e.init_restart) +
               ",\"direct_restart\":" + std::to_string(e.direct_restart) +
               ",\"recorded\":" + std::to_string(e.time) +
               ",\"line\":" + tools::json_string(std::string(line));
    } else {
      // A line that does not parse is still sent, as raw text with a mark, and the offset moves
      // past it, so it cannot hold up the lines behind it.
      fields = "\"line\":" + tools::json_string(std::string(line)) + ",\"unparsed\":true";
    }
    // Returning false makes read_from() stop with the offset before this line, so the next pass
    // tries it again. The line is counted below only once it is stored, so a retry does not count
    // it twice.
    if (!enqueue(t, fields, false, end)) return false;
    app_.on_exception(e);
    return true;
  });
}

void Daemon::poll_log(int64_t now_ms) {
  // The loop passes far more often than the log needs reading; this keeps looks at the ring at
  // least kLogPollMs apart.
  if (!config_.forward_log || now_ms - last_log_poll_ms_ < kLogPollMs) return;
  last_log_poll_ms_ = now_ms;
  std::string error;
  // The monitor may come after the uplink, or start again with a new ring.
  if (!log_ring_.attached() && !log_ring_.attach(&error)) return;
  if (!log_ring_.changed()) return;
  std::vector<std::string> lines;
  if (!log_ring_.snapshot(&lines, &error)) return;
  // What the ring held when the uplink started is not sent: a restarted
  // uplink would send it again.
  size_t from = log_primed_ ? logring::first_new(log_seen_, lines) : lines.size();
  log_primed_ = true;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!enqueue(topic("log"), "\"line\":" + tools::json_string(lines[i]), false)) break;
  }
  // This snapshot becomes the one that first_new() compares the next against.
  log_seen_.swap(lines);
}

void Daemon::publish_due(int64_t now_ms, bool force_status) {
  // take_change() stands first so that it is called on every pass; placed after force_status, it
  // would be skipped on a forced one.
  if (app_.take_change() || force_status || now_ms - last_status_ms_ >= config_.status_period_s * 1000LL) {
    long uptime = g_uplink_os.uptime();
    std::string fields = "\"online\":true,\"state\":" + tools::json_string(app_.state()) +
                         ",\"restarts\":" + std::to_string(app_.restarts()) + ",\"uptime\":" + std::to_string(uptime) +
                         ",\"uplink_uptime\":" + std::to_string(uptime - started_) + ",\"versions\":" + versions() +
                         ",\"spool_pending\":" + std::to_string(spool_.pending()) +
                         ",\"spool_dropped\":" + std::to_string(spool_.dropped());
    // Retained, so that a subscriber who comes later gets the latest status at once. It shares its
    // topic with the link's offline message, and each replaces the other at the broker.
    if (enqueue(topic("status"), fields, true)) last_status_ms_ = now_ms;
  }
  // due() must be asked before take(), which empties the window and restarts the interval. With no
  // frames since the last message nothing is due, so an idle device sends no empty summaries.
  if (detections_.due(now_ms)) enqueue(topic("detections"), detections_.take(now_ms), false);
  // Saving on every acknowledgement would rewrite the state file constantly. The price is that a
  // crash can forget about a second of acknowledgements; those messages then go out again under
  // their old numbers.
  if (now_ms - last_sync_ms_ >= kSyncMs) {
    spool_.sync();
    last_sync_ms_ = now_ms;
  }
}

int Daemon::run(volatile int *stop) {
  const int bus_fd = msg_get_fd();
  while (!*stop) {
    // Built anew on every pass: select() overwrites the sets, and the link's descriptor changes or
    // disappears as connections come and go.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(bus_fd, &readable);
    int top = bus_fd;
    const int link_fd = link_.fd();
    if (link_fd >= 0) {
      FD_SET(link_fd, &readable);
      // Watched for writing only while output is waiting. An idle socket is nearly always
      // writable, and select() would then return at once on every pass.
      if (link_.want_write()) FD_SET(link_fd, &writable);
      if (link_fd > top) top = link_fd;
    }
    // Also set on every pass, since Linux's select() changes it. 100 ms gives 100000 microseconds,
    // below the one second that tv_usec must not reach.
    timeval tv{0, static_cast<suseconds_t>(kPassMs * 1000)};
    int n = select(top + 1, &readable, &writable, nullptr, &tv);
    // A signal is no error: the rest of the pass runs without touching the sets, and the loop
    // condition then sees a stop request.
    if (n < 0 && errno != EINTR) {
      say("uplink: select failed: %s\n", strerror(errno));
      return 1;
    }
    if (n > 0) {
      if (FD_ISSET(bus_fd, &readable)) msg_recv_handler(bus_fd);
      if (link_fd >= 0 && FD_ISSET(link_fd, &readable)) link_.on_readable();
      if (link_fd >= 0 && FD_ISSET(link_fd, &writable)) link_.on_writable();
    }
    const int64_t now = g_uplink_os.monotonic_ms();
    // Messages are queued before the link's tick, so that what this pass produces can leave in the
    // same pass.
    poll_exceptions();
    poll_log(now);
    publish_due(now);
    if (link_.tick(now)) {
      // A new connection: tell the fleet at once that the device is back.
      publish_due(now, true);
      // The first tick had already filled the window before the forced status was queued; this one
      // sends the status now if the window has room.
      link_.tick(now);
    }
  }
  spool_.sync();
  link_.close_cleanly();
  return 0;
}

}  // namespace uplink

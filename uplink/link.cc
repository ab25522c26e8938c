// The uplink's connection to the broker over libmosquitto, driven by the
// daemon's own select loop (no thread of libmosquitto's): every callback
// below runs inside mosquitto_loop_read/write, on the main thread.
#include <mosquitto.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "common/json_text.h"
#include "uplink/mqtt_login.h"
#include "uplink/uplink_internal.h"

namespace uplink {

Link::Link(const Config &config, Spool *spool) : config_(config), spool_(spool) {
  status_topic_ = config.prefix + "/" + config.device + "/status";
  where_ = mqtt_host_is_unix_socket(config.host) ? config.host : config.host + ":" + std::to_string(config.port);
  // Only a starting value: start_connect() sets it again for each connection.
  send_seq_ = spool->head_seq();
  // Devices started together must not retry together: the seed differs by
  // device and by start.
  jitter_.seed(static_cast<unsigned>(std::hash<std::string>{}(config.device) ^
                                     static_cast<size_t>(g_uplink_os.monotonic_ms()) ^ static_cast<size_t>(getpid())));
}

Link::~Link() { drop_client(); }

// Used both as the will and as the farewell in close_cleanly(). It does not pass through the
// spool, so it has no sequence number.
std::string Link::offline_payload() const {
  return "{\"device\":" + tools::json_string(config_.device) + ",\"online\":false}";
}

int Link::fd() const { return mosq_ != nullptr ? mosquitto_socket(mosq_) : -1; }

bool Link::want_write() const { return mosq_ != nullptr && mosquitto_want_write(mosq_); }

// Only marks the connection as lost; tick() tears it down later, because the client must not be
// destroyed inside its own callbacks. The first reason is kept: a callback may have recorded a
// loss before the loop call returns its own error.
void Link::note_io(int rc) {
  if (rc != MOSQ_ERR_SUCCESS && !lost_) {
    lost_ = true;
    lost_reason_ = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
  }
}

void Link::on_readable() {
  if (mosq_ != nullptr) note_io(mosquitto_loop_read(mosq_, 16));
}

void Link::on_writable() {
  if (mosq_ != nullptr) note_io(mosquitto_loop_write(mosq_, 16));
}

void Link::on_connect_cb(mosquitto *, void *self, int rc) {
  Link *l = static_cast<Link *>(self);
  if (rc == 0) {
    l->state_ = State::kConnected;
    l->fresh_connection_ = true;
    // The delays start again from the shortest only once the broker has accepted the log-in, so a
    // broker that keeps refusing is asked less and less often.
    l->attempts_ = 0;
  } else {
    l->lost_ = true;
    l->lost_reason_ = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
  }
}

void Link::on_disconnect_cb(mosquitto *, void *self, int rc) {
  Link *l = static_cast<Link *>(self);
  if (!l->lost_) {
    l->lost_ = true;
    l->lost_reason_ = rc == 0 ? "closed" : "connection lost";
  }
}

// At QoS 1 this runs when the broker has acknowledged the message. inflight_ turns libmosquitto's
// message id into the spool's sequence number, and only then may the spool let the record go.
void Link::on_publish_cb(mosquitto *, void *self, int mid) {
  Link *l = static_cast<Link *>(self);
  auto it = l->inflight_.find(mid);
  if (it == l->inflight_.end()) return;
  l->spool_->ack(it->second);
  l->inflight_.erase(it);
}

void Link::on_log_cb(mosquitto *, void *self, int level, const char *text) {
  // libmosquitto tells the reason of a failed TLS handshake only here.
  if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Link *>(self)->last_error_ = text;
}

void Link::drop_client() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  // Message ids belong to one client. An old entry could match an id of the next client and
  // acknowledge the wrong record. The records themselves stay in the spool.
  inflight_.clear();
  state_ = State::kIdle;
}

void Link::fail(const std::string &why, int64_t now_ms) {
  drop_client();
  // Delays grow from the shortest to the longest; a jitter of a quarter
  // keeps a fleet from coming back all at the same instant.
  int64_t delay = config_.retry_min_ms;
  // With a shortest delay of 1000 ms, a longest of 60000 and attempts_ at 3, delay becomes 8000;
  // the jitter line then gives 6000 plus 0 to 4000, so 6 to 10 s. Stopping at the longest delay
  // keeps a large attempts_ from overflowing it.
  for (int i = 0; i < attempts_ && delay < config_.retry_max_ms; ++i) delay *= 2;
  if (delay > config_.retry_max_ms) delay = config_.retry_max_ms;
  delay = delay * 3 / 4 + static_cast<int64_t>(jitter_() % static_cast<unsigned>(delay / 2 + 1));
  ++attempts_;
  next_attempt_ms_ = now_ms + delay;
  std::string detail = last_error_.empty() ? "" : " (" + last_error_ + ")";
  say("uplink: %s: %s%s; retrying in %.1f s\n", where_.c_str(), why.c_str(), detail.c_str(),
      static_cast<double>(delay) / 1000.0);
  last_error_.clear();
}

bool Link::start_connect(int64_t now_ms) {
  const std::string client_id = "uplink-" + config_.prefix + "-" + config_.device;
  // A persistent session: the broker keeps what it has not yet delivered of
  // ours across a lost connection.
  mosq_ = mosquitto_new(client_id.c_str(), false, this);
  if (mosq_ == nullptr) {
    fail("out of memory", now_ms);
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The same limit as in publish_window(), so libmosquitto need not hold back messages that the
  // link counts as sent.
  mosquitto_max_inflight_messages_set(mosq_, kWindow);
  mosquitto_connect_callback_set(mosq_, on_connect_cb);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect_cb);
  mosquitto_publish_callback_set(mosq_, on_publish_cb);
  mosquitto_log_callback_set(mosq_, on_log_cb);
  int rc = mqtt_set_login(
      mosq_, {config_.cafile, config_.certfile, config_.keyfile, config_.username, config_.password});
  const std::string offline = offline_payload();
  if (rc == MOSQ_ERR_SUCCESS) {
    // The will travels in the connect request, so it must be set before connecting. The broker
    // publishes it, retained, when the device vanishes without a proper disconnect.
    rc = mosquitto_will_set(mosq_, status_topic_.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    fail(std::string("cannot set the connection up: ") + mosquitto_strerror(rc), now_ms);
    return false;
  }
  // Cleared before connecting: a loss left from the previous client would make the next tick()
  // drop this one, while clearing it later could erase a new loss.
  lost_ = false;
  const int port = mqtt_host_is_unix_socket(config_.host) ? 0 : config_.port;
  rc = mosquitto_connect(mosq_, config_.host.c_str(), port, config_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    fail(std::string("cannot connect: ") + (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc)), now_ms);
    return false;
  }
  state_ = State::kConnecting;
  // Everything the broker has not acknowledged goes again, in order; what
  // it already had arrives twice and the consumer drops it by its number.
  send_seq_ = spool_->head_seq();
  return true;
}

void Link::publish_window() {
  // A full spool drops its oldest records, which can move the head past what was to be sent next.
  if (send_seq_ < spool_->head_seq()) send_seq_ = spool_->head_seq();
  SpoolRecord r;
  while (send_seq_ < spool_->next_seq() && inflight_.size() < static_cast<size_t>(kWindow)) {
    if (!spool_->read(send_seq_, &r)) {
      ++send_seq_;
      continue;
    }
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()), r.payload.data(), 1,
                               r.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      // send_seq_ has not moved, so this record is still due; the next tick() drops the connection
      // and sets up a retry.
      lost_ = true;
      lost_reason_ = std::string("publish failed: ") + mosquitto_strerror(rc);
      return;
    }
    inflight_[mid] = send_seq_++;
  }
}

// One step of the connection: a loss noted since the last call is cleaned up first, then a new
// attempt is made if its time has come, then keepalive work is done and the window filled. Returns
// true once for each accepted connection, which tells the daemon to queue a fresh status.
bool Link::tick(int64_t now_ms) {
  if (lost_ && mosq_ != nullptr) {
    std::string why = lost_reason_.empty() ? "connection lost" : lost_reason_;
    if (state_ == State::kConnected) why = "connection lost (" + why + ")";
    fail(why, now_ms);
  }
  if (mosq_ == nullptr) {
    // After a failure next_attempt_ms_ lies ahead, so the same tick does not reconnect
    // immediately.
    if (now_ms < next_attempt_ms_ || !start_connect(now_ms)) return false;
  }
  int rc = mosquitto_loop_misc(mosq_);
  note_io(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc);
  if (state_ == State::kConnected && !lost_) publish_window();
  bool fresh = fresh_connection_;
  if (fresh) say("uplink: connected to %s\n", where_.c_str());
  fresh_connection_ = false;
  return fresh;
}

void Link::close_cleanly() {
  if (mosq_ == nullptr || state_ != State::kConnected) return;
  const std::string offline = offline_payload();
  // On a proper disconnect the broker discards the will, so the offline status has to be published
  // by hand.
  mosquitto_publish(mosq_, nullptr, status_topic_.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
  mosquitto_disconnect(mosq_);
  // Bounded, so that a stalled connection cannot hold up the exit.
  for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i) mosquitto_loop_write(mosq_, 16);
  drop_client();
}

}  // namespace uplink

// The watcher's connection (see watcher.h).
#include "fleet_watch/watcher.h"

#include <mosquitto.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "uplink/mqtt_login.h"

namespace fleet {

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Watcher::Watcher(WatchSettings settings)
    : settings_(std::move(settings)), fleet_(settings_.prefix, settings_.keep_exceptions) {}

Watcher::~Watcher() {
  stopping_ = true;
  if (thread_.joinable()) {
    mosquitto_disconnect(mosq_);
    thread_.join();
  }
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

// libmosquitto's own loop thread (mosquitto_loop_start) gives up for good
// on a TLS or protocol error, and a broker that restarts in the middle of a
// handshake gives one: the watcher would never connect again. This loop
// reconnects after any error, 1 s after the first and up to 5 s apart.
void Watcher::run() {
  constexpr int kFirstDelayMs = 1000, kLastDelayMs = 5000, kStepMs = 100;
  int delay_ms = kFirstDelayMs;
  int last_error = MOSQ_ERR_SUCCESS;
  while (!stopping_) {
    const int rc = mosquitto_loop(mosq_, kStepMs * 2, 1);
    if (rc == MOSQ_ERR_SUCCESS) {
      if (connected_) delay_ms = kFirstDelayMs;
      continue;
    }
    if (stopping_) break;
    // Said once per kind of failure, not at every attempt: the terminal
    // table is on the same screen.
    if (rc != last_error && rc != MOSQ_ERR_NO_CONN) {
      fprintf(stderr, "fleet-watch: connection: %s; reconnecting\n", mosquitto_strerror(rc));
      last_error = rc;
    }
    for (int waited = 0; waited < delay_ms && !stopping_; waited += kStepMs) usleep(kStepMs * 1000);
    delay_ms = delay_ms * 2 > kLastDelayMs ? kLastDelayMs : delay_ms * 2;
    if (!stopping_ && mosquitto_reconnect(mosq_) == MOSQ_ERR_SUCCESS) last_error = MOSQ_ERR_SUCCESS;
  }
}

void Watcher::on_connect(mosquitto *m, void *self, int rc) {
  Watcher *w = static_cast<Watcher *>(self);
  if (rc != 0) {
    fprintf(stderr, "fleet-watch: the broker refused the connection: %s\n", mosquitto_connack_string(rc));
    return;
  }
  const std::string topic = w->settings_.prefix + "/+/+";
  mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  w->connected_ = true;
}

void Watcher::on_disconnect(mosquitto *, void *self, int) { static_cast<Watcher *>(self)->connected_ = false; }

void Watcher::on_message(mosquitto *, void *self, const struct mosquitto_message *msg) {
  Watcher *w = static_cast<Watcher *>(self);
  std::lock_guard<std::mutex> guard(w->mutex_);
  w->fleet_.on_message(msg->topic, std::string_view(static_cast<const char *>(msg->payload), msg->payloadlen),
                       monotonic_ms());
}

bool Watcher::start(std::string *error) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(settings_.client_id.c_str(), false, this);
  if (mosq_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_message_callback_set(mosq_, on_message);
  // The library's locks, for the one thread of ours besides the caller's.
  mosquitto_threaded_set(mosq_, true);
  int rc = uplink::mqtt_set_login(
      mosq_, {settings_.cafile, settings_.certfile, settings_.keyfile, settings_.username, settings_.password});
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("cannot set the connection up: ") + mosquitto_strerror(rc);
    return false;
  }
  const bool unix_socket = uplink::mqtt_host_is_unix_socket(settings_.host);
  rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), unix_socket ? 0 : settings_.port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The background loop keeps trying; say why the first attempt failed.
    fprintf(stderr, "fleet-watch: cannot connect yet: %s\n", mosquitto_strerror(rc));
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

}  // namespace fleet

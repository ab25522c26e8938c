// A watcher's connection to the broker: subscribes to <prefix>/+/+ with
// QoS 1 in a persistent session (the broker keeps what arrives while the
// watcher is away) and feeds every message to a Fleet. A thread of its own
// receives and reconnects; the Fleet is read under lock() from any thread.
#ifndef TOOLS_FLEET_WATCH_WATCHER_H
#define TOOLS_FLEET_WATCH_WATCHER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "fleet_watch/fleet.h"

struct mosquitto;
struct mosquitto_message;

namespace fleet {

struct WatchSettings {
  std::string host = "localhost";  // a path starting with '/' is a Unix socket
  int port = 8883;
  std::string cafile, certfile, keyfile;
  std::string username, password;
  std::string client_id = "fleet-watch";
  std::string prefix;
  bool keep_exceptions = false;
};

class Watcher {
 public:
  explicit Watcher(WatchSettings settings);
  ~Watcher();
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;
  // Starts connecting (and reconnecting) in the background; false with the
  // reason in *error when the connection cannot even be set up.
  bool start(std::string *error);
  bool connected() const { return connected_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  const Fleet &fleet() const { return fleet_; }  // under lock()

 private:
  static void on_connect(mosquitto *m, void *self, int rc);
  static void on_disconnect(mosquitto *m, void *self, int rc);
  static void on_message(mosquitto *m, void *self, const mosquitto_message *msg);
  void run();

  WatchSettings settings_;
  mosquitto *mosq_ = nullptr;
  std::mutex mutex_;
  Fleet fleet_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

int64_t monotonic_ms();

}  // namespace fleet

#endif

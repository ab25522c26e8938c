// A fleet on this machine for the tests: a real Mosquitto broker set up by
// tools/fleet/make-broker.sh, and cameras staged and run by
// tools/fleet/{stage,run}-device.sh, each in its own device sandbox.
#ifndef TESTS_UPLINK_FLEET_HARNESS_H
#define TESTS_UPLINK_FLEET_HARNESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fleet_watch/watcher.h"

namespace fleettest {

// Why the fleet cannot run here (not root, no mosquitto), or "".
std::string missing_prerequisite();
// Polls cond every 100 ms for up to seconds; whether it came true.
bool wait_for(double seconds, const std::function<bool()> &cond);
std::string read_file(const std::string &path);
// user + system CPU time of a process, in seconds; 0 when it has gone.
double cpu_seconds(pid_t pid);
// Resident memory of a process, in KiB: all of it ("VmRSS"), or only its
// own pages ("RssAnon"; shared libraries are "RssFile").
long rss_kib(pid_t pid, const char *field = "VmRSS");

class Broker {
 public:
  // Sets up a broker in dir for prefix, with a password for every device.
  Broker(std::string dir, std::string prefix, const std::vector<std::string> &devices);
  ~Broker();
  bool ok() const { return ok_; }
  bool start();
  void stop(int sig = SIGTERM);
  const std::string &dir() const { return dir_; }
  std::string socket() const { return dir_ + "/broker.sock"; }
  std::string password(const std::string &name) const;
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

// A watcher of the broker's fleet, logged in as "watcher".
fleet::WatchSettings watch_settings(const Broker &broker, const std::string &prefix, const std::string &client_id);

class Device {
 public:
  Device(const Broker &broker, std::string prefix, std::string name, int frame_ms,
         std::vector<std::string> extra_config = {});
  ~Device();
  bool staged() const { return staged_; }
  const std::string &name() const { return name_; }
  const std::string &dir() const { return dir_; }
  // Through the broker's socket of that name (in its folder).
  bool start(const std::string &socket = "broker.sock");
  void stop();
  // The sandbox's first process, seen from the machine.
  pid_t init_pid() const;
  // Processes inside the device with that name (comm).
  std::vector<pid_t> pids(const char *comm) const;
  // Kills the main application once it has run for a while, so that the
  // monitor knows its process id (the monitor restarts only a main it knew).
  bool kill_settled_main();
  void kill_all(const char *comm, int sig);
  std::string read_inside(const std::string &path) const;
  bool append_inside(const std::string &path, const std::string &text) const;
  std::vector<std::string> exception_lines() const;
  void cut() const { kill(launcher_, SIGUSR1); }
  void reconnect() const { kill(launcher_, SIGUSR2); }
  std::string uplink_log() const { return read_file(dir_ + "/uplink.log"); }

 private:
  const Broker &broker_;
  std::string name_, dir_;
  bool staged_ = false;
  pid_t launcher_ = -1;
};

}  // namespace fleettest

#endif

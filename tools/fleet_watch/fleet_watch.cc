// fleet-watch: one line per device of a fleet, refreshed in place on a
// terminal, JSON lines otherwise.
//
// usage: fleet-watch --prefix P --cafile FILE [--host H] [--port N]
//                    [--username U --password-file FILE] [--cert FILE --key FILE]
//                    [--interval S] [--once]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fleet_watch/watcher.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char kUsage[] =
    "usage: fleet-watch --prefix P --cafile FILE [--host H] [--port N]\n"
    "                   [--username U --password-file FILE] [--cert FILE --key FILE]\n"
    "                   [--client-id ID] [--interval S] [--once]\n"
    "H may be the path of a Unix socket. The password is read from FILE (first line) so that it\n"
    "never shows in the process list. --once prints the fleet after --interval seconds and ends.\n";

bool read_password(const char *path, std::string *out) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, *out));
}

}  // namespace

int main(int argc, char **argv) {
  fleet::WatchSettings s;
  double interval = 1.0;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool takes = true;
    if (a == "--prefix" && v) s.prefix = v;
    else if (a == "--cafile" && v) s.cafile = v;
    else if (a == "--host" && v) s.host = v;
    else if (a == "--port" && v) s.port = atoi(v);
    else if (a == "--username" && v) s.username = v;
    else if (a == "--cert" && v) s.certfile = v;
    else if (a == "--key" && v) s.keyfile = v;
    else if (a == "--client-id" && v) s.client_id = v;
    else if (a == "--interval" && v) interval = atof(v);
    else if (a == "--password-file" && v) {
      if (!read_password(v, &s.password)) {
        fprintf(stderr, "fleet-watch: cannot read the password from %s\n", v);
        return 2;
      }
    } else if (a == "--once") {
      once = true;
      takes = false;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "fleet-watch: bad option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    if (takes) ++i;
  }
  if (s.prefix.empty() || s.cafile.empty() || !(interval > 0) || s.port <= 0 || s.port > 65535) {
    fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  fleet::Watcher watcher(s);
  std::string error;
  if (!watcher.start(&error)) {
    fprintf(stderr, "fleet-watch: %s\n", error.c_str());
    return 1;
  }
  const bool terminal = isatty(STDOUT_FILENO);
  while (!g_stop) {
    usleep(static_cast<useconds_t>(interval * 1e6));
    const int64_t now = fleet::monotonic_ms();
    auto guard = watcher.lock();
    const auto &devices = watcher.fleet().devices();
    if (terminal) {
      // Home, then each line cleared to its end, then the rest cleared.
      std::string screen = "\x1b[H" + fleet::table_header() + "\x1b[K\n";
      for (const auto &[name, d] : devices) screen += fleet::device_row(d, now) + "\x1b[K\n";
      screen += watcher.connected() ? "" : "(not connected to the broker)\x1b[K\n";
      screen += "\x1b[J";
      fputs(screen.c_str(), stdout);
    } else {
      for (const auto &[name, d] : devices) printf("%s\n", fleet::device_json(d, now).c_str());
    }
    fflush(stdout);
    if (once) break;
  }
  return 0;
}

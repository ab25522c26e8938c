// fleet-watch: one line per device of a fleet, refreshed in place on a
// terminal, JSON lines otherwise.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "fleet_watch/watcher.h"

namespace {

// A type that a signal handler may write. The handler does nothing else; main tests the flag
// between refreshes, so after a signal one more refresh may still appear.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr tools::ProgramInfo kProgram = {
    "fleet-watch",
    "--prefix P --cafile FILE [OPTION]...",
    "Shows a fleet of cameras from their uplinks' messages: one line per device.",
    "Subscribes to P/+/+ on the broker and drops duplicates by each device's sequence numbers.\n"
    "On a terminal the table is refreshed in place; otherwise every refresh writes one JSON line\n"
    "per device.",
    nullptr,
    "libmosquitto",
};

}  // namespace

int main(int argc, char **argv) {
  fleet::WatchSettings s;
  float interval = 1.0f;
  bool once = false;
  std::string password_file;
  tools::OptionParser options(kProgram);
  options.text("prefix", 'p', "P", "the fleet's topic prefix", &s.prefix)
      .text("cafile", 0, "FILE", "the CA that signed the broker's certificate", &s.cafile)
      .text("host", 'H', "HOST", "the broker (default localhost); a path starting with / is a Unix socket", &s.host)
      .integer("port", 0, "N", "the broker's port (default 8883)", 1, 65535, &s.port)
      .text("username", 'u', "NAME", "the user to log in as", &s.username)
      .text("password-file", 0, "FILE", "the password, on the first line of FILE (never on the command line)",
            &password_file)
      .text("cert", 0, "FILE", "a client certificate", &s.certfile)
      .text("key", 0, "FILE", "its private key", &s.keyfile)
      .text("client-id", 0, "ID", "the session's name at the broker (default fleet-watch)", &s.client_id)
      .real("interval", 'i', "SECONDS", "time between refreshes (default 1)", 0.05, 3600, &interval)
      .flag("once", 0, "print the fleet once after one interval and end", &once);
  std::vector<std::string> operands;
  if (int status = options.parse(argc, argv, &operands); status != tools::OptionParser::kRun) return status;
  if (!operands.empty()) return options.fail("takes no operands");
  if (s.prefix.empty() || s.cafile.empty()) return options.fail("--prefix and --cafile are needed");
  // True when exactly one of the two is given; both or neither pass.
  if (s.certfile.empty() != s.keyfile.empty()) return options.fail("--cert and --key go together");
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    // getline fails on a file that cannot be opened and on an empty one, so both end here.
    if (!std::getline(in, s.password)) return options.fail("cannot read the password from " + password_file);
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  fleet::Watcher watcher(s);
  std::string error;
  // Fails only when the connection cannot be set up. A broker that is out of reach is no failure:
  // the watcher keeps trying and the table says that it is not connected.
  if (!watcher.start(&error)) {
    fprintf(stderr, "fleet-watch: %s\n", error.c_str());
    return 1;
  }
  const bool terminal = isatty(STDOUT_FILENO);
  while (!g_stop) {
    // Sleeps before the first output so that messages have time to arrive; with --once that output
    // is the only one. The longest interval, 3600 s, is 3,600,000,000 microseconds and still fits
    // 32 unsigned bits.
    usleep(static_cast<useconds_t>(interval * 1e6f));
    const int64_t now = fleet::monotonic_ms();
    // Held to the end of the round, because devices refers to the map that the receiving thread
    // changes. Being declared after the sleep and inside the loop, the guard is released before
    // the next sleep, when messages can be taken in again.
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
    // Standard output to a pipe or a file is buffered in blocks; without the flush a reader would
    // get the lines of many refreshes late and together.
    fflush(stdout);
    if (once) break;
  }
  return 0;
}

// The uplink program: options, its configuration file, the loop.
#include <signal.h>
#include <stdio.h>

#include <mosquitto.h>

#include "common/options.h"
#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

// volatile makes the loop read it afresh on each pass; the handler does nothing but store to it,
// which is allowed in a signal handler.
volatile int g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

constexpr tools::ProgramInfo kProgram = {
    "uplink",
    "[--config FILE]",
    "Carries the device's state, exception lines and detection summaries to an MQTT broker.",
    "Runs in the foreground beside the monitor until SIGTERM or SIGINT. The configuration\n"
    "file is key=value lines and must be owned by root with no access for group or others.",
    nullptr,
    "libqmb, libmosquitto",
};

}  // namespace

int uplink_main(int argc, char **argv) {
  std::string config_path = kDefaultConfigFile;
  tools::OptionParser options(kProgram);
  options.text("config", 'c', "FILE", "the configuration file (default /config/uplink.conf)", &config_path);
  std::vector<std::string> operands;
  if (int status = options.parse(argc, argv, &operands); status != tools::OptionParser::kRun) return status;
  if (!operands.empty()) return options.fail("takes no operands");
  Config config;
  std::string error;
  if (!load_config(config_path.c_str(), &config, &error)) {
    say("uplink: %s: %s\n", config_path.c_str(), error.c_str());
    // 2 stands for an unusable configuration; a daemon that cannot start or whose loop fails gives
    // 1.
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the broker has closed would otherwise kill the process; now the write
  // fails and the link reconnects.
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  int status = 1;
  {
    // The inner block ends the daemon's life before mosquitto_lib_cleanup(), since its link still
    // destroys a libmosquitto client on the way out.
    Daemon daemon(config);
    if (daemon.start()) status = daemon.run(&g_stop);
  }
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace uplink

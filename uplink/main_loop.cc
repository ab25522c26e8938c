// The uplink program: options, its configuration file, the loop.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <mosquitto.h>

#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

volatile int g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

constexpr const char kUsage[] =
    "usage: uplink [--config FILE]\n"
    "Carries the device's state, exception lines and detection summaries to an MQTT broker.\n"
    "FILE (default /config/uplink.conf) is key=value lines, owned by root, mode 0400 or 0600.\n";

}  // namespace

int uplink_main(int argc, char **argv) {
  const char *config_path = kDefaultConfigFile;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config_path = argv[++i];
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "uplink: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  Config config;
  std::string error;
  if (!load_config(config_path, &config, &error)) {
    say("uplink: %s: %s\n", config_path, error.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  int status = 1;
  {
    Daemon daemon(config);
    if (daemon.start()) status = daemon.run(&g_stop);
  }
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace uplink

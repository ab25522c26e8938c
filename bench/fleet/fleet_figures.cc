// Figures of a fleet on this machine: a real broker, N cameras in device
// sandboxes (monitor, demo application, uplink), and a watcher.
//  - latency from an exception line written on a camera to the watcher,
//    for lines written on every camera at once, round after round;
//  - the uplinks' resident memory, and one uplink's with its spool full
//    (the broker away while lines keep coming);
//  - CPU time per camera of the uplink, and of the broker for the fleet.
//
// usage: fleet_figures [--devices N] [--rounds R] [--frame-ms MS]   (root)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet_harness.h"
#include "fleet_watch/watcher.h"

using namespace fleettest;

namespace {

constexpr const char kPrefix[] = "fleet";
constexpr int kMarkEvent = 900;  // lines of the benchmark's own, no restart flags

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double uplinks_cpu(const std::vector<std::unique_ptr<Device>> &devices) {
  double sum = 0;
  for (auto &d : devices) {
    for (pid_t p : d->pids("uplink")) sum += cpu_seconds(p);
  }
  return sum;
}

}  // namespace

int main(int argc, char **argv) {
  int n = 200, rounds = 10, frame_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--devices") == 0) n = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--frame-ms") == 0) frame_ms = atoi(argv[i + 1]);
  }
  std::string why = missing_prerequisite();
  if (!why.empty()) {
    fprintf(stderr, "fleet_figures: %s\n", why.c_str());
    return 2;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("cam-" + std::to_string(i));
  Broker broker(std::string(OUT_DIR) + "/figures", kPrefix, names);
  if (!broker.ok() || !broker.start()) {
    fprintf(stderr, "fleet_figures: the broker did not start\n");
    return 1;
  }
  fleet::Watcher watcher(watch_settings(broker, kPrefix, "fleet-figures"));
  std::string error;
  if (!watcher.start(&error)) {
    fprintf(stderr, "fleet_figures: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Device>> devices;
  for (const std::string &name : names) devices.push_back(std::make_unique<Device>(broker, kPrefix, name, frame_ms));
  auto t0 = std::chrono::steady_clock::now();
  for (auto &d : devices) d->start();
  auto online = [&] {
    auto guard = watcher.lock();
    int up = 0;
    for (const auto &[name, d] : watcher.fleet().devices()) up += d.online && d.state == "running";
    return up;
  };
  if (!wait_for(300, [&] { return online() == n; })) {
    fprintf(stderr, "fleet_figures: only %d of %d cameras came up\n", online(), n);
    return 1;
  }
  printf("fleet: %d cameras up in %.1f s (one frame every %d ms each)\n", n,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), frame_ms);

  // Steady state: CPU over a quiet window.
  const double window_s = 20;
  double up0 = uplinks_cpu(devices), br0 = cpu_seconds(broker.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
  double up1 = uplinks_cpu(devices), br1 = cpu_seconds(broker.pid());
  printf("cpu, steady: uplink %.3f%% of a core per camera; broker %.2f%% of a core for the fleet\n",
         100.0 * (up1 - up0) / window_s / n, 100.0 * (br1 - br0) / window_s);

  // Latency: a line on every camera at once, once a second.
  std::map<std::string, int64_t> written;  // "<device>/<token>" -> ms
  for (int r = 0; r < rounds; ++r) {
    for (auto &d : devices) {
      const std::string line = std::to_string(kMarkEvent) + ",0,0," + std::to_string(r);
      written[d->name() + "/" + line] = fleet::monotonic_ms();
      d->append_inside("/tmp/exception_file", line + "\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<double> latency;
  wait_for(30, [&] {
    auto guard = watcher.lock();
    size_t got = 0;
    for (const auto &[name, d] : watcher.fleet().devices()) {
      for (const auto &e : d.exceptions) got += e.event == kMarkEvent;
    }
    return got >= written.size();
  });
  {
    auto guard = watcher.lock();
    for (const auto &[name, d] : watcher.fleet().devices()) {
      for (const auto &e : d.exceptions) {
        auto it = written.find(name + "/" + e.line);
        if (it != written.end()) latency.push_back(static_cast<double>(e.arrived_ms - it->second));
      }
    }
  }
  printf("latency, exception line -> watcher, %zu of %zu lines (%d at once, %d rounds): p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
         latency.size(), written.size(), n, rounds, percentile(latency, 0.5), percentile(latency, 0.99),
         percentile(latency, 1.0));

  std::vector<long> rss, anon;
  for (auto &d : devices) {
    for (pid_t p : d->pids("uplink")) {
      rss.push_back(rss_kib(p));
      anon.push_back(rss_kib(p, "RssAnon"));
    }
  }
  std::sort(rss.begin(), rss.end());
  std::sort(anon.begin(), anon.end());
  if (!rss.empty()) {
    printf("uplink rss, connected: median %ld KiB (%ld KiB its own, the rest shared libraries), max %ld KiB\n",
           rss[rss.size() / 2], anon[anon.size() / 2], rss.back());
  }

  // A full spool: the broker away, and one camera records far more lines
  // than its 4 MiB spool holds.
  broker.stop();
  Device &full = *devices[0];
  std::string burst;
  for (int i = 0; i < 30000; ++i) burst += "901,0,0," + std::to_string(i) + "\n";
  full.append_inside("/tmp/exception_file", burst);
  wait_for(60, [&] { return full.read_inside("/tmp/uplink/spool").size() > (4u << 20) - 4096; });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long full_rss = 0, full_anon = 0;
  for (pid_t p : full.pids("uplink")) {
    full_rss = rss_kib(p);
    full_anon = rss_kib(p, "RssAnon");
  }
  printf("uplink rss, spool full (%zu bytes on disk): %ld KiB (%ld KiB its own)\n",
         full.read_inside("/tmp/uplink/spool").size(), full_rss, full_anon);
  broker.start();
  auto drain0 = std::chrono::steady_clock::now();
  bool drained = wait_for(120, [&] {
    auto guard = watcher.lock();
    auto it = watcher.fleet().devices().find(full.name());
    return it != watcher.fleet().devices().end() && it->second.has_exception &&
           it->second.last_exception.line == "901,0,0,29999";
  });
  printf("spool drain after the broker's return: %s in %.1f s\n", drained ? "done" : "NOT done",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - drain0).count());
  for (auto &d : devices) d->stop();
  return 0;
}

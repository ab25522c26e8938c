// A fleet on this machine: a real Mosquitto broker with TLS, passwords and
// an ACL; cameras in device sandboxes, each running the real monitor, the
// demo application and the uplink; a watcher that drops duplicates. Faults
// on the way: the broker stopped and started again, uplinks killed, a
// camera cut off from the broker, wrong credentials, a full spool.
#include <errno.h>
#include <mosquitto.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet_harness.h"
#include "fleet_watch/watcher.h"

namespace fleettest {
namespace {

constexpr const char kPrefix[] = "fleet";

#ifdef ZVA_SOAK_LONG_BUILD
constexpr int kDevices = 200;
constexpr int kFrameMs = 1000;
#else
constexpr int kDevices = 20;
constexpr int kFrameMs = 250;
#endif

int device_count() {
  const char *n = getenv("ZVA_FLEET_DEVICES");
  return n != nullptr && atoi(n) > 0 ? atoi(n) : kDevices;
}

std::unique_ptr<fleet::Watcher> start_watcher(const Broker &broker) {
  auto w = std::make_unique<fleet::Watcher>(watch_settings(broker, kPrefix, "fleet-test-watcher"));
  std::string error;
  if (!w->start(&error)) ADD_FAILURE() << error;
  return w;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = missing_prerequisite();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A failed run leaves the fleet's folder (logs of the broker and every
  // camera) for a look; a passed one removes it.
  void TearDown() override {
    if (!HasFailure() && !dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string fleet_dir(const char *test) {
    dir_ = std::string(OUT_DIR) + "/" + test + "-" + std::to_string(getpid());
    return dir_;
  }

 private:
  std::string dir_;
};

// What the watcher holds of a device, copied under its lock.
fleet::Device seen(fleet::Watcher &w, const std::string &name) {
  auto guard = w.lock();
  auto it = w.fleet().devices().find(name);
  return it == w.fleet().devices().end() ? fleet::Device{} : it->second;
}

std::vector<std::string> lines_of(const fleet::Device &d) {
  std::vector<std::string> out;
  for (const fleet::ExceptionEvent &e : d.exceptions) out.push_back(e.line);
  return out;
}

int restarts_in(const std::vector<std::string> &lines) {
  int n = 0;
  for (const std::string &l : lines) n += l.find(",1,0,") != std::string::npos || l.find(",0,1,") != std::string::npos;
  return n;
}

TEST_F(FleetTest, EveryExceptionLineArrivesOnceInOrderThroughFaults) {
  const int n = device_count();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("cam-" + std::to_string(i));
  Broker broker(fleet_dir("faults"), kPrefix, names);
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE(broker.start()) << read_file(broker.dir() + "/broker.log");
  auto watcher = start_watcher(broker);
  ASSERT_TRUE(wait_for(10, [&] { return watcher->connected(); }));

  std::vector<std::unique_ptr<Device>> devices;
  for (const std::string &name : names) {
    devices.push_back(std::make_unique<Device>(broker, kPrefix, name, kFrameMs));
    ASSERT_TRUE(devices.back()->staged());
  }
  for (auto &d : devices) ASSERT_TRUE(d->start()) << d->name();
  auto all = [&](const std::function<bool(const fleet::Device &)> &pred) {
    for (auto &d : devices) {
      if (!pred(seen(*watcher, d->name()))) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_for(60 + n / 2, [&] { return all([](const fleet::Device &s) { return s.online && s.state == "running"; }); }))
      << "every camera comes up\n" << devices[0]->uplink_log();

  // Round 1: every application killed once; the monitors restart them.
  for (auto &d : devices) EXPECT_TRUE(d->kill_settled_main()) << d->name();

  // The broker goes away for a few seconds; what happens meanwhile waits in
  // the spools.
  sleep(2);
  const auto connections = [](const Device &d) {
    const std::string log = d.uplink_log();
    int count = 0;
    for (size_t at = log.find("uplink: connected to"); at != std::string::npos;
         at = log.find("uplink: connected to", at + 1))
      ++count;
    return count;
  };
  const int cut_connections = connections(*devices[n - 1]);
  broker.stop(SIGTERM);
  for (int i = 0; i < n; i += 2) EXPECT_TRUE(devices[i]->kill_settled_main()) << devices[i]->name();
  sleep(3);
  ASSERT_TRUE(broker.start()) << read_file(broker.dir() + "/broker.log");

  // Uplinks killed outright (the device starts them again) while lines come.
  const int killed_uplinks = n < 5 ? n : 5;
  for (int i = 0; i < killed_uplinks; ++i) {
    devices[i]->kill_all("uplink", SIGKILL);
    EXPECT_TRUE(devices[i]->kill_settled_main());
  }

  // One camera cut off from the broker for 30 s, with lines recorded meanwhile.
  Device &cut = *devices[n - 1];
  const auto cut_at = std::chrono::steady_clock::now();
  // Only a live connection leaves a last will: the camera must be back on
  // the restarted broker (its back-off may still be running on a busy machine).
  ASSERT_TRUE(wait_for(30, [&] { return connections(cut) > cut_connections; })) << cut.uplink_log();
  cut.cut();
  ASSERT_TRUE(wait_for(25, [&] { return !seen(*watcher, cut.name()).online; }))
      << "the broker's last will\n" << cut.uplink_log();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(cut.kill_settled_main());
  std::this_thread::sleep_until(cut_at + std::chrono::seconds(30));
  EXPECT_FALSE(seen(*watcher, cut.name()).online);
  cut.reconnect();

  // Round 2, and then every line every camera recorded reaches the watcher.
  for (auto &d : devices) EXPECT_TRUE(d->kill_settled_main()) << d->name();
  // The watcher holds exactly what the camera recorded.
  auto delivered = [&](const Device &d) {
    std::vector<std::string> lines = d.exception_lines();
    fleet::Device s = seen(*watcher, d.name());
    return !lines.empty() && lines_of(s) == lines && s.restarts == restarts_in(lines) && s.online &&
           s.state == "running";
  };
  // A monitor records a kill a second or two after it (a busy machine, a
  // sanitizer): the fleet counts as delivered once it has stayed so for a
  // few seconds, not at the first moment the two sides agree.
  std::chrono::steady_clock::time_point agreed_since{};
  EXPECT_TRUE(wait_for(60 + n / 4, [&] {
    for (auto &d : devices) {
      if (!delivered(*d)) {
        agreed_since = {};
        return false;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (agreed_since == std::chrono::steady_clock::time_point{}) agreed_since = now;
    return now - agreed_since >= std::chrono::seconds(4);
  }));

  uint64_t duplicates = 0;
  for (auto &d : devices) {
    std::vector<std::string> lines = d->exception_lines();
    fleet::Device s = seen(*watcher, d->name());
    EXPECT_EQ(lines_of(s), lines) << d->name() << ": every line, once, in order\n" << d->uplink_log();
    EXPECT_GE(lines.size(), 2u) << d->name();
    EXPECT_EQ(s.gaps, 0u) << d->name() << ": no message lost";
    EXPECT_EQ(s.spool_dropped, 0u) << d->name();
    EXPECT_TRUE(s.online) << d->name();
    EXPECT_EQ(s.state, "running") << d->name();
    EXPECT_EQ(s.restarts, restarts_in(lines)) << d->name();
    EXPECT_GT(s.frames_total, 0u) << d->name() << ": detection summaries arrive";
    duplicates += s.duplicates;
  }
  EXPECT_EQ(seen(*watcher, cut.name()).exceptions.size(), cut.exception_lines().size());
  std::string cut_log = cut.uplink_log();
  EXPECT_NE(cut_log.find("connection lost"), std::string::npos) << cut_log;
  EXPECT_NE(cut_log.find("retrying in"), std::string::npos) << cut_log;
  printf("fleet: %d cameras, %llu duplicates dropped at the watcher\n", n, static_cast<unsigned long long>(duplicates));
  for (auto &d : devices) d->stop();
}

// A broker that goes away in the middle of the TLS handshake (as one that
// is restarting does) must not end the watcher's reconnecting: here a
// listener on the broker's socket hangs up on every connection before the
// real broker takes the socket over.
TEST_F(FleetTest, WatcherReconnectsAfterAHandshakeCutShort) {
  Broker broker(fleet_dir("handshake"), kPrefix, {});
  ASSERT_TRUE(broker.ok());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(broker.socket().size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, broker.socket().c_str(), broker.socket().size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 8), 0);
  auto watcher = start_watcher(broker);
  int hung_up = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       hung_up < 2 && std::chrono::steady_clock::now() < until;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    usleep(20 * 1000);  // the client hello is on its way
    close(c);
    ++hung_up;
  }
  close(listener);
  unlink(broker.socket().c_str());
  ASSERT_EQ(hung_up, 2) << "the watcher tries again after a failed handshake";
  EXPECT_FALSE(watcher->connected());
  ASSERT_TRUE(broker.start()) << read_file(broker.dir() + "/broker.log");
  EXPECT_TRUE(wait_for(15, [&] { return watcher->connected(); })) << read_file(broker.dir() + "/broker.log");
}

TEST_F(FleetTest, WrongCredentialsAreRefusedSaidAndRetried) {
  Broker broker(fleet_dir("refusals"), kPrefix, {"cam-good", "cam-badpw", "cam-badca"});
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE(broker.start());
  auto watcher = start_watcher(broker);
  Device good(broker, kPrefix, "cam-good", kFrameMs, {"forward_log=1"});
  Device badpw(broker, kPrefix, "cam-badpw", kFrameMs, {"password=not-the-password"});
  // A CA that did not sign the broker's certificate.
  Device badca(broker, kPrefix, "cam-badca", kFrameMs, {"cafile=/config/other-ca.crt"});
  ASSERT_TRUE(good.staged() && badpw.staged() && badca.staged());
  ASSERT_EQ(system(("cp '" + broker.dir() + "/other-ca.crt' '" + badca.dir() + "/config/'").c_str()), 0);
  ASSERT_TRUE(good.start() && badpw.start() && badca.start());
  auto count = [](const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string refused = "the broker refused the connection: Connection Refused: not authorised.";
  EXPECT_TRUE(wait_for(20, [&] { return count(badpw.uplink_log(), refused) >= 2; })) << badpw.uplink_log();
  EXPECT_TRUE(wait_for(20, [&] { return count(badca.uplink_log(), "certificate verify failed") >= 2; }))
      << badca.uplink_log();
  EXPECT_NE(badpw.uplink_log().find("retrying in"), std::string::npos);
  EXPECT_TRUE(wait_for(20, [&] { return seen(*watcher, "cam-good").online; })) << good.uplink_log();
  EXPECT_EQ(seen(*watcher, "cam-badpw").last_seen_ms, 0) << "nothing of a refused camera is taken";
  EXPECT_EQ(seen(*watcher, "cam-badca").last_seen_ms, 0);
  EXPECT_EQ(good.uplink_log().find("refused"), std::string::npos) << good.uplink_log();
  // Its monitor's log ring, line by line: the application pushes one a frame.
  EXPECT_TRUE(wait_for(10, [&] { return seen(*watcher, "cam-good").log_lines >= 3; }));
  EXPECT_NE(seen(*watcher, "cam-good").last_log.find("objects"), std::string::npos)
      << seen(*watcher, "cam-good").last_log;

  // fleet-watch, not on a terminal: a JSON line per device.
  const std::string watch = std::string(FLEET_WATCH) + " --prefix fleet --host '" + broker.socket() + "' --cafile '" +
                            broker.dir() + "/ca.crt' --username watcher --password-file '" + broker.dir() +
                            "/passwords/watcher' --client-id fleet-watch-cli --interval 1.5 --once";
  FILE *p = popen(watch.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("{\"device\":\"cam-good\",\"online\":true,\"state\":\"running\",\"restarts\":0,"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("cam-badpw"), std::string::npos) << out;

  // The ACL: a camera may write only under its own name.
  const std::string spoof = "mosquitto_pub --unix '" + broker.socket() + "' --cafile '" + broker.dir() +
                            "/ca.crt' -u cam-good -P '" + broker.password("cam-good") +
                            "' -q 1 -t fleet/cam-badpw/status -m '{\"seq\":1,\"epoch\":1,\"online\":true}'";
  EXPECT_EQ(system(spoof.c_str()), 0);
  sleep(1);
  EXPECT_EQ(seen(*watcher, "cam-badpw").last_seen_ms, 0) << "the broker dropped the foreign write";
}

TEST_F(FleetTest, ClientCertificateLogsInAndAForeignOneIsRefused) {
  Broker broker(fleet_dir("certs"), kPrefix, {});
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE(broker.start());
  auto watcher = start_watcher(broker);
  const std::string tools = FLEET_TOOLS;
  ASSERT_EQ(system((tools + "/make-client-cert.sh '" + broker.dir() + "' cam-cert").c_str()), 0);
  ASSERT_EQ(system((tools + "/make-client-cert.sh '" + broker.dir() + "' cam-forged other-ca").c_str()), 0);
  // No password: the certificate is the log-in.
  const std::vector<std::string> by_certificate = {"username=", "password=", "certfile=/config/client.crt",
                                                   "keyfile=/config/client.key"};
  Device cert(broker, kPrefix, "cam-cert", kFrameMs, by_certificate);
  Device forged(broker, kPrefix, "cam-forged", kFrameMs, by_certificate);
  ASSERT_TRUE(cert.staged() && forged.staged());
  for (Device *d : {&cert, &forged}) {
    const std::string from = broker.dir() + "/clients/" + d->name();
    ASSERT_EQ(system(("cp '" + from + ".crt' '" + d->dir() + "/config/client.crt' && cp '" + from + ".key' '" +
                      d->dir() + "/config/client.key'")
                         .c_str()),
              0);
    ASSERT_TRUE(d->start("broker-cert.sock"));
  }
  EXPECT_TRUE(wait_for(30, [&] { return seen(*watcher, "cam-cert").online; })) << cert.uplink_log();
  EXPECT_TRUE(wait_for(20, [&] {
    const std::string log = forged.uplink_log();
    size_t first = log.find("retrying in");
    return first != std::string::npos && log.find("retrying in", first + 1) != std::string::npos;
  })) << forged.uplink_log();
  EXPECT_EQ(forged.uplink_log().find("connected to"), std::string::npos) << forged.uplink_log();
  EXPECT_EQ(seen(*watcher, "cam-forged").last_seen_ms, 0);
}

TEST_F(FleetTest, FullSpoolDropsTheOldestAndSaysSo) {
  Broker broker(fleet_dir("spool"), kPrefix, {"cam-small"});
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE(broker.start());
  auto watcher = start_watcher(broker);
  Device cam(broker, kPrefix, "cam-small", 100, {"spool_max_bytes=4096", "status_period_s=1", "detections_per_s=5"});
  ASSERT_TRUE(cam.staged());
  ASSERT_TRUE(cam.start());
  ASSERT_TRUE(wait_for(30, [&] { return seen(*watcher, "cam-small").state == "running"; })) << cam.uplink_log();
  cam.cut();
  // Six messages a second of some 300 bytes each: 4 KiB fill in under 3 s.
  sleep(8);
  cam.reconnect();
  EXPECT_TRUE(wait_for(30, [&] {
    fleet::Device s = seen(*watcher, "cam-small");
    return s.online && s.spool_dropped > 0 && s.gaps == s.spool_dropped;
  }));
  fleet::Device s = seen(*watcher, "cam-small");
  EXPECT_GT(s.spool_dropped, 5u);
  EXPECT_EQ(s.gaps, s.spool_dropped) << "every number the watcher missed is one the spool counted as dropped";
  cam.stop();
}

}  // namespace
}  // namespace fleettest

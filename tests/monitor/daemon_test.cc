// Start-up and shutdown of the daemon's logic in this process (the sandbox
// gives it its own /tmp, keys and bus).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

TEST(DaemonLogic, StartsThenShutsDownWhenSelectFails) {
  FakeOs os;
  {
    test::StdoutCapture out;
    ASSERT_EQ(monitor_start(), 0);
    EXPECT_EQ(out.text(), "Monitor: create event handler ok.\n");
  }
  ASSERT_NE(bus_handler, nullptr);
  EXPECT_EQ(bus_fd, qmb_get_sockfd(bus_handler));
  EXPECT_EQ(access("/tmp/monitor_ready", F_OK), 0);
  EXPECT_NE(check_timer.priv, nullptr) << "the 5-second timer is armed";
  EXPECT_GE(shmget(kRingShmKey, 0, 0), 0);
  {
    std::lock_guard<std::mutex> lock(g_check_lock);
    int n = 0;
    for (list_head *p = g_check_list.next; p != &g_check_list; p = p->next) ++n;
    EXPECT_EQ(n, 5) << "the default handles";
  }
  qz_delete_timer(&check_timer);

  // A descriptor that was just closed makes select fail at once (EBADF).
  test::StdoutCapture out;  // opens a file: before the number is freed
  int saved_fd = bus_fd;
  bus_fd = dup(saved_fd);
  close(bus_fd);
  monitor_loop();
  EXPECT_EQ(out.text(), "monitor: select error, abort.\n");
  EXPECT_EQ(bus_handler, nullptr);
  EXPECT_LT(shmget(kRingShmKey, 0, 0), 0) << "the ring is released";
  EXPECT_EQ(access("/tmp/monitor_ready", F_OK), 0) << "the ready file stays";
  bus_fd = saved_fd;
  registry_clear();
}

TEST(DaemonLogic, HandlerCreationFailureEndsWith255AfterBoundedRetries) {
  FakeOs os;  // the pauses between tries pass at once
  qmb_handler *squatter = qmb_create_handler(MSG_MONITOR_ID);
  ASSERT_NE(squatter, nullptr);
  test::StdoutCapture out;
  EXPECT_EQ(monitor_start(), 255);
  const std::string said = "Monitor: bus identity 5000 is held by pid " + std::to_string(getpid()) + " (uid " +
                           std::to_string(geteuid()) + "), retrying.\n";
  int retries = 0;
  for (size_t at = out.text().find(said); at != std::string::npos; at = out.text().find(said, at + 1)) ++retries;
  EXPECT_EQ(retries, kBusIdentityTries - 1) << out.text();
  EXPECT_EQ(os.slept_us(), (kBusIdentityTries - 1) * 1000000ull);
  EXPECT_NE(out.text().find("Monitor: create event handler failed.\n"), std::string::npos);
  EXPECT_NE(access("/tmp/monitor_ready", F_OK), 0);
  qmb_destroy_handler(squatter);
}

}  // namespace
}  // namespace monitor_test

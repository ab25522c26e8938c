// Recovery actions with the operating-system table replaced; their files go
// to the sandbox's own /tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "monitor/monitor_test_support.h"
#include "support/log_capture.h"

namespace monitor_test {
namespace {

constexpr char kExceptionFile[] = "/tmp/exception_file";
constexpr char kLockFile[] = "/tmp/exception_file_lock";

class Actions : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    unlink(kExceptionFile);
    unlink(kLockFile);
  }
};

std::string file_text(const char *path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Actions, RecordExceptionAppendsOneLinePerEvent) {
  os.now = 1700000000;
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(114, 1, 0), 0);
  os.now = 1700000061;
  EXPECT_EQ(record_exception(107, 0, 1), 0);
  EXPECT_EQ(out.text(),
            "[2023-11-14 22:13:20] exception event(type:114) happened.\n"
            "[2023-11-14 22:14:21] exception event(type:107) happened.\n");
  EXPECT_EQ(file_text(kExceptionFile), "114,1,0,1700000000\n107,0,1,1700000061\n");
  EXPECT_NE(access(kLockFile, F_OK), 0) << "the lock file exists only while appending";
  struct stat st {};
  ASSERT_EQ(stat(kExceptionFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Actions, PlantedLinksAreNotFollowed) {
  ASSERT_EQ(symlink("/tmp/victim", kExceptionFile), 0);
  {
    std::ofstream victim("/tmp/victim");
    victim << "precious\n";
  }
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(50, 0, 0), -1);
  EXPECT_NE(out.text().find("Fail to create file /tmp/exception_file"), std::string::npos);
  EXPECT_EQ(file_text("/tmp/victim"), "precious\n");
  unlink(kExceptionFile);

  ASSERT_EQ(symlink("/tmp/victim", kLockFile), 0);
  test::StdoutCapture out2;
  EXPECT_EQ(record_exception(51, 0, 0), 0) << "the record goes on without the lock file";
  EXPECT_NE(out2.text().find("Fail to create file /tmp/exception_file_lock"), std::string::npos);
  EXPECT_EQ(file_text("/tmp/victim"), "precious\n");
  EXPECT_EQ(file_text(kExceptionFile).rfind("51,0,0,", 0), 0u);
  struct stat st {};
  EXPECT_EQ(lstat(kLockFile, &st), 0) << "someone else's link is left alone";
}

TEST_F(Actions, AFileOfAnotherUserOrKindIsRefused) {
  ASSERT_EQ(mkfifo(kExceptionFile, 0666), 0);
  test::StdoutCapture out;
  EXPECT_EQ(record_exception(52, 0, 0), -1) << "a FIFO neither blocks nor is written";
  EXPECT_NE(out.text().find("Fail to create file /tmp/exception_file"), std::string::npos);
  unlink(kExceptionFile);
  int fd = open(kExceptionFile, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  EXPECT_EQ(record_exception(53, 0, 0), -1);
  EXPECT_EQ(file_text(kExceptionFile), "");
}

TEST_F(Actions, NotifyRecordsAndSendsTheNotice) {
  peer = new BusPeer(6000, {EXCEPTION_NOTICE_MSG});
  pump_all();
  os.now = 1700000000;
  EXPECT_EQ(action_notify(50), 0);
  EXPECT_EQ(file_text(kExceptionFile), "50,0,0,1700000000\n");
  std::vector<Received> got = peer->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mid, EXCEPTION_NOTICE_MSG);
  EXPECT_TRUE(got[0].payload.empty());
  qmb_handler *saved = bus_handler;
  bus_handler = nullptr;
  EXPECT_EQ(action_notify(50), QMB_ERR_INVALID) << "the send result is the action's";
  bus_handler = saved;
}

}  // namespace
}  // namespace monitor_test

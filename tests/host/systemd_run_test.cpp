// The dispatcher started the way systemd starts it: NOTIFY_SOCKET points at a
// datagram socket of the test, which receives the status reports.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <csignal>

#include "driver/daemon/tuvaro_fixture.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

const std::string kKolvane = std::string(KOLVANE_BIN_DIR) + "/kolvane";

class SystemdRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\nlogoptions=flush\npriority=idle\n");
    ASSERT_TRUE(tuvaro_.start());
    sock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_.c_str());
    ASSERT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", notify_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }

  // Messages received until one contains `until` (or the time is up).
  bool receive_until(const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return testutil::wait_until(
        [&] {
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) messages_.emplace_back(buf, n);
          for (const auto& m : messages_)
            if (m.find(until) != std::string::npos) return true;
          return false;
        },
        timeout);
  }
  // Index of the first message containing `part`, -1 when none.
  int index_of(const std::string& part) {
    for (size_t i = 0; i < messages_.size(); ++i)
      if (messages_[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  testutil::TempRoot root_;
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
  std::string notify_ = root_ / "notify";
  platform::UniqueFd sock_;
  std::vector<std::string> messages_;
};

TEST_F(SystemdRun, ReportsReadyAndStatusAndStopsOnSigterm) {
  testutil::ChildProcess p({kKolvane, "-conf", ini_});
  ASSERT_TRUE(receive_until("READY=1"));
  // At once: a stop during the rest of the start-up cuts it short (whether
  // "is running." came first depends on the timing) and runs at its end.
  p.signal(SIGTERM);
  ASSERT_TRUE(receive_until("STATUS=Stopped"));
  EXPECT_EQ(p.wait(), 0);

  // start pending (with the wait hint), running, stop pending, stopped.
  int start = index_of("STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000");
  int start2 = index_of("STATUS=Start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000");
  int ready = index_of("READY=1\nSTATUS=Running");
  // One check point count for the run: the stop's go on from the start's.
  int stopping = index_of("STOPPING=1\nSTATUS=Stop pending, check point 3\nEXTEND_TIMEOUT_USEC=3000000");
  int stopped = index_of("STATUS=Stopped, exit code 0");
  EXPECT_EQ(start, 0);
  EXPECT_LT(start, start2);
  EXPECT_LT(start2, ready);
  EXPECT_LT(ready, stopping);
  EXPECT_EQ(stopped, static_cast<int>(messages_.size()) - 1);
  EXPECT_EQ(index_of("STOPPING=1\nSTATUS=Stop pending, check point 6"), stopped - 1);

  std::string log = testutil::read_file(log_);
  size_t pos = 0;
  for (const char* line :
       {"SYSTEM:Kolvane [service-mode] [usbserial] v.{", "SYSTEM:SvcName: \"kolvane\"", "NOTIFY:Dravik.dll Version: ",
        "NOTIFY:Tuvaro.sys Version: ",
        "SYSTEM:Service received Signal=1, EventType=0", "SYSTEM:Service: Get SERVICE_CONTROL_STOP",
        "SYSTEM:ServiceStop() : Stopping ...", "SYSTEM:Unloading plugins...", "SYSTEM:Stopping devices...",
        "SYSTEM:Destroying devices...", "SYSTEM:***** KOLVANE [service-mode] end*******************"}) {
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }
  // The usage text and notice still come first, as from any service start.
  EXPECT_NE(p.out().find("StartServiceCtrlDispatcher being called."), std::string::npos);
}

TEST_F(SystemdRun, WatchdogIsPingedWhileRunning) {
  ::setenv("WATCHDOG_USEC", "200000", 1);
  testutil::ChildProcess p({kKolvane, "-conf", ini_});
  ASSERT_TRUE(receive_until("READY=1"));
  EXPECT_TRUE(receive_until("WATCHDOG=1"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace

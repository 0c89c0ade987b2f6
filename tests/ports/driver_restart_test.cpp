// The driver daemon killed during traffic and started again (as systemd's
// Restart= does): the dispatcher's endpoints say so once per port, count the
// device data that could not be delivered, and serve their ports again
// without a restart of the dispatcher.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>

#include "ports/ports_fixture.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

constexpr const char* kLost = "Lost the connection to the virtual port driver (error 1167)";

std::string adapter_section(int n, const std::string& serial) {
  return "[" + std::to_string(n) + "]\nhid_vid=0x2f4a\nhid_pid=0x0001\nhid_serial_num=" + serial + "\n";
}

class DriverRestart : public portstest::PortsTest {
 protected:
  bool wait_count(const std::string& what, size_t n, std::chrono::milliseconds t = std::chrono::seconds(20)) const {
    return testutil::wait_until([&] { return log_count(what) >= n; }, t);
  }
  // Waits until the adapter's queued input reports were all read by kolvane.
  bool drained(const std::string& node) {
    return testutil::wait_until([&] { return state(node, "inputs") == "0"; }, std::chrono::seconds(60));
  }
  bool kolvane_alive() const {
    int st;
    return ::waitpid(kolvane_->pid(), &st, WNOHANG) == 0;
  }
};

TEST_F(DriverRestart, PortsComeBackAndTheLostBytesAreReported) {
  std::string com5 = plug("adapter serial=RS1");
  plug("adapter serial=RS2");
  start_kolvane("1=COM5\n2=COM6", adapter_section(1, "RS1") + adapter_section(2, "RS2"));
  const pid_t kolvanePid = kolvane_->pid();
  SerialPeer app;
  open_app(app, "COM5", com5);

  // Traffic to a reading application; the daemon dies in the middle of it.
  const size_t kStream = 256 * 1024;
  app.send("recvpattern " + std::to_string(kStream) + " 120");
  adapter_send(com5, tuvarotest::pattern(kStream, 1));
  ASSERT_TRUE(wait_log("HIDDEV->COM5:")) << log();
  tuvaro_.kill();
  ASSERT_TRUE(wait_count(kLost, 2)) << log();
  EXPECT_NE(app.reply(std::chrono::seconds(60)).rfind("ok", 0), 0u) << "the stream cannot have arrived whole";

  // Device data while the daemon is away: dropped and counted, not queued.
  ASSERT_TRUE(drained(com5)) << sim_.command("state " + com5);
  // Its last byte ends the last report: its trace line ends in it.
  const std::string away = std::string(199, 'w') + "Z";
  ok("adapter-data " + com5 + " text:" + away);
  ASSERT_TRUE(wait_log("wZ\"")) << log();

  // Started again on the same root; the ports come back on their own.
  ASSERT_TRUE(tuvaro_.start());
  ASSERT_TRUE(wait_count("Virtual port driver back after", 2)) << log();
  const std::string text = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m,
                                std::regex(R"(VSP\[COM5\]: Virtual port driver back after [0-9]+\.[0-9] s, COM5 )"
                                           R"(served again; ([0-9]+) byte\(s\) of device data could not be )"
                                           R"(delivered while it was away)")))
      << text;
  const uint64_t lost = std::stoull(m[1]);
  EXPECT_GE(lost, away.size());
  EXPECT_LE(lost, kStream + away.size());
  EXPECT_TRUE(log_has("VSP[COM6]: Virtual port driver back after")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(VSP\[COM6\]: .* COM6 served again; 0 byte\(s\))"))) << text;
  EXPECT_TRUE(log_has("VSP[COM5]: VSP_EVENT_OPEN_CLOSE : Port has been closed")) << text;

  // The application opens the port again and carries on, byte-exact.
  (void)app.cmd("close");
  open_app(app, "COM5", com5);
  const size_t kAfter = 4096;
  app.send("recvpattern " + std::to_string(kAfter) + " 60");
  adapter_send(com5, tuvarotest::pattern(kAfter, 1));
  EXPECT_EQ(app.reply(std::chrono::seconds(90)), "ok " + std::to_string(kAfter)) << log();
  EXPECT_EQ(app.cmd("write 6f6b0d"), "ok 3");
  EXPECT_TRUE(wait_log("COM5->HIDDEV:\"ok<0D>\"")) << log();

  // One line per port for the whole outage, no error per retry, same process.
  EXPECT_EQ(log_count(kLost), 2u) << log();
  EXPECT_EQ(log_count("VSP[COM5]: " + std::string(kLost)), 1u);
  EXPECT_EQ(log_count("VSP[COM6]: " + std::string(kLost)), 1u);
  EXPECT_FALSE(log_has("WaitForChanges failed")) << log();
  EXPECT_FALSE(log_has("Write failed VSP")) << log();
  EXPECT_EQ(kolvane_->pid(), kolvanePid);
  EXPECT_TRUE(kolvane_alive());
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

// The daemon stays away: the dispatcher still stops promptly and cleanly.
TEST_F(DriverRestart, StopsWhileTheDriverIsAway) {
  std::string node = plug("adapter serial=RS1");
  start_kolvane("1=COM5", adapter_section(1, "RS1"));
  tuvaro_.kill();
  ASSERT_TRUE(wait_count(kLost, 1)) << log();
  ok("adapter-data " + node + " text:lost");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(log_count(kLost), 1u) << log();
  EXPECT_TRUE(log_has("VspEventThread stopped.")) << log();
}

}  // namespace

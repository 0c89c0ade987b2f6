// Two channels of a simulated LAN device served as two virtual COM ports:
// lansim -> kolvane -> tuvaro -> pyserial, and back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "dispatcher/lan/sha1.h"
#include "driver/daemon/tuvaro_fixture.h"
#include "support/child_process.h"
#include "support/lansim.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tuvarotest::SerialPeer;
using testutil::wait_until;

constexpr size_t kMiB = 1024 * 1024;

std::string sha1_of_pattern(size_t n, uint8_t seed) {
  Quennet::SHA1 h;
  std::string chunk;
  for (size_t i = 0; i < n; ++i) chunk += char(testutil::LanSim::pattern_byte(i, seed));
  h.add(chunk);
  auto d = h.finish();
  char b[41];
  for (int i = 0; i < 20; ++i) std::snprintf(b + 2 * i, 3, "%02x", d[i]);
  return b;
}

class LanE2E : public ::testing::TestWithParam<bool> {
 protected:
  // Data runs log warnings only: the ports trace every block at level 3.
  void start(int logLevel) {
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    const std::string pass = root_ / "lan.key";
    testutil::write_file(pass, "KOLVANE12:E2ETEST\n");
    ::chmod(pass.c_str(), 0600);
    std::vector<std::string> args = {"--channels", "1,2", "--heartbeat", "500"};
    if (GetParam()) args.insert(args.end(), {"--encrypt", "--passphrase-file", pass});
    sim_ = std::make_unique<testutil::LanSim>(root_.path(), args);
    ASSERT_TRUE(sim_->ready());
    ASSERT_TRUE(tuvaro_.start());
    const std::string enc = GetParam() ? "1" : "0";
    std::string ini = "[kolvane]\nlogfile=" + log_ + "\nlog_level=" + std::to_string(logLevel) +
                      "\nlogoptions=flush\n1=COM5\n2=COM6\n";
    for (int ch : {1, 2})
      ini += "[" + std::to_string(ch) + "]\nserver=" + sim_->address() + "\ncreate_always=1\nsettings=channel=" +
             std::to_string(ch) + ";heartbeat=500;encrypt=" + enc + "\npassphrase_file=" + pass + "\n";
    testutil::write_file(ini_, ini);
    kolvane_ = std::make_unique<testutil::ChildProcess>(
        std::vector<std::string>{KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini_});
    kolvane_->close_stdin();
    ASSERT_TRUE(wait_until([&] { return log_has("is running."); }, 30s)) << log();
    ASSERT_TRUE(wait_until([&] { return sim_->clients() == 1; }, 10s)) << log();
    // The device's serial lines run at 100 kB/s: the ports have no flow control
    // towards the device, and a full receive queue drops what does not fit.
    ASSERT_TRUE(sim_->ok("rate 100000"));
  }
  void TearDown() override {
    if (kolvane_) {
      kolvane_->signal(SIGINT);
      EXPECT_EQ(kolvane_->wait(60s), 0);
    }
  }
  std::string log() const { return testutil::read_file(log_); }
  bool log_has(const std::string& s) const { return log().find(s) != std::string::npos; }
  void open_app(SerialPeer& app, const std::string& port) {
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 115200 8 N 1"), "ok");
  }

  testutil::TempRoot root_;
  std::unique_ptr<testutil::LanSim> sim_;
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
  std::unique_ptr<testutil::ChildProcess> kolvane_;
};

TEST_P(LanE2E, OneMebibyteEachWayOnTwoChannelsWithLinesAndARestart) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  SerialPeer app1, app2;
  open_app(app1, "COM5");
  open_app(app2, "COM6");

  // The applications' opens raise DTR and RTS at the device, per channel.
  ASSERT_TRUE(wait_until([&] {
    auto s1 = sim_->stats(1), s2 = sim_->stats(2);
    return s1["dtr"] == "1" && s1["rts"] == "1" && s2["dtr"] == "1" && s2["rts"] == "1";
  })) << log();

  // Device to applications and applications to device, both channels at once.
  ASSERT_TRUE(sim_->ok("gen 1 " + std::to_string(kMiB) + " 1"));
  ASSERT_TRUE(sim_->ok("gen 2 " + std::to_string(kMiB) + " 1"));
  app1.send("recvpattern " + std::to_string(kMiB) + " 120");
  app2.send("recvpattern " + std::to_string(kMiB) + " 120");
  EXPECT_EQ(app1.reply(180s), "ok " + std::to_string(kMiB));
  EXPECT_EQ(app2.reply(180s), "ok " + std::to_string(kMiB));
  EXPECT_EQ(app1.cmd("sendpattern " + std::to_string(kMiB), 180s), "ok " + std::to_string(kMiB));
  EXPECT_EQ(app2.cmd("sendpattern " + std::to_string(kMiB), 180s), "ok " + std::to_string(kMiB));
  const std::string want = sha1_of_pattern(kMiB, 2);
  for (int ch : {1, 2}) {
    EXPECT_TRUE(wait_until([&] { return sim_->stats(ch)["rx"] == std::to_string(kMiB); }, 120s))
        << ch << ": " << sim_->command("stats " + std::to_string(ch));
    EXPECT_EQ(sim_->stats(ch)["sha1"], want) << ch;
  }

  // The device restarts: reconnection, then data intact and in order, with
  // nothing left over from before.
  ASSERT_TRUE(sim_->ok("reset-stats"));
  ASSERT_TRUE(sim_->ok("restart 1500"));
  ASSERT_TRUE(wait_until([&] { return sim_->clients() == 1; }, 10s)) << log();
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["dtr"] == "1"; }, 5s));
  ASSERT_TRUE(sim_->ok("gen 1 100000 1"));
  EXPECT_EQ(app1.cmd("recvpattern 100000 30", 60s), "ok 100000");
  EXPECT_EQ(app1.cmd("read 1 0.3"), "-");
  EXPECT_EQ(app1.cmd("sendpattern 100000", 60s), "ok 100000");
  EXPECT_TRUE(wait_until([&] { return sim_->stats(1)["rx"] == "100000"; }, 30s));
  EXPECT_EQ(sim_->stats(1)["sha1"], sha1_of_pattern(100000, 2));

  // The application's close drops DTR at the device.
  EXPECT_EQ(app2.cmd("close"), "ok");
  EXPECT_TRUE(wait_until([&] { return sim_->stats(2)["dtr"] == "0"; }, 5s)) << sim_->command("stats 2");
  EXPECT_FALSE(log_has("Receive queue")) << "nothing dropped";
}

TEST_P(LanE2E, LinesIntoThePortAndASilentDeviceNoticedWithinTwoHeartbeats) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  // The configuration dump shows the key, never the passphrase.
  EXPECT_TRUE(log_has("passphrase_file = ")) << log();
  EXPECT_FALSE(log_has("E2ETEST"));
  ASSERT_TRUE(sim_->ok("lines 1 cts=1 dsr=1"));
  ASSERT_TRUE(wait_until([&] { return log_has(sim_->address() + ":1: Set DSR=1"); }, 5s)) << log();
  ASSERT_TRUE(sim_->ok("silent on"));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return log_has("No frame of channel 1 for 1000 ms; CTS and DSR dropped"); }, 5s))
      << log();
  // 2 x 500 ms, counted in 500 ms ticks: at most one tick late.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
  EXPECT_TRUE(wait_until([&] { return log_has(sim_->address() + ":1: Set DSR=0"); }, 2s));
}

// TO-DEVICE counts the application's bytes, not the LAN frame and padding
// that carry them.
TEST_P(LanE2E, ToDeviceCountsTheApplicationsBytesNotTheFrame) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  SerialPeer app;
  open_app(app, "COM5");
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["dtr"] == "1"; })) << log();
  EXPECT_EQ(app.cmd("write 30313233343536373839414243444546474849"), "ok 19");
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["rx"] == "19"; }, 10s)) << sim_->command("stats 1");
  std::string stats;
  EXPECT_TRUE(wait_until([&] {
    testutil::ChildProcess ctl({KOLVANE_BIN_DIR "/kolvanectl", "stats", "--prometheus"});
    ctl.close_stdin();
    ctl.wait(10s);
    stats = ctl.out();
    return stats.find("kolvane_port_bytes_to_device_total{port=\"COM5\",kind=\"com\"} 19\n") != std::string::npos;
  }, 10s)) << stats;
  EXPECT_EQ(app.cmd("close"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Encryption, LanE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

}  // namespace

// Two channels of a simulated LAN device served as two virtual COM ports:
// lansim -> kolvane -> tuvaro -> pyserial, and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include "dispatcher/lan/sha1.h"
#include "driver/daemon/tuvaro_fixture.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/lan_wire.h"
#include "support/lansim.h"
#include "support/loopback_listener.h"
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
    logLevel_ = logLevel;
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
  // Opens dev/<port> with pyserial; returns once kolvane saw pyserial's
  // purge (it purges after raising the lines: device data before it goes
  // with it) when the log level shows it (3 and above).
  void open_app(SerialPeer& app, const std::string& port) {
    const std::string purged = "VSP[" + port + "]: VSP_EVENT_PURGE_RX";
    const size_t purges = testutil::count_of(log(), purged);
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 115200 8 N 1"), "ok");
    if (logLevel_ >= 3) {
      ASSERT_TRUE(wait_until([&] { return testutil::count_of(log(), purged) > purges; }, 20s)) << log();
    }
  }

  testutil::TempRoot root_;
  std::unique_ptr<testutil::LanSim> sim_;
  int logLevel_ = 0;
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

// Small frames go to the port from the receive thread while the port keeps
// up; once the application stops reading they wait in the device's buffer
// behind what the port could not take, and arrive whole and in order when it
// reads again.
TEST_P(LanE2E, SmallFramesWhileTheApplicationPausesArriveExactlyAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  SerialPeer app;
  open_app(app, "COM5");
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["dtr"] == "1"; })) << log();
  constexpr size_t kBytes = 300000;  // well beyond what the receive queue and the PTY hold
  ASSERT_TRUE(sim_->ok("chunk 200"));
  ASSERT_TRUE(sim_->ok("rate 0"));
  ASSERT_TRUE(sim_->ok("gen 1 " + std::to_string(kBytes) + " 1"));
  // The port has taken more than its receive queue holds: the application's
  // side is full and the device's buffer keeps the rest.
  std::string stats;
  ASSERT_TRUE(wait_until([&] {
    testutil::ChildProcess ctl({KOLVANE_BIN_DIR "/kolvanectl", "stats", "--prometheus"});
    ctl.close_stdin();
    ctl.wait(10s);
    stats = ctl.out();
    const std::string key = "kolvane_port_bytes_to_app_total{port=\"COM5\",kind=\"com\"} ";
    const size_t at = stats.find(key);
    return at != std::string::npos && std::stoull(stats.substr(at + key.size())) > 65536;
  }, 20s)) << stats;
  EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kBytes) + " 60", 90s), "ok " + std::to_string(kBytes));
  EXPECT_EQ(app.cmd("read 1 0.3"), "-");
  EXPECT_FALSE(log_has("dropped")) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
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

// A LAN device hands its data to the port straight from its reader; traced,
// each block is still shown before the application's answer to it.
TEST_P(LanE2E, TraceShowsTheScanBeforeTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  SerialPeer app;
  open_app(app, "COM5");
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["dtr"] == "1"; })) << log();
  testutil::ChildProcess trace({KOLVANE_BIN_DIR "/kolvanectl", "trace", "COM5"});
  trace.close_stdin();
  auto seen = [&](const std::string& text) {
    return wait_until([&] {
      trace.drain(20);
      return trace.out().find(text) != std::string::npos;
    }, 10s);
  };
  ASSERT_TRUE(seen("OK tracing COM5")) << trace.err();
  ASSERT_TRUE(sim_->ok("scan 1 1 1000 20"));
  const std::string scan = app.cmd("read 20 5");
  ASSERT_EQ(scan.size(), 40u) << scan;
  EXPECT_EQ(app.cmd("write 41434b0d"), "ok 4");
  ASSERT_TRUE(seen("app->device 4 bytes \"ACK\\r\"")) << trace.out();
  const size_t shown = trace.out().find("device->app 20 bytes \"T");
  EXPECT_LT(shown, trace.out().find("app->device 4 bytes")) << trace.out();
  EXPECT_EQ(app.cmd("close"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Encryption, LanE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

// ---- a device side that shares nothing with kolvane's frame codec ----------

using lanwire::device_frame;

TEST(LanWireFormat, TheTestsOwnCheckBytesMatchTheWorkedExample) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(lanwire::check(bytes, 3), std::make_pair(uint8_t(0x00), uint8_t(0x42)));
}

class LanWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    // The device's port: bound once here, the kernel's choice read back.
    auto listener = testutil::loopback_listener(4);
    ASSERT_TRUE(listener.fd.valid());
    listener_ = std::move(listener.fd);
    address_ = listener.address();
    ASSERT_TRUE(tuvaro_.start());
    testutil::write_file(pass_, "KOLVANE12:E2ETEST\n");
    ::chmod(pass_.c_str(), 0600);
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=3\nlogoptions=flush\n1=COM5\n[1]\nserver=" +
                                   address_ + "\ncreate_always=1\nsettings=channel=3;heartbeat=500;encrypt=0\n"
                                   "passphrase_file=" + pass_ + "\n");
    kolvane_ = std::make_unique<testutil::ChildProcess>(
        std::vector<std::string>{KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini_}, root_ / "kolvane.console");
    kolvane_->close_stdin();
    ASSERT_TRUE(wait_until([&] { return log_has("is running."); }, 30s)) << log();
    pollfd p{listener_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "kolvane did not connect\n" << log();
    conn_ = platform::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn_.valid());
    reader_ = std::make_unique<lanwire::Reader>(conn_.get());
  }
  void TearDown() override {
    if (kolvane_) {
      kolvane_->signal(SIGINT);
      EXPECT_EQ(kolvane_->wait(60s), 0);
    }
  }
  std::string log() const { return testutil::read_file(log_); }
  bool log_has(const std::string& s) const { return log().find(s) != std::string::npos; }

  void send(const lanwire::Bytes& b) { ASSERT_EQ(::send(conn_.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

  // Reads kolvane's frames, each checked against the format, until `done`
  // holds for one; the device answers each with an empty frame carrying
  // `status_` (a heartbeat, so that kolvane keeps the status lines).
  template <class Done>
  bool frames_until(Done done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    lanwire::Frame f;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!reader_->next(f, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        return false;
      EXPECT_EQ(f.start, 0x21);
      EXPECT_EQ(f.one, 0x01);
      EXPECT_EQ(f.channel, 3);
      EXPECT_EQ(f.word, 0x000F);
      EXPECT_TRUE(f.checked) << "check bytes of a frame of " << f.payload.size() << " bytes";
      if (f.payload.empty()) send(device_frame(3, status_, ""));
      if (done(f)) return true;
    }
    return false;
  }

  testutil::TempRoot root_;
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
  std::string pass_ = root_ / "lan.key";
  std::string address_;
  platform::UniqueFd listener_, conn_;
  std::unique_ptr<lanwire::Reader> reader_;
  uint8_t status_ = 0x03;  // CTS and DSR
  std::unique_ptr<testutil::ChildProcess> kolvane_;
};

TEST_F(LanWire, DataAndLinesBothWaysInFramesWrittenFromTheWireFormat) {
  // On connection kolvane tells its lines at once: none, no application.
  ASSERT_TRUE(frames_until([](const lanwire::Frame& f) { return f.payload.empty() && f.lines == 0; })) << log();
  send(device_frame(3, status_, ""));
  ASSERT_TRUE(wait_until([&] { return log_has(address_ + ":3: Set DSR=1"); }, 10s)) << log();

  // The application's open raises RTS (bit 0) and DTR (bit 1) at the device;
  // device data sent before kolvane saw pyserial's purge would go with it.
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + (root_ / "dev/COM5") + " 115200 8 N 1"), "ok");
  ASSERT_TRUE(frames_until([](const lanwire::Frame& f) { return f.lines == 0x03; })) << log();
  ASSERT_TRUE(frames_until([&](const lanwire::Frame&) { return log_has("VSP[COM5]: VSP_EVENT_PURGE_RX"); })) << log();

  // Garbage, a frame with a wrong check byte, another channel's frame: only
  // this channel's good frames arrive, in order, each once.
  lanwire::Bytes stream = {0x00, 0x55, 0x21};
  lanwire::Bytes bad = device_frame(3, status_, "bad");
  bad.back() ^= 0x01;
  for (const lanwire::Bytes& part : {bad, device_frame(3, status_, "hello\r"), device_frame(4, status_, "other"),
                            device_frame(3, status_, std::string("\x00\x12\xff", 3))})
    stream.insert(stream.end(), part.begin(), part.end());
  send(stream);
  EXPECT_EQ(app.cmd("read 9 10"), "68656c6c6f0d0012ff") << log();
  send(device_frame(3, status_, "~"));
  EXPECT_EQ(app.cmd("read 1 10"), "7e") << "more came than was sent";

  // The application's bytes come in frames of this channel with both lines on.
  std::string got;
  EXPECT_EQ(app.cmd("write 70696e670d"), "ok 5");
  EXPECT_TRUE(frames_until([&](const lanwire::Frame& f) {
    if (!f.payload.empty()) {
      EXPECT_EQ(f.lines, 0x03);
      got += f.payload;
    }
    return got.size() >= 5;
  })) << log();
  EXPECT_EQ(got, "ping\r");

  // The close drops DTR at the device.
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_TRUE(frames_until([](const lanwire::Frame& f) { return (f.lines & 0x02) == 0; })) << log();
}

}  // namespace

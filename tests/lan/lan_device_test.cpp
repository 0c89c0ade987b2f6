// The socket layer and the LAN device against the simulator (tools/lansim),
// through the device interface the port worker uses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatcher/lan/orvan_tcp_dev.h"
#include "dispatcher/lan/socket.h"
#include "dispatcher/lan/sha1.h"
#include "support/lansim.h"
#include "platform/unique_fd.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"

namespace {

using namespace std::chrono_literals;
using testutil::wait_until;

// Shared by both ends: the simulator reads it from a file, the device gets it through
// SetPassphrase.
constexpr const char* kPass = "KOLVANE12:LANTEST";

// Stands in for the port worker and records the line changes the device reports. The value -1
// means nothing was reported yet, which differs from a line reported as off. The fields are atomic
// because the calls come from the connector's threads while the test reads.
struct Owner {
  std::atomic<int> dsr{-1}, cts{-1};
  void setDSR(int v) { dsr = v; }
  void setCTS(int v) { cts = v; }
};
using Dev = devices::Device<devices::OrvanTcpDevice, Owner>;
// Closed before it goes, as the port worker does: the connector's threads call
// into the device until it is closed, also while it is being destroyed.
struct CloseFirst {
  void operator()(Dev* d) const {
    // Some tests have already closed the device themselves, so CloseDevice has to accept a second
    // call.
    d->CloseDevice();
    delete d;
  }
};
using DevPtr = std::unique_ptr<Dev, CloseFirst>;

using testutil::count_of;

// Runs each test twice, with encryption off and on; the parameter sets it for simulator and device
// together, since a mismatch would make payloads unreadable.
class LanDevice : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    passFile_ = root_ / "pass";
    testutil::write_file(passFile_, std::string(kPass) + "\n");
  }
  // Starts lansim with `extra` options (plus encryption when the parameter says so).
  void start_sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--channels", "1,2,3", "--heartbeat", "500"};
    if (GetParam()) args.insert(args.end(), {"--encrypt", "--passphrase-file", passFile_});
    args.insert(args.end(), extra.begin(), extra.end());
    // A failed assertion here leaves only this helper, not the calling test. Fatal assertions need
    // a function returning void, which is why open_dev below uses EXPECT.
    sim_ = std::make_unique<testutil::LanSim>(root_.path(), args);
    ASSERT_TRUE(sim_->ready());
  }
  DevPtr open_dev(int channel, Owner& owner, const std::string& more = "") {
    DevPtr d(new Dev(sim_->address(), "lan", &owner));
    // `more` is appended as it stands, so it has to begin with a semicolon. The heartbeat of 500
    // ms matches the simulator's and keeps the tests short.
    d->Configure("heartbeat=500;channel=" + std::to_string(channel) + ";encrypt=" + (GetParam() ? "1" : "0") + more);
    d->SetPassphrase(kPass);
    // Opening succeeds before the connection is up, so the tests wait for Connected() before they
    // send or expect anything.
    EXPECT_EQ(d->OpenDevice(), devices::DEV_OK);
    return d;
  }
  // Reads until `n` bytes came or `timeout` passed.
  static std::string read_n(devices::BaseDev& d, size_t n, std::chrono::milliseconds timeout = 20s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[1024];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // Read takes the buffer size in `len` and returns the byte count there, so it is set again
      // for each call. The 200 ms limit lets the loop look at its deadline.
      uint32_t len = sizeof buf;
      // A call may bring more than is still missing, so the result can be longer than `n`.
      // Comparing it with the exact text therefore also catches surplus bytes.
      if (d.Read(buf, len, 200) == devices::DEV_OK) out.append(buf, len);
    }
    return out;
  }
  static std::string pattern(size_t n, uint8_t seed, size_t offset = 0) {
    std::string s(n, 0);
    // The same byte rule the simulator uses for "gen". With `offset` a second transfer can
    // continue where the first ended, which makes repeated or missing bytes visible.
    for (size_t i = 0; i < n; ++i) s[i] = char(testutil::LanSim::pattern_byte(offset + i, seed));
    return s;
  }
  static std::string sha1_hex(const std::string& s) {
    auto d = Quennet::SHA1::of(s);
    char b[41];
    // Each call writes two digits and a terminator that the next one overwrites; the last lands in
    // b[40].
    for (int i = 0; i < 20; ++i) std::snprintf(b + 2 * i, 3, "%02x", d[i]);
    return b;
  }

  testutil::LogCapture log_{LOG_LEVEL_NOTIFY};
  testutil::TempRoot root_;
  std::string passFile_;
  // Declared last and so destroyed first: the simulator is gone before the directory it was
  // started in and before the log capture.
  std::unique_ptr<testutil::LanSim> sim_;
};

TEST_P(LanDevice, TwoChannelsShareOneConnectionDataAndLinesBothWays) {
  start_sim();
  Owner o1, o2;
  auto d1 = open_dev(1, o1);
  auto d2 = open_dev(2, o2);
  ASSERT_TRUE(wait_until([&] { return d1->Connected() && d2->Connected(); }));
  // Both may dial at once: the one that loses closes its connection again.
  EXPECT_TRUE(wait_until([&] { return sim_->clients() == 1; })) << sim_->clients() << " connections";

  ASSERT_TRUE(sim_->ok("gen 1 200000 7"));
  ASSERT_TRUE(sim_->ok("gen 2 3000 9"));
  EXPECT_EQ(read_n(*d1, 200000), pattern(200000, 7));
  EXPECT_EQ(read_n(*d2, 3000), pattern(3000, 9));

  const std::string up = pattern(150000, 3);
  uint32_t len = static_cast<uint32_t>(up.size());
  ASSERT_EQ(d2->Write(up.data(), len, -1), devices::DEV_OK);
  EXPECT_GE(len, up.size());
  ASSERT_TRUE(wait_until([&] { return sim_->stats(2)["rx"] == std::to_string(up.size()); }));
  EXPECT_EQ(sim_->stats(2)["sha1"], sha1_hex(up));
  EXPECT_EQ(sim_->stats(1)["rx"], "0");

  // Device lines to the port, per channel.
  ASSERT_TRUE(sim_->ok("lines 1 cts=1 dsr=1"));
  ASSERT_TRUE(wait_until([&] { return d1->GetCTS() == 1 && d1->GetDSR() == 1; }));
  EXPECT_EQ(o1.cts, 1);
  EXPECT_EQ(o1.dsr, 1);
  EXPECT_EQ(d2->GetCTS(), 0);
  ASSERT_TRUE(sim_->ok("lines 1 cts=0"));
  ASSERT_TRUE(wait_until([&] { return d1->GetCTS() == 0 && d1->GetDSR() == 1; }));

  // Port lines to the device, at once.
  ASSERT_EQ(d1->SetDTR(1), devices::DEV_OK);
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["dtr"] == "1"; }, 2s));
  EXPECT_EQ(sim_->stats(1)["rts"], "0");
  ASSERT_EQ(d1->SetRTS(1), devices::DEV_OK);
  ASSERT_TRUE(wait_until([&] { return sim_->stats(1)["rts"] == "1"; }, 2s));
  EXPECT_EQ(sim_->stats(2)["dtr"], "0");

  // Closing one channel leaves the other connected.
  d2->CloseDevice();
  ASSERT_TRUE(sim_->ok("sendtext 1 still-there"));
  EXPECT_EQ(read_n(*d1, 11), "still-there");
  EXPECT_TRUE(d1->Connected());
}

TEST_P(LanDevice, DamagedInputIsSkippedLoggedOnceAndResynchronised) {
  start_sim();
  Owner o;
  auto d = open_dev(1, o);
  ASSERT_TRUE(wait_until([&] { return d->Connected(); }));
  struct Case {
    const char* knob;
    const char* line;  // logged once; "" when nothing is damaged
    bool firstLost;    // the damaged frame carried "one"
  };
  // The text logged for each fault and whether "one" survives it. With "hugelen" and "split" both
  // texts arrive; for the other faults the payload of the damaged frame is dropped as a whole.
  std::vector<Case> cases = {
      {"corrupt", "frame with wrong check bytes or version byte skipped, resynchronising", true},
      {"badstart", "bytes before the start byte dropped, resynchronising", true},
      {"hugelen", "frame length field beyond the limit skipped, resynchronising", false},
      {"split", "", false},
  };
  // These two damage the ciphertext, which can only be noticed when payloads are decrypted.
  if (GetParam()) {
    cases.push_back({"oddcipher", "is not a multiple of 8; payload dropped", true});
    cases.push_back({"badpad", "padding byte out of range", true});
  }
  for (const auto& c : cases) {
    // Cleared for each case, so that the count further down covers this fault alone.
    log_.clear();
    ASSERT_TRUE(sim_->ok("heartbeat 0"));  // so that the damage hits our frame
    ASSERT_TRUE(sim_->ok(c.knob));
    ASSERT_TRUE(sim_->ok("sendtext 1 one"));
    ASSERT_TRUE(sim_->ok("sendtext 1 two"));
    const std::string want = c.firstLost ? "two" : "onetwo";
    // An exact match: no part of a damaged frame may reach the reader, and the frame behind it
    // must come through complete.
    EXPECT_EQ(read_n(*d, want.size(), 5s), want) << c.knob;
    if (*c.line) {
      ASSERT_TRUE(wait_until([&] { return log_.contains(c.line); }, 2s)) << c.knob;
      EXPECT_EQ(count_of(log_.text(), c.line), 1u) << c.knob;
    }
    // Damage is handled by finding the next frame, not by closing the connection and starting
    // again.
    EXPECT_TRUE(d->Connected()) << c.knob;
  }
}

TEST_P(LanDevice, SilentDeviceDropsLinesWithinTwoHeartbeats) {
  start_sim();
  Owner o;
  auto d = open_dev(1, o);
  ASSERT_TRUE(wait_until([&] { return d->Connected(); }));
  ASSERT_TRUE(sim_->ok("lines 1 cts=1 dsr=1"));
  // Both lines must be seen on first. They start at 0, so the later wait for 0 would otherwise
  // succeed at once and prove nothing.
  ASSERT_TRUE(wait_until([&] { return d->GetDSR() == 1 && d->GetCTS() == 1; }));
  ASSERT_TRUE(sim_->ok("silent on"));
  const auto began = std::chrono::steady_clock::now();
  // The wait allows 5 s, more than the bound checked next, so a late drop is reported as too slow
  // and not as missing.
  ASSERT_TRUE(wait_until([&] { return d->GetDSR() == 0 && d->GetCTS() == 0; }, 5s));
  // Two heartbeat periods of 500 ms, counted in ticks of 500 ms: at most
  // one tick late, plus scheduling slack.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
  EXPECT_EQ(o.dsr, 0);
  ASSERT_TRUE(wait_until([&] { return log_.contains("No frame of channel 1 for 1000 ms; CTS and DSR dropped"); }, 2s));
  ASSERT_TRUE(sim_->ok("silent off"));
  // No line command is sent again: the simulator's frames carry the lines, so DSR returns as soon
  // as they resume. The message must still have been logged once for the whole silence.
  ASSERT_TRUE(wait_until([&] { return d->GetDSR() == 1; }));
  EXPECT_EQ(count_of(log_.text(), "No frame of channel 1"), 1u);
}

TEST_P(LanDevice, RestartedDeviceIsReconnectedWithoutLossOrDuplicates) {
  start_sim();
  Owner o;
  auto d = open_dev(1, o);
  ASSERT_TRUE(wait_until([&] { return d->Connected(); }));
  ASSERT_TRUE(sim_->ok("gen 1 50000 1"));
  EXPECT_EQ(read_n(*d, 50000), pattern(50000, 1));

  // The device goes away for 1.5 s (connections refused), then comes back.
  ASSERT_TRUE(sim_->ok("restart 1500"));
  ASSERT_TRUE(wait_until([&] { return !d->Connected(); }, 3s));
  uint32_t len = 3;
  // Data written while the connection is down is refused, not kept for later; "abc" must not turn
  // up after the reconnect.
  EXPECT_EQ(d->Write("abc", len, -1), devices::DEV_ERROR);
  EXPECT_TRUE(log_.contains("Write() - Socket exception occurred: Failed to send data to host. Host is not connected."));
  ASSERT_TRUE(wait_until([&] { return d->Connected(); }, 6s));
  // The last argument continues the pattern at byte 50000, so data from the first transfer
  // delivered again would not match.
  ASSERT_TRUE(sim_->ok("gen 1 50000 1 50000"));
  EXPECT_EQ(read_n(*d, 50000), pattern(50000, 1, 50000));
  char extra[16];
  uint32_t n = sizeof extra;
  // Nothing may be left over. A timeout, unlike an error, also shows that the device is open and
  // connected.
  EXPECT_EQ(d->Read(extra, n, 300), devices::DEV_TIMEOUT);

  // Reset in the middle of a frame: the half frame is forgotten.
  ASSERT_TRUE(sim_->ok("heartbeat 0"));  // so that the reset hits this frame
  log_.clear();
  ASSERT_TRUE(sim_->ok("resetmid"));
  ASSERT_TRUE(sim_->ok("sendtext 1 lost"));
  // Waits for the message first, because Connected() can still be true before the reset is noticed
  // and the next wait would then pass too early.
  ASSERT_TRUE(wait_until([&] { return log_.contains("Device is not connected!"); }, 3s));
  ASSERT_TRUE(wait_until([&] { return sim_->clients() == 1 && d->Connected(); }, 6s));
  ASSERT_TRUE(sim_->ok("sendtext 1 after-reset"));
  // If the half frame were kept, the start of this one would be taken for its missing part, and
  // the text would be lost or mixed.
  EXPECT_EQ(read_n(*d, 11, 5s), "after-reset");
}

TEST_P(LanDevice, ReadDeliversInPiecesAndCancels) {
  start_sim();
  Owner o;
  auto d = open_dev(1, o);
  ASSERT_TRUE(wait_until([&] { return d->Connected(); }));
  ASSERT_TRUE(sim_->ok("sendtext 1 0123456789"));
  char buf[16];
  uint32_t len = 4;
  ASSERT_TRUE(wait_until([&] {
    len = 4;
    return d->Read(buf, len, 100) == devices::DEV_OK && len > 0;
  }));
  EXPECT_EQ(std::string(buf, len), "0123");
  EXPECT_EQ(read_n(*d, 6, 2s), "456789");
  // A reader that pauses while more than the bound comes: the receive thread
  // waits for it (TCP holds the device back); nothing is lost or dropped.
  // Megabytes of encrypted frames take lansim a while in a sanitizer build.
  ASSERT_TRUE(sim_->ok("gen 1 3000000 1", 60s));
  std::this_thread::sleep_for(2s);  // the pause under test, not a settling wait
  EXPECT_TRUE(read_n(*d, 3000000, 60s) == pattern(3000000, 1)) << "bytes lost or out of order";
  EXPECT_FALSE(log_.contains("Receive buffer full"));
  EXPECT_EQ(d->DroppedBytes(), 0u);
  d->CancelRead();
  len = sizeof buf;
  EXPECT_EQ(d->Read(buf, len, -1), devices::DEV_CANCELLED);
  d->CloseDevice();
  len = sizeof buf;
  EXPECT_EQ(d->Read(buf, len, 0), devices::DEV_NOT_OPEN);
}

TEST_P(LanDevice, StalledChannelLosesOnlyItsOwnExcessAndNeverHoldsUpTheOther) {
  start_sim();
  Owner o1, o2;
  auto d1 = open_dev(1, o1);
  auto d2 = open_dev(2, o2);
  ASSERT_TRUE(wait_until([&] { return d1->Connected() && d2->Connected(); }));
  // Channel 2's application stops reading; channel 1's keeps reading.
  const size_t bound = devices::OrvanTcpDevice::kMaxBuffered, extra = 200000, other = 600000;
  ASSERT_TRUE(sim_->ok("gen 2 " + std::to_string(bound + extra) + " 5", 60s));
  ASSERT_TRUE(sim_->ok("gen 1 " + std::to_string(other) + " 7", 60s));
  EXPECT_TRUE(read_n(*d1, other, 60s) == pattern(other, 7)) << "the reading channel lost bytes";
  EXPECT_EQ(d1->DroppedBytes(), 0u);
  ASSERT_TRUE(wait_until([&] { return d2->DroppedBytes() == extra; }, 20s)) << d2->DroppedBytes();
  EXPECT_EQ(count_of(log_.text(), "Receive buffer full"), 1u);
  // What was kept is the start of the stream, intact; the episode's count
  // is logged once the reader caught up.
  const std::string kept = read_n(*d2, bound, 20s);
  EXPECT_EQ(kept.size(), bound);
  EXPECT_TRUE(kept == pattern(bound, 5)) << "kept bytes differ from the stream's start";
  EXPECT_TRUE(log_.contains("200000 byte(s) dropped while it was behind"));
}

// A channel alone on its connection holds the receive thread for its reader;
// a channel that joins then wakes it: the first drops its excess from now
// on, and the newcomer's data flows at once.
TEST_P(LanDevice, AChannelJoiningWhileAnotherWaitsForItsReaderFlowsAtOnce) {
  start_sim();
  Owner o1, o2;
  auto d1 = open_dev(1, o1);
  ASSERT_TRUE(wait_until([&] { return d1->Connected(); }));
  const size_t bound = devices::OrvanTcpDevice::kMaxBuffered, extra = 300000;
  ASSERT_TRUE(sim_->ok("gen 1 " + std::to_string(bound + extra) + " 5", 60s));
  // Waiting for room: several looks in a row find it asleep.
  int asleep = 0;
  ASSERT_TRUE(wait_until([&] {
    asleep = testutil::thread_waits_in_futex(::getpid(), "LanRecv") ? asleep + 1 : 0;
    return asleep >= 3;
  }, 30s));
  EXPECT_EQ(d1->DroppedBytes(), 0u);
  auto d2 = open_dev(2, o2);
  ASSERT_TRUE(wait_until([&] { return d2->Connected(); }));
  ASSERT_TRUE(sim_->ok("sendtext 2 joined"));
  EXPECT_EQ(read_n(*d2, 6, 5s), "joined") << "the newcomer is held up behind the waiting channel";
  ASSERT_TRUE(wait_until([&] { return d1->DroppedBytes() == extra; }, 20s)) << d1->DroppedBytes();
  EXPECT_TRUE(read_n(*d1, bound, 20s) == pattern(bound, 5)) << "kept bytes differ from the stream's start";
}

// A channel that leaves while the receive thread is busy for another whose
// reader stopped: the leave does not wait for that reader.
TEST_P(LanDevice, AChannelLeavesPromptlyWhileAnotherStalls) {
  start_sim();
  Owner o1, o2;
  auto d1 = open_dev(1, o1);
  auto d2 = open_dev(2, o2);
  ASSERT_TRUE(wait_until([&] { return d1->Connected() && d2->Connected(); }));
  // As fast as it goes: the receive thread is in channel 1's callbacks
  // nearly all the time while it drops (deciphering is the slower part).
  const size_t bound = devices::OrvanTcpDevice::kMaxBuffered, extra = GetParam() ? 2 << 20 : 16 << 20;
  ASSERT_TRUE(sim_->ok("gen 1 " + std::to_string(bound + extra) + " 5", 60s));
  ASSERT_TRUE(wait_until([&] { return d1->DroppedBytes() > 0; }, 30s));
  auto leave = std::async(std::launch::async, [&] { d2->CloseDevice(); });
  const bool prompt = leave.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the leaving channel waits for the stalled reader";
  if (!prompt) read_n(*d1, bound + extra, 5s);  // lets the receive thread go on
  leave.wait();
}

// Names the two runs Off and On in the test list instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Encryption, LanDevice, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

TEST(LanDeviceConfig, SettingsAndMissingPassphrase) {
  testutil::LogCapture log(LOG_LEVEL_NOTIFY);
  devices::OrvanTcpDevice d("127.0.0.1:1", "x");
  d.Configure("channel=1;heartbeat=500");
  EXPECT_EQ(d.traceName(), "127.0.0.1:1:1");
  EXPECT_EQ(d.HeartbeatMs(), 500u);
  EXPECT_TRUE(d.EncryptionOn());
  EXPECT_TRUE(log.contains("Using heart beat = 500 ms"));
  EXPECT_EQ(d.OpenDevice(), devices::DEV_ERROR);
  EXPECT_TRUE(log.contains("no passphrase is configured"));
  d.Configure("encrypt=0;channel=2");
  EXPECT_EQ(d.HeartbeatMs(), 1500u);
  EXPECT_FALSE(d.EncryptionOn());
  // Unreachable is not a failure: the connection is retried in the background.
  EXPECT_EQ(d.OpenDevice(), devices::DEV_OK);
  EXPECT_FALSE(d.Connected());
  d.CloseDevice();
  // A channel beyond 8 bits is refused, not cut short to another channel.
  d.Configure("encrypt=0;channel=258");
  EXPECT_FALSE(d.ChannelValid());
  EXPECT_EQ(d.OpenDevice(), devices::DEV_ERROR);
  EXPECT_TRUE(log.contains("channel=258 in the settings of this port is outside 0..255"));
  // Named by the configuration section it comes from.
  d.SetSection("7");
  d.Configure("encrypt=0;channel=-1");
  EXPECT_FALSE(d.ChannelValid());
  EXPECT_TRUE(log.contains("Configure() - channel=-1 in the settings of this port is outside 0..255; "
                           "the port will not open (section [7])"));
}

// ---- socket layer -------------------------------------------------------------

class Sink : public sockets::ISocketEvent {
 public:
  // The lock guards `data`, because the call comes from a thread of the socket layer.
  void OnData(const sockets::Bytes& b) override {
    std::lock_guard<std::mutex> g(m);
    data.append(b.begin(), b.end());
  }
  // Picks one of the two counters, so a test can tell a reconnect (ups 2, downs 1) from a
  // connection that stayed.
  void OnConnectionChanged(bool c) override { (c ? ups : downs)++; }
  std::mutex m;
  std::string data;
  std::atomic<int> ups{0}, downs{0};
};

TEST(Sockets, SharedHandlesUseOneConnection) {
  testutil::TempRoot root;
  testutil::LanSim sim(root.path(), {"--heartbeat", "0"});
  ASSERT_TRUE(sim.ready());
  sockets::SharedSocket a, b;
  a.SetAddress("127.0.0.1", sim.port());
  b.SetAddress("127.0.0.1", sim.port());
  Sink sa;
  a.AddEventSink(&sa);
  a.Connect(3000);
  b.Connect(3000);
  EXPECT_TRUE(a.IsConnected() && b.IsConnected());
  EXPECT_EQ(sim.clients(), 1);
  // One handle letting go must not close the connection the other still uses.
  b.Disconnect();
  EXPECT_TRUE(a.IsConnected());
  try {
    // Received data goes to the sinks, so a single handle may not read from the common connection.
    // A call that returns is marked as a failure by the next line.
    b.Read();
    ADD_FAILURE() << "read through a shared handle";
  } catch (const sockets::SocketException& e) {
    EXPECT_EQ(e.message(), "Read operation not supported for shared sockets!");
    EXPECT_EQ(e.code(), -1);
  }
  // The peer closes: the sink hears of it.
  ASSERT_TRUE(sim.ok("drop"));
  ASSERT_TRUE(wait_until([&] { return sa.downs == 1; }, 3s));
  EXPECT_FALSE(a.IsConnected());
  // The sink is declared after the handles and so destroyed before them; it has to be taken out
  // while it still exists.
  a.RemoveEventSink(&sa);
  a.ReleaseIfUnused();
}

TEST(Sockets, FailuresCarryTheirTexts) {
  sockets::Socket s;
  // The top-level name "invalid" is reserved and does not resolve, so the lookup fails without
  // depending on a real host.
  s.SetAddress("no-such-host.invalid", 9100);
  try {
    s.Connect(1000);
    ADD_FAILURE();
  } catch (const sockets::SocketException& e) {
    EXPECT_EQ(e.message(), "Failed to determine IP address from host name 'no-such-host.invalid'.");
  }
  try {
    s.Write({1});
    ADD_FAILURE();
  } catch (const sockets::SocketException& e) {
    EXPECT_EQ(e.message(), "Failed to send data to host. Host is not connected.");
  }
}

TEST(Sockets, ConnectionWithALimitIsAttemptedInOneSecondSteps) {
  // A listener whose queue is full drops further handshakes: a host that
  // never answers.
  const auto listener = testutil::loopback_listener(0, true);
  ASSERT_TRUE(listener.fd.valid());
  sockaddr_in a = listener.addr;
  // Whether this kernel drops the handshake is asked of the kernel itself,
  // not of the code under test: a probe that is still pending after a
  // while. Only a kernel that answers a full queue skips.
  {
    platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const int rc = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{probe.get(), POLLOUT, 0};
    const bool dropped = rc != 0 && errno == EINPROGRESS && ::poll(&p, 1, 300) == 0;
    if (!dropped) GTEST_SKIP() << "this kernel answers a connection to a full listen queue";
  }
  sockets::Socket s;
  s.SetAddress("127.0.0.1", ntohs(a.sin_port));
  std::vector<std::string> messages;
  for (int step = 0; step < 3; ++step) {
    try {
      s.Connect(3000);
      messages.push_back("connected");
    } catch (const sockets::SocketException& e) {
      messages.push_back(e.message());
    }
  }
  const std::string pending = "Connection pending to host '127.0.0.1'.";
  EXPECT_EQ(messages, (std::vector<std::string>{pending, pending, "Failed to connect to host '127.0.0.1'."}));
}

TEST(Sockets, AutoConnectRetriesAtOneAttemptASecond) {
  testutil::TempRoot root;
  testutil::LanSim sim(root.path(), {"--heartbeat", "0"});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(sim.ok("restart 2500"));  // refused for 2.5 s
  sockets::AutoConnectSocket s;
  Sink sink;
  s.AddEventSink(&sink);
  s.SetAddress("127.0.0.1", sim.port());
  const auto began = std::chrono::steady_clock::now();
  // Returns although the host refuses, and goes on trying in the background; success is reported
  // through the sink.
  s.Connect(0);
  ASSERT_TRUE(wait_until([&] { return sink.ups == 1; }, 6s));
  // The pause of 2.5 s began before the clock was read, so a little less is accepted. An earlier
  // connection would mean the simulator was not down.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2000ms);
  EXPECT_TRUE(s.IsConnected());
  ASSERT_TRUE(sim.ok("drop"));
  // After the peer closes, the socket reconnects without another Connect call, which gives one
  // loss and a second connection.
  ASSERT_TRUE(wait_until([&] { return sink.downs == 1 && sink.ups == 2; }, 5s));
  s.Disconnect();
  // Disconnect is final: the client count drops to zero on the simulator's side.
  ASSERT_TRUE(wait_until([&] { return sim.clients() == 0; }, 3s));
}

}  // namespace

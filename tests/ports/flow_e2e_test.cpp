// Flow control end to end over a HID adapter and a LAN device: while the
// application has the port open nothing is dropped, whichever side pauses;
// the pause travels back to the source (the adapter keeps its input, the
// application's write waits) and kolvane's memory stays bounded. Where one
// LAN connection feeds two ports, a port whose application stops reading
// loses only its own excess, counted, and the other keeps flowing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dispatcher/lan/sha1.h"
#include "ports/ports_fixture.h"
#include "support/lansim.h"
#include "support/pipe_client.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

constexpr const char* kAdapterSection = "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";
// Far more than every queue on the way holds (PTY, RxQ/TxQ, kolvane's bounds).
constexpr size_t kSize = 768 << 10;
// The LAN device keeps up to 1 MiB for its reader, and TCP holds more.
constexpr size_t kLanSize = 3 << 20;
// kolvane may grow by its per-port bounds, not by what the source sends.
constexpr long kRssGrowthKiB = 4096;
// How much longer a flowing LAN channel's reads may pause while another
// channel of its connection stalls than they do alone (a scheduler's
// hiccup, not a held connection).
constexpr long kMaxFlowingGapMs = 300;


// Context switches so far of the threads of `pid` whose name starts with
// `prefix`; -1 when there is none.
long switches_of(pid_t pid, const std::string& prefix) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long total = -1;
  while (struct dirent* e = ::readdir(d)) {
    if (std::atoi(e->d_name) <= 0) continue;
    const std::string base = dir + "/" + e->d_name;
    std::string name = testutil::read_file(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind(prefix, 0) != 0) continue;
    total = std::max(total, 0L);
    std::ifstream status(base + "/status");
    std::string key;
    long value = 0;
    while (status >> key)
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
  }
  ::closedir(d);
  return total;
}

enum class Direction { ToApplication, ToDevice };
enum class Device { HidAdapter, Lan };

struct FlowCase {
  Direction direction;
  int pauseSeconds;  // how long the receiving side takes nothing
  Device device = Device::HidAdapter;
  bool byRequest = false;  // a daemon without data channels: device data goes by write requests
};

std::string case_name(const testing::TestParamInfo<FlowCase>& info) {
  return std::string(info.param.device == Device::Lan ? "Lan" : "Hid") +
         (info.param.direction == Direction::ToApplication ? "DeviceToApplication" : "ApplicationToDevice") +
         "Pause" + std::to_string(info.param.pauseSeconds) + "s" + (info.param.byRequest ? "ByRequest" : "");
}

std::string sha1_of_pattern(size_t n, uint8_t seed) {
  Quennet::SHA1 h;
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char(testutil::LanSim::pattern_byte(i, seed));
  h.add(bytes);
  auto d = h.finish();
  char b[41];
  for (int i = 0; i < 20; ++i) std::snprintf(b + 2 * i, 3, "%02x", d[i]);
  return b;
}

class FlowE2E : public portstest::PortsTest, public testing::WithParamInterface<FlowCase> {
 protected:
  void SetUp() override {
    // The plain tests of this suite have no parameter to ask.
    const bool parameterised = testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr;
    if (parameterised && GetParam().byRequest) ::setenv("TUVARO_DATA_CHANNELS", "0", 1);
    PortsTest::SetUp();
    ::unsetenv("TUVARO_DATA_CHANNELS");
  }
  void open_app(SerialPeer& app, const std::string& node) {
    ASSERT_EQ(app.cmd("open " + (root_ / "dev/COM5") + " 9600 8 N 1"), "ok");
    ASSERT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; }))
        << sim_.command("state " + node) << "\n" << log();
  }
  // The log's lines from the stop on, without the data dumps.
  std::string stop_lines() const {
    std::istringstream in(log());
    std::string line, out;
    bool stopping = false;
    while (std::getline(in, line)) {
      stopping = stopping || line.find("Stopping device") != std::string::npos;
      if (stopping && line.find("DEBUG") == std::string::npos && line.find("HIDDEV") == std::string::npos)
        out += line + "\n";
    }
    return out;
  }
  std::string log_tail() const {
    std::string t = log();
    return t.substr(t.size() > 4000 ? t.size() - 4000 : 0);
  }
  // lansim serving `channels`, and kolvane with one port per channel (COM5,
  // COM6, ...) on one connection. The heartbeat gives a device that takes
  // nothing 6 s before kolvane gives it up (a 2 s pause is not a dead device).
  void start_lan(const std::vector<int>& channels) {
    std::string list;
    for (int ch : channels) list += (list.empty() ? "" : ",") + std::to_string(ch);
    lan_ = std::make_unique<testutil::LanSim>(root_.path(), std::vector<std::string>{"--channels", list, "--heartbeat", "500"});
    ASSERT_TRUE(lan_->ready());
    std::string service, sections;
    for (size_t i = 0; i < channels.size(); ++i) {
      const std::string n = std::to_string(i + 1), ch = std::to_string(channels[i]);
      service += n + "=COM" + std::to_string(5 + i) + "\n";
      sections += "[" + n + "]\nserver=" + lan_->address() + "\ncreate_always=1\nsettings=channel=" + ch +
                  ";heartbeat=3000;encrypt=0\n";
    }
    start_kolvane(service, sections);
    ASSERT_TRUE(testutil::wait_until([&] { return lan_->clients() == 1; })) << log_tail();
  }
  // Opens dev/<port> once the LAN channel got the application's DTR and RTS.
  void open_lan_app(SerialPeer& app, const std::string& port, int channel) {
    PortsTest::open_app(app, port, [&] {
      auto s = lan_->stats(channel);
      return s["dtr"] == "1" && s["rts"] == "1";
    });
  }

  // COM5 lost nothing (no drop line, DROPPED 0); the application closes and kolvane stops cleanly.
  void expect_nothing_dropped_then_stop(SerialPeer& app) {
    EXPECT_FALSE(log_has("dropped")) << log_tail();
    EXPECT_EQ(portstest::port_counter("dropped_bytes", "COM5"), 0u);
    EXPECT_EQ(app.cmd("close"), "ok");
    EXPECT_EQ(stop_kolvane(), 0);
  }
  // The held-back `thread` sleeps: over one second it switches at most a few
  // times (a waiting write's safety re-check, seconds apart, may fall in the
  // window; looking every few ms costs dozens). Then the application reads
  // all `size` bytes of the pattern.
  void expect_asleep_then_everything_arrives(const std::string& thread, SerialPeer& app, size_t size) {
    const long before = switches_of(kolvane_->pid(), thread);
    ASSERT_GE(before, 0) << "no " << thread;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the window the wake-ups are counted over
    EXPECT_LE(switches_of(kolvane_->pid(), thread) - before, 4) << thread << " wakes while nothing changes";
    EXPECT_EQ(app.cmd("recvpattern " + std::to_string(size) + " 120", std::chrono::seconds(150)),
              "ok " + std::to_string(size))
        << log_tail();
  }

  std::unique_ptr<testutil::LanSim> lan_;
};

TEST_P(FlowE2E, SequencedBytesArriveExactlyWhileTheReceiverPauses) {
  const FlowCase c = GetParam();
  const bool lan = c.device == Device::Lan;
  const size_t size = lan ? kLanSize : kSize;
  std::string node;
  SerialPeer app;
  if (lan) {
    ASSERT_NO_FATAL_FAILURE(start_lan({1}));
    ASSERT_NO_FATAL_FAILURE(open_lan_app(app, "COM5", 1));
  } else {
    node = plug("adapter");
    start_kolvane("1=COM5", kAdapterSection);
    open_app(app, node);
  }
  const long rssBefore = testutil::rss_kib(kolvane_->pid());
  const auto pause = std::chrono::seconds(c.pauseSeconds);

  if (c.direction == Direction::ToApplication) {
    if (lan) ASSERT_TRUE(lan_->ok("gen 1 " + std::to_string(size) + " 1", std::chrono::seconds(60)));
    else adapter_send(node, tuvarotest::pattern(size, 1));
    if (c.pauseSeconds > 0) {
      // The application reads nothing; the adapter must still hold input at
      // the end of the pause: kolvane paused its reads instead of dropping.
      // (TCP's buffers are the kernel's to size: a LAN device's hold-back
      // shows as no drop and bounded memory.)
      std::this_thread::sleep_for(pause);
      if (!lan) {
        EXPECT_NE(state(node, "inputs"), "0") << "the whole input was taken while nobody read";
      }
      if (testutil::kRssTellsHeldMemory) {
        EXPECT_LE(testutil::rss_kib(kolvane_->pid()) - rssBefore, kRssGrowthKiB);
      }
    }
    EXPECT_EQ(app.cmd("recvpattern " + std::to_string(size) + " 120", std::chrono::seconds(150)),
              "ok " + std::to_string(size))
        << log_tail();
  } else {
    if (!lan) adapter_payload(node);
    if (c.pauseSeconds > 0) {
      if (lan) ASSERT_TRUE(lan_->ok("noread on"));
      else ok("stall " + node + " 1");
    }
    app.send("sendpattern " + std::to_string(size));
    if (c.pauseSeconds > 0) {
      // The device takes nothing: the application's write must not finish.
      std::this_thread::sleep_for(pause);
      EXPECT_EQ(app.reply(std::chrono::milliseconds(0)).rfind("timeout", 0), 0u)
          << "the write returned while the device took nothing";
      if (testutil::kRssTellsHeldMemory) {
        EXPECT_LE(testutil::rss_kib(kolvane_->pid()) - rssBefore, kRssGrowthKiB);
      }
      if (lan) ASSERT_TRUE(lan_->ok("noread off"));
      else ok("stall " + node + " 0");
    }
    if (lan) {
      EXPECT_TRUE(testutil::wait_until([&] { return lan_->stats(1)["rx"] == std::to_string(size); },
                                       std::chrono::seconds(120)))
          << lan_->command("stats 1") << "\n" << log_tail();
      EXPECT_EQ(lan_->stats(1)["sha1"], sha1_of_pattern(size, 2));
    } else {
      Bytes got;
      EXPECT_TRUE(collect_adapter(node, got, size)) << "stalled at " << got.size() << "\n" << log_tail();
      EXPECT_TRUE(got == tuvarotest::pattern(size, 2)) << got.size();
    }
    EXPECT_EQ(app.reply(std::chrono::seconds(60)), "ok " + std::to_string(size));
  }
  expect_nothing_dropped_then_stop(app);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowE2E,
                         testing::Values(FlowCase{Direction::ToApplication, 0}, FlowCase{Direction::ToApplication, 2},
                                         FlowCase{Direction::ToApplication, 10}, FlowCase{Direction::ToDevice, 0},
                                         FlowCase{Direction::ToDevice, 2}, FlowCase{Direction::ToDevice, 10},
                                         // The 10 s row for one direction only: each costs its pause.
                                         FlowCase{Direction::ToApplication, 0, Device::Lan},
                                         FlowCase{Direction::ToApplication, 2, Device::Lan},
                                         FlowCase{Direction::ToApplication, 10, Device::Lan},
                                         FlowCase{Direction::ToDevice, 0, Device::Lan},
                                         FlowCase{Direction::ToDevice, 2, Device::Lan},
                                         // The write requests an older daemon needs.
                                         FlowCase{Direction::ToApplication, 2, Device::HidAdapter, true},
                                         FlowCase{Direction::ToApplication, 2, Device::Lan, true}),
                         case_name);

// Two channels of one LAN connection, side by side: channel 2's application
// stops reading while both carry more than the device keeps for a reader.
// Channel 1's application gets every byte, without a pause when channel 2
// fills up; channel 2 keeps the start of its stream, intact, and loses only
// the excess, counted in its DROPPED and logged once.
TEST_F(FlowE2E, AStalledLanChannelLosesOnlyItsOwnExcessAndTheOtherKeepsFlowing) {
  ASSERT_NO_FATAL_FAILURE(start_lan({1, 2}));
  SerialPeer app1, app2;
  ASSERT_NO_FATAL_FAILURE(open_lan_app(app1, "COM5", 1));
  ASSERT_NO_FATAL_FAILURE(open_lan_app(app2, "COM6", 2));
  constexpr size_t kStalled = 2 << 20, kFlowing = 1 << 19;
  // Channel 1 flows, paced, for about a second, first alone: its longest pause
  // between two reads then is the yardstick (a sanitizer build's are long).
  ASSERT_TRUE(lan_->ok("chunk 4096"));
  ASSERT_TRUE(lan_->ok("rate 500000"));
  auto longest_pause = [&](const std::string& reply) {
    EXPECT_EQ(reply.rfind("ok " + std::to_string(kFlowing) + " ", 0), 0u) << reply << "\n" << log_tail();
    return reply.rfind("ok ", 0) == 0 ? std::stol(reply.substr(reply.rfind(' ') + 1)) : -1L;
  };
  ASSERT_TRUE(lan_->ok("gen 1 " + std::to_string(kFlowing) + " 1"));
  const long alone = longest_pause(app1.cmd("recvgaps " + std::to_string(kFlowing) + " 120", std::chrono::seconds(150)));
  ASSERT_GE(alone, 0);
  // Again, and channel 2 starts once channel 1's application reads.
  const uint64_t before = portstest::port_counter("bytes_to_app", "COM5");
  ASSERT_TRUE(lan_->ok("gen 1 " + std::to_string(kFlowing) + " 1"));
  app1.send("recvgaps " + std::to_string(kFlowing) + " 120");
  ASSERT_TRUE(testutil::wait_until([&] { return portstest::port_counter("bytes_to_app", "COM5") >= before + (64u << 10); }))
      << log_tail();
  ASSERT_TRUE(lan_->ok("rate 4000000"));
  ASSERT_TRUE(lan_->ok("gen 2 " + std::to_string(kStalled) + " 1"));
  const long beside = longest_pause(app1.reply(std::chrono::seconds(150)));
  // Holding the connection for channel 2's reader would pause channel 1 for as long.
  EXPECT_LE(beside, alone + kMaxFlowingGapMs) << "alone: " << alone << " ms";
  // A mark on channel 1 behind the last frame of channel 2: once it is in,
  // every frame of channel 2 was kept or dropped.
  ASSERT_TRUE(testutil::wait_until([&] { return lan_->command("scanning") == "OK 0"; }, std::chrono::seconds(60)));
  ASSERT_TRUE(lan_->ok("sendtext 1 end"));
  ASSERT_EQ(app1.cmd("read 3 60", std::chrono::seconds(90)), "656e64") << log_tail();
  const uint64_t dropped = portstest::port_counter("dropped_bytes", "COM6");
  EXPECT_GT(dropped, 0u) << log_tail();
  EXPECT_LT(dropped, kStalled);
  EXPECT_EQ(portstest::port_counter("dropped_bytes", "COM5"), 0u);
  EXPECT_EQ(log_count("Receive buffer full"), 1u) << log_tail();
  // The stalled application reads again until nothing more comes: the kept
  // start of its stream, intact; with what was dropped, every byte once.
  const std::string rest = app2.cmd("recvgaps " + std::to_string(kStalled) + " 3", std::chrono::seconds(150));
  ASSERT_EQ(rest.rfind("short ", 0), 0u) << rest << "\n" << log_tail();
  const uint64_t kept = std::stoull(rest.substr(6));
  EXPECT_EQ(kept + portstest::port_counter("dropped_bytes", "COM6"), kStalled)
      << "kept " << kept << ", dropped when channel 1 was done " << dropped << "\n" << log_tail();
  EXPECT_EQ(app1.cmd("close"), "ok");
  EXPECT_EQ(app2.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

// An application that reads nothing holds the device read back: the reading
// thread then sleeps until the data thread makes room (no wake-ups), and
// every byte still arrives once the application reads.
// With the coalescing timer on, what a full receive queue does not take
// waits for a later period (and a long burst for the application) instead of
// being dropped. No byte is an ACK here: an ACK goes ahead of what waits.
TEST_F(FlowE2E, CoalescedBlocksWaitForAFullReceiveQueue) {
  const std::string node = plug("adapter");
  start_kolvane("1=COM5\nvsp_timer=20", kAdapterSection);
  SerialPeer app;
  open_app(app, node);
  Bytes data = tuvarotest::pattern(512 << 10, 1);
  std::replace(data.begin(), data.end(), uint8_t{0x06}, uint8_t{0x07});
  adapter_send(node, data);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the application reads nothing meanwhile
  EXPECT_EQ(app.cmd("read " + std::to_string(data.size()) + " 60", std::chrono::seconds(90)), tuvarotest::to_hex(data))
      << log_tail();
  expect_nothing_dropped_then_stop(app);
}

TEST_F(FlowE2E, AHeldBackDeviceReadSleepsUntilThereIsRoom) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, node);
  adapter_send(node, tuvarotest::pattern(kSize, 1));
  ASSERT_TRUE(wait_input_paused(node)) << sim_.command("state " + node);
  ASSERT_NO_FATAL_FAILURE(expect_asleep_then_everything_arrives("HidThread", app, kSize));
  expect_nothing_dropped_then_stop(app);
}

// The same for a LAN port alone on its connection: while its application
// reads nothing the receive thread sleeps until the reader takes some (no
// wake-ups), and every byte still arrives, once, when the application reads.
TEST_F(FlowE2E, AHeldBackLanReceiveThreadSleepsUntilThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(start_lan({1}));
  SerialPeer app;
  ASSERT_NO_FATAL_FAILURE(open_lan_app(app, "COM5", 1));
  ASSERT_TRUE(lan_->ok("gen 1 " + std::to_string(kLanSize) + " 1", std::chrono::seconds(60)));
  // Held back once the application side took nothing more for a while and
  // the receive thread waits (for room) instead of polling its socket.
  uint64_t toApp = 0;
  auto still = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::wait_until([&] {
    const uint64_t now = portstest::port_counter("bytes_to_app", "COM5");
    if (now != toApp || now == 0) {
      toApp = now;
      still = std::chrono::steady_clock::now();
      return false;
    }
    return std::chrono::steady_clock::now() - still >= std::chrono::milliseconds(300) &&
           testutil::thread_waits_in_futex(kolvane_->pid(), "LanRecv");
  }, std::chrono::seconds(30))) << log_tail();
  ASSERT_NO_FATAL_FAILURE(expect_asleep_then_everything_arrives("LanRecv", app, kLanSize));
  EXPECT_EQ(app.cmd("read 1 0.5"), "-");
  expect_nothing_dropped_then_stop(app);
}

// A pipe client writing to a device that takes nothing: kolvane reads the
// client's packets only up to its bound, so the client's writes wait; once
// the device takes again every byte arrives, in order.
TEST_F(FlowE2E, APipeClientsWritesWaitForTheDevice) {
  std::string node = plug("adapter");
  start_kolvane("1=pipe5", std::string(kAdapterSection) + "cte_mode=on\n");
  ASSERT_TRUE(testutil::wait_until([&] {
    return std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_INCOMING_pipe5") &&
           std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_OUTGOING_pipe5");
  })) << log();
  testutil::PipeClient client(root_.path(), "pipe5");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(wait_log("pipe::New client has been connected.")) << log_tail();
  adapter_payload(node);
  ok("stall " + node + " 1");
  constexpr size_t kChunk = 4096;
  const Bytes data = tuvarotest::pattern(kSize, 2);
  auto chunk = [&](size_t at) {
    return std::string(data.begin() + static_cast<long>(at),
                       data.begin() + static_cast<long>(std::min(kSize, at + kChunk)));
  };
  // Writes until the socket has taken nothing for a second.
  size_t sent = 0;
  while (sent < kSize) {
    if (client.try_send(ipipe::kData, chunk(sent))) {
      sent += std::min(kChunk, kSize - sent);
      continue;
    }
    if (!client.wait_writable(1000)) break;
  }
  EXPECT_LT(sent, kSize / 2) << "kolvane took the client's bytes while the device took nothing";
  ok("stall " + node + " 0");
  for (; sent < kSize; sent += std::min(kChunk, kSize - sent)) ASSERT_NO_FATAL_FAILURE(client.send(ipipe::kData, chunk(sent)));
  Bytes got;
  EXPECT_TRUE(collect_adapter(node, got, kSize)) << "stalled at " << got.size() << "\n" << log_tail();
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_FALSE(log_has("Unable to send")) << log_tail();
  EXPECT_EQ(stop_kolvane(), 0);
}

// Both directions held up at once (the application reads nothing, the
// adapter takes nothing): kolvane still stops promptly.
TEST_F(FlowE2E, StopEndsPromptlyWhileBothPathsAreFull) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, node);
  ok("stall " + node + " 1");
  adapter_send(node, tuvarotest::pattern(kSize, 1));
  app.send("sendpattern " + std::to_string(kSize));
  // Full once the adapter has given no input for a second although some is left.
  ASSERT_TRUE(wait_input_paused(node))
      << sim_.command("state " + node);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_kolvane(), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5)) << stop_lines();
  ok("stall " + node + " 0");
}

}  // namespace

// Flow control end to end over a HID adapter: while the application has the
// port open nothing is dropped, whichever side pauses; the pause travels back
// to the source (the adapter keeps its input, the application's write waits)
// and kolvane's memory stays bounded.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ports/ports_fixture.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

constexpr const char* kAdapterSection = "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";
// Far more than every queue on the way holds (PTY, RxQ/TxQ, kolvane's bounds).
constexpr size_t kSize = 768 << 10;
// kolvane may grow by its per-port bounds, not by what the source sends.
constexpr long kRssGrowthKiB = 4096;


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

struct FlowCase {
  Direction direction;
  int pauseSeconds;  // how long the receiving side takes nothing
};

std::string case_name(const testing::TestParamInfo<FlowCase>& info) {
  return std::string(info.param.direction == Direction::ToApplication ? "DeviceToApplication" : "ApplicationToDevice") +
         "Pause" + std::to_string(info.param.pauseSeconds) + "s";
}

class FlowE2E : public portstest::PortsTest, public testing::WithParamInterface<FlowCase> {
 protected:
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
};

TEST_P(FlowE2E, SequencedBytesArriveExactlyWhileTheReceiverPauses) {
  const FlowCase c = GetParam();
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, node);
  const long rssBefore = testutil::rss_kib(kolvane_->pid());
  const auto pause = std::chrono::seconds(c.pauseSeconds);

  if (c.direction == Direction::ToApplication) {
    adapter_send(node, tuvarotest::pattern(kSize, 1));
    if (c.pauseSeconds > 0) {
      // The application reads nothing; the adapter must still hold input at
      // the end of the pause: kolvane paused its reads instead of dropping.
      std::this_thread::sleep_for(pause);
      EXPECT_NE(state(node, "inputs"), "0") << "the whole input was taken while nobody read";
      if (testutil::kRssTellsHeldMemory) {
        EXPECT_LE(testutil::rss_kib(kolvane_->pid()) - rssBefore, kRssGrowthKiB);
      }
    }
    EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kSize) + " 120", std::chrono::seconds(150)),
              "ok " + std::to_string(kSize))
        << log_tail();
  } else {
    adapter_payload(node);
    if (c.pauseSeconds > 0) ok("stall " + node + " 1");
    app.send("sendpattern " + std::to_string(kSize));
    if (c.pauseSeconds > 0) {
      // The adapter takes nothing: the application's write must not finish.
      std::this_thread::sleep_for(pause);
      EXPECT_EQ(app.reply(std::chrono::milliseconds(0)).rfind("timeout", 0), 0u)
          << "the write returned while the device took nothing";
      if (testutil::kRssTellsHeldMemory) {
        EXPECT_LE(testutil::rss_kib(kolvane_->pid()) - rssBefore, kRssGrowthKiB);
      }
      ok("stall " + node + " 0");
    }
    Bytes got;
    EXPECT_TRUE(collect_adapter(node, got, kSize)) << "stalled at " << got.size() << "\n" << log_tail();
    EXPECT_TRUE(got == tuvarotest::pattern(kSize, 2)) << got.size();
    EXPECT_EQ(app.reply(std::chrono::seconds(60)), "ok " + std::to_string(kSize));
  }
  EXPECT_FALSE(log_has("dropped")) << log_tail();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowE2E,
                         testing::Values(FlowCase{Direction::ToApplication, 0}, FlowCase{Direction::ToApplication, 2},
                                         FlowCase{Direction::ToApplication, 10}, FlowCase{Direction::ToDevice, 0},
                                         FlowCase{Direction::ToDevice, 2}, FlowCase{Direction::ToDevice, 10}),
                         case_name);

// An application that reads nothing holds the device read back: the reading
// thread then sleeps until the data thread makes room (no wake-ups), and
// every byte still arrives once the application reads.
TEST_F(FlowE2E, AHeldBackDeviceReadSleepsUntilThereIsRoom) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, node);
  adapter_send(node, tuvarotest::pattern(kSize, 1));
  ASSERT_TRUE(wait_input_paused(node)) << sim_.command("state " + node);
  const long before = switches_of(kolvane_->pid(), "HidThread");
  ASSERT_GE(before, 0) << "no HidThread";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the window the wake-ups are counted over
  EXPECT_LE(switches_of(kolvane_->pid(), "HidThread") - before, 2) << "the held-back reader wakes while nothing changes";
  EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kSize) + " 120", std::chrono::seconds(150)),
            "ok " + std::to_string(kSize))
      << log_tail();
  EXPECT_FALSE(log_has("dropped")) << log_tail();
  EXPECT_EQ(app.cmd("close"), "ok");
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

// Broken and hostile LAN peers against the connector: none of them may hang a
// stop or hold up the process-wide timer thread that every port's timers use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dispatcher/core/timer.h"
#include "dispatcher/lan/orvan_tcp_dev.h"
#include "dispatcher/lan/tcp_connector.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "support/lansim.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::wait_until;

struct Events : sockets::IConnectorEvent {
  std::atomic<int> ups{0}, downs{0};
  void OnData(const sockets::Bytes&) override {}
  void OnConnectionChanged(bool c) override { (c ? ups : downs)++; }
  void OnModemStatusChanged() override {}
  void OnLog(int, const std::string&) override {}
};

// One connector per channel of one device, as the ports of one LAN device.
struct Channels {
  std::vector<std::unique_ptr<sockets::TcpConnector>> connectors;
  std::vector<std::unique_ptr<Events>> events;
  Channels(const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<sockets::TcpConnector>();
      auto e = std::make_unique<Events>();
      c->SetEventSink(e.get());
      c->SetChannelNumber(uint8_t(i + 1));
      c->SetHeartbeatMs(500);
      c->SetEncryptionOn(false);
      c->Connect(address);
      connectors.push_back(std::move(c));
      events.push_back(std::move(e));
    }
  }
  // The longest time one Disconnect took.
  Clock::duration disconnect_all() {
    Clock::duration longest{};
    for (auto& c : connectors) {
      const auto began = Clock::now();
      c->Disconnect();
      longest = std::max(longest, Clock::now() - began);
    }
    return longest;
  }
};

// Arms a 300 ms one-shot timer again and again for `span`, as another port's
// timer would, and returns the latest any of them fired.
Clock::duration worst_timer_delay(Clock::duration span) {
  platform::Event fired;  // declared first: the timer, whose callback sets it, goes before it
  OneShotTimer timer;
  Clock::duration worst{};
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    fired.reset();
    const auto armed = Clock::now();
    timer.arm(300, [](void* e) { static_cast<platform::Event*>(e)->set(); }, &fired);
    if (!fired.wait(5000)) return 5s;
    worst = std::max(worst, Clock::now() - armed);
  }
  return worst;
}

struct ResetCase {
  int resetAfterMs;
  int channels;
};

class QuickResets : public ::testing::TestWithParam<ResetCase> {};

// A peer that accepts and resets at once, or soon: every channel's connector
// notices each loss at the same moment and connects again. Reconnects keep
// coming, and Disconnect never waits for a thread that waits for it.
TEST_P(QuickResets, ReconnectsKeepComingAndDisconnectReturns) {
  testutil::LogCapture log(LOG_LEVEL_NOTIFY);
  testutil::TempRoot root;
  testutil::LanSim sim(root.path(), {"--channels", "1,2,3", "--heartbeat", "200"});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(sim.ok("reset-at-once " + std::to_string(GetParam().resetAfterMs)));
  Channels ch(sim.address(), GetParam().channels);
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& e : ch.events)
          if (e->ups < 4) return false;
        return true;
      },
      30s));
  EXPECT_LT(ch.disconnect_all(), 3s);
  EXPECT_FALSE(log.contains("Thread did not stop"));
  EXPECT_TRUE(wait_until([&] { return sim.clients() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Peers, QuickResets,
                         ::testing::Values(ResetCase{0, 2}, ResetCase{0, 3}, ResetCase{1, 2}, ResetCase{1, 3},
                                           ResetCase{20, 2}, ResetCase{20, 3}),
                         [](const auto& info) {
                           return "After" + std::to_string(info.param.resetAfterMs) + "ms" +
                                  std::to_string(info.param.channels) + "Channels";
                         });

struct Owner {
  void setDSR(int) {}
  void setCTS(int) {}
};
using Dev = devices::Device<devices::OrvanTcpDevice, Owner>;

// A peer that accepts and never reads while a port writes 8 MiB: the write
// fails after its deadline, the heartbeat never blocks the timer thread, so
// other ports' timers keep time, and the close returns promptly.
TEST(LanFaults, PeerThatNeverReadsFailsTheWriteAndStallsNoTimer) {
  testutil::TempRoot root;
  testutil::LanSim sim(root.path(), {"--channels", "1,2", "--heartbeat", "500"});
  ASSERT_TRUE(sim.ready());
  ASSERT_TRUE(sim.ok("noread on"));
  Owner owner;
  Dev dev(sim.address(), "lan", &owner);
  dev.Configure("heartbeat=500;channel=1;encrypt=0");
  ASSERT_EQ(dev.OpenDevice(), devices::DEV_OK);
  ASSERT_TRUE(wait_until([&] { return dev.Connected(); }, 10s));

  ASSERT_FALSE(dev.EncryptionOn());
  std::atomic<bool> failed{false}, done{false};
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    std::vector<uint8_t> block(64 * 1024, 0x55);
    for (; sent < 8u * 1024 * 1024 && !failed; sent += block.size()) {
      uint32_t len = static_cast<uint32_t>(block.size());
      if (dev.Write(block.data(), len, -1) != devices::DEV_OK) failed = true;
    }
    done = true;
  });
  // Heartbeats fall due while the writer waits on the full window.
  EXPECT_LT(worst_timer_delay(3s), 600ms);
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 10s));
  EXPECT_TRUE(failed) << sent << " bytes taken by a peer that never reads";
  const auto began = Clock::now();
  dev.CloseDevice();
  EXPECT_LT(Clock::now() - began, 3s);
  writer.join();
}

// A device that drops handshakes (a listener with a full backlog): the
// connect attempts hold no lock the heartbeat needs, so timers keep time.
TEST(LanFaults, UnansweredHandshakesStallNoTimer) {
  const auto listener = testutil::loopback_listener(0, true);
  ASSERT_TRUE(listener.fd.valid());
  Channels ch(listener.address(), 2);
  EXPECT_LT(worst_timer_delay(3s), 600ms);
  EXPECT_EQ(ch.events[0]->ups, 0) << "this kernel answers a full queue";
  EXPECT_LT(ch.disconnect_all(), 3s);
}

}  // namespace

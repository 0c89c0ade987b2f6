// A stop while status clients, device plugs and applications keep the
// dispatcher busy: {status clients, plugs and unplugs, applications
// streaming} x {SIGTERM in service mode, Ctrl+C in console mode}.
#include <atomic>
#include <filesystem>
#include <thread>

#include "hotplug/lifecycle_fixture.h"

namespace {

using namespace lifecycletest;

// A stop takes under 1 s per port; a sanitizer build (every thread join and
// lock watched) is given three.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kPerPortBound = std::chrono::milliseconds(3000);
#else
constexpr auto kPerPortBound = std::chrono::milliseconds(1000);
#endif

enum class Activity { kStatus, kPlugs, kStream };
struct StopCase {
  Activity activity;
  bool service;
};

class StopUnderActivity : public Lifecycle, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopUnderActivity, StopsOnceCleanlyAndInTime) {
  const StopCase c = GetParam();
  const int n = port_count();
  std::vector<std::string> nodes;
  if (c.activity == Activity::kStream)
    for (int i = 1; i <= n; ++i) nodes.push_back(plug("adapter serial=S" + std::to_string(i)));
  auto [service, sections] = many_ports(n);
  launch(c.service, service, sections);
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<bool> done{false};
  std::atomic<uint64_t> rounds{0};
  const std::vector<uint8_t> data(256, 0x55);
  std::vector<std::unique_ptr<vspwire::Client>> apps;
  std::vector<std::thread> busy;
  // Ends the activity on every way out of the test, before the clients go.
  struct Joiner {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Joiner() {
      done = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{done, busy};
  if (c.activity == Activity::kStatus) {
    for (int t = 0; t < 2; ++t)
      busy.emplace_back([&] {
        while (!done) {
          platform::UniqueFd fd = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_STATUS");
          if (!fd || ::send(fd.get(), "STATUS", 6, MSG_NOSIGNAL) != 6) {
            ::poll(nullptr, 0, 5);  // the socket is gone with the stop: do not spin
            continue;
          }
          pollfd p{fd.get(), POLLIN, 0};
          char buf[1 << 16];
          if (::poll(&p, 1, 1000) == 1 && ::recv(fd.get(), buf, sizeof buf, 0) > 0) ++rounds;
        }
      });
  } else if (c.activity == Activity::kPlugs) {
    busy.emplace_back([&] {
      for (int i = 0; !done; i = (i + 1) % n) {
        std::string node = sim_.plug("adapter serial=S" + std::to_string(i + 1));
        if (node.empty()) continue;
        sim_.command("unplug " + node);
        ++rounds;
      }
    });
  } else {
    for (int i = 1; i <= n; ++i) {
      apps.push_back(tuvarotest::connect(tuvaro_.port_path(com(i))));
      ASSERT_TRUE(apps.back()) << com(i);
    }
    for (auto& app : apps)
      busy.emplace_back([&, a = app.get()] {
        while (!done && a->connected()) {
          uint64_t id = a->submit(static_cast<uint32_t>(tuvaro::MajorFunction::Write), 0, data, 0);
          ++rounds;
          vspwire::Reply r;
          while (!a->wait(id, r, 100))
            if (done) {
              a->cancel(id);
              a->forget(id);
              return;
            }
        }
      });
  }
  // The stop comes while the activity is under way (for the applications:
  // their data reaches the devices).
  ASSERT_TRUE(testutil::wait_until(
      [&] { return rounds > 20 && (c.activity != Activity::kStream || log_has("->HIDDEV:")); },
      std::chrono::seconds(60)))
      << log_tail();

  const auto t0 = std::chrono::steady_clock::now();
  kolvane_->signal(c.service ? SIGTERM : SIGINT);
  int rc = kolvane_->wait(std::chrono::seconds(120));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  kolvane_.reset();
  done = true;

  EXPECT_EQ(rc, 0);
  const std::string l = log();
  EXPECT_EQ(testutil::count_of(l, "ServiceStop() : Stopping ..."), 1u) << log_tail();
  EXPECT_EQ(testutil::count_of(l, "Destroying devices..."), 1u);
  EXPECT_EQ(testutil::count_of(l, "end*******************"), 1u);
  EXPECT_EQ(l.find("state 0x4"), std::string::npos) << log_tail();
  EXPECT_EQ(l.find("error 995"), std::string::npos) << log_tail();
  EXPECT_FALSE(worker_line_after_end(l)) << log_tail();
  if (c.activity == Activity::kStream) {
    // The data still queued for the devices is not written once the stop
    // began: at most the write under way fails, and each port says once
    // what it dropped.
    EXPECT_LE(testutil::count_of(l, "Failed to send"), static_cast<size_t>(n)) << log_tail();
    EXPECT_LE(testutil::count_of(l, "bytes of application data not written to the device: dropped"),
              static_cast<size_t>(n));
  }
  for (int i = 1; i <= n; ++i) {
    bool held = c.activity == Activity::kStream;
    EXPECT_EQ(std::filesystem::exists(root_ / ("dev/" + com(i))), held) << com(i);
    if (held) {
      EXPECT_NE(l.find("There are 1 open handle(s) to the VSP " + com(i) + "."), std::string::npos) << com(i);
    }
  }
  std::printf("[ figures ] %d ports, stop took %lld ms (%.0f ms per port), %llu rounds of activity\n", n,
              static_cast<long long>(took.count()), took.count() / static_cast<double>(n),
              static_cast<unsigned long long>(rounds.load()));
  EXPECT_LT(took, kPerPortBound * n);
}

INSTANTIATE_TEST_SUITE_P(Table, StopUnderActivity,
                         ::testing::Values(StopCase{Activity::kStatus, true}, StopCase{Activity::kStatus, false},
                                           StopCase{Activity::kPlugs, true}, StopCase{Activity::kPlugs, false},
                                           StopCase{Activity::kStream, true}, StopCase{Activity::kStream, false}),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                           const char* a = i.param.activity == Activity::kStatus  ? "StatusClients"
                                           : i.param.activity == Activity::kPlugs ? "PlugsAndUnplugs"
                                                                                  : "ApplicationsStreaming";
                           return std::string(a) + (i.param.service ? "SigtermService" : "CtrlCConsole");
                         });

}  // namespace

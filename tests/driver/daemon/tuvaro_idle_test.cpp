// An idle tuvaro must not wake up: 16 ports with a change wait pending each
// and no traffic. Apart from the end-to-end tests because a sanitizer
// runtime's own background thread would be counted too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tuvaro_fixture.h"

namespace {

using namespace tuvarotest;

// Context switches of every thread of `pid` so far.
long wakeups(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "status");
    std::string key;
    long value;
    while (in >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        in >> value;
        total += value;
      }
    }
  }
  return total;
}

// Waits until the daemon has been quiet for one look, then counts over 2 s.
long idle_wakeups(pid_t pid) {
  long settled = wakeups(pid);
  EXPECT_TRUE(testutil::wait_until([&] {
    long now = wakeups(pid);
    bool quiet = now == settled;
    settled = now;
    if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return quiet;
  }));
  long before = wakeups(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measurement window itself
  return wakeups(pid) - before;
}

TEST(TuvaroIdle, SixteenIdlePortsDoNotWakeTheDaemon) {
  testutil::TempRoot root;
  Tuvaro daemon(root);
  ASSERT_TRUE(daemon.start());
  auto control = connect(daemon.control_path());
  std::vector<std::unique_ptr<Client>> doors;
  for (int i = 1; i <= 16; ++i) {
    std::string name = "COM" + std::to_string(10 + i);
    ASSERT_EQ(port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, name), 0u);
    doors.push_back(connect(daemon.backdoor_path(name)));
    ASSERT_TRUE(doors.back());
    // A change wait pending, as the dispatcher keeps one per port.
    uint32_t word = 0;
    doors.back()->submit(kIoctl, IOCTL_BACK_DOOR_WAIT_CHANGES,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&word), 4), 4);
  }
  control.reset();
  // Let the start-up settle, then count over two seconds.
  long settled = wakeups(daemon.pid());
  ASSERT_TRUE(testutil::wait_until([&] {
    long now = wakeups(daemon.pid());
    bool quiet = now == settled;
    settled = now;
    if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return quiet;
  }));
  long before = wakeups(daemon.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measurement window itself
  long idle = wakeups(daemon.pid()) - before;
  std::printf("idle daemon, 16 ports with a change wait pending: %ld wake-ups in 2 s\n", idle);
  EXPECT_LE(idle, 2);

  // With an application holding one port open the settings poll runs (100 ms).
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + (root / "dev/COM11") + " 115200 8 N 1"), "ok");
  before = wakeups(daemon.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long open_idle = wakeups(daemon.pid()) - before;
  std::printf("one application holding its port open, no traffic: %ld wake-ups in 2 s\n", open_idle);
  EXPECT_LE(open_idle, 30);
}

// An application under libkolvane-tty pushes its settings: its port is not
// polled while it holds the port open.
TEST(TuvaroIdle, AnApplicationUnderThePreloadLibraryCausesNoWakeups) {
  testutil::TempRoot root;
  Tuvaro daemon(root);
  ASSERT_TRUE(daemon.start());
  auto control = connect(daemon.control_path());
  ASSERT_EQ(port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, "COM11"), 0u);
  auto door = connect(daemon.backdoor_path("COM11"));
  ASSERT_TRUE(door);
  control.reset();
  std::vector<std::string> argv = pyserial_argv();
  argv.insert(argv.begin(), KOLVANE_BIN_DIR "/kolvane-tty-run");
  SerialPeer app(argv);
  ASSERT_EQ(app.cmd("open " + (root / "dev/COM11") + " 9600 7 E 1"), "ok");
  long idle = idle_wakeups(daemon.pid());
  std::printf("one application under the preload library holding its port open: %ld wake-ups in 2 s\n", idle);
  EXPECT_LE(idle, 2);
}

}  // namespace

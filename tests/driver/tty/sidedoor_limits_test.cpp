// tuvaro's side doors against a member of the group dialout who tries to
// exhaust them: idle connections that never say Hello and a flood of line
// waits on one connection. The daemon stays small and keeps serving root's
// control device and an application under the preload library.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/tty/lines_wire.h"
#include "tuvaro_fixture.h"

namespace {

using namespace tuvarotest;

// 10^6 line waits take minutes of Python on a loaded two-core machine;
// 10^5 show the same: without the caps every one of them stays stored.
constexpr int kLineWaits = 100000;
constexpr int kIdleConnections = 2000;

long rss_kb(pid_t pid) {
  std::string status = testutil::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

int field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 1);
}

TEST(SideDoorLimits, ADialoutMemberCannotExhaustTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user of the group dialout";
  struct group* dialout = ::getgrnam("dialout");
  struct passwd* nobody = ::getpwnam("nobody");
  if (!dialout || !nobody) GTEST_SKIP() << "no group dialout or user nobody here";
  const gid_t gid = dialout->gr_gid;
  const uid_t uid = nobody->pw_uid;

  testutil::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the other user reaches run/tuvaro-lines
  Tuvaro daemon(root);
  ASSERT_TRUE(daemon.start());
  auto control = connect(daemon.control_path());
  ASSERT_TRUE(control);
  ASSERT_EQ(port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
  // An application holds the port open, so line waits are taken.
  SerialPeer app({KOLVANE_BIN_DIR "/kolvane-tty-run", KOLVANE_BIN_DIR "/tty_peer"});
  ASSERT_EQ(app.cmd("open " + (root / "dev/COM5") + " 9600 8 N 1"), "ok");
  ASSERT_EQ(app.cmd("lines").rfind("cts=", 0), 0u);
  const long rss_before = rss_kb(daemon.pid());
  ASSERT_GT(rss_before, 0);

  SerialPeer flood({"/usr/bin/python3", KOLVANE_SOURCE_DIR "/tests/driver/tty/sidedoor_flood.py",
                    root / "run/tuvaro-lines/COM5", root / "dev/COM5", std::to_string(uid), std::to_string(gid),
                    std::to_string(kIdleConnections), std::to_string(kLineWaits), std::to_string(kIoctl),
                    std::to_string(kolvanetty::kWaitLines), std::to_string(kolvanetty::kGetCounters)});
  std::string waits = flood.reply(std::chrono::seconds(240));
  ASSERT_EQ(field(waits, "waits"), kLineWaits) << waits;
  std::string idle = flood.reply(std::chrono::seconds(60));
  ASSERT_GE(field(idle, "idle"), 0) << idle;
  // A handful stay pending; the rest are refused at once, none lost unanswered.
  EXPECT_LE(field(waits, "pending"), 64) << waits;
  EXPECT_GE(field(waits, "refused"), kLineWaits - 64) << waits;

  // While it holds all that: the daemon stayed small,
  const long grown = rss_kb(daemon.pid()) - rss_before;
  if (testutil::kRssTellsHeldMemory) {
    EXPECT_LT(grown, 10 * 1024) << "tuvaro grew by " << grown << " kB";
  }
  // root (the dispatcher) still creates a port,
  auto control2 = connect(daemon.control_path());
  ASSERT_TRUE(control2);
  EXPECT_EQ(port_request(*control2, IOCTL_BACK_DOOR_ADD_PORT, "COM6"), 0u);
  // the application's TIOCMGET answers at once,
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app.cmd("lines").rfind("cts=", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // and connections that never said Hello are gone within their deadline.
  const int opened = field(idle, "idle");
  EXPECT_TRUE(testutil::wait_until([&] { return field(flood.cmd("closed"), "closed") == opened; },
                                   std::chrono::seconds(30)))
      << idle;

  flood.send("quit");
  EXPECT_EQ(flood.finish(), 0);
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(app.finish(), 0);
  control.reset();
  control2.reset();
  EXPECT_EQ(daemon.stop(), 0) << daemon.stderr_text();
  // The refusal was logged once, not once per connection.
  EXPECT_EQ(testutil::count_of(daemon.stderr_text(), "refusing more"), 1u) << daemon.stderr_text();
}

}  // namespace

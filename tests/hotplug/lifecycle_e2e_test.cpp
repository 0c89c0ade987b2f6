// The service's life cycle end to end: Ctrl+C during the start-up on a
// terminal, a second device for a port that is served, and cts_state seen by
// an application.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "hotplug/lifecycle_fixture.h"

namespace {

using namespace lifecycletest;

// ---------------------------------------------------------------------------
// Ctrl+C during the start-up, on a terminal: nothing is built after the
// stop, the terminal is as it was, and the exit code is 0.

// kolvane -console with a terminal as its standard input.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& argv, const std::string& output) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Everything the child needs is made before fork: only exec runs after.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout) {
    int st = 0;
    bool ended = testutil::wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The terminal's settings, as `stty -g` shows them.
  std::string settings() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag);
    std::string s = text;
    for (cc_t c : t.c_cc) s += std::to_string(c) + ":";
    return s;
  }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(Lifecycle, CtrlCWhilePortsAreBuiltEndsTheStartUpAndLeavesTheTerminal) {
  const int n = 64;
  auto [service, sections] = many_ports(n);
  write_ini(service, sections);
  TerminalRun run({KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini_}, err_);
  ASSERT_TRUE(run.ok());
  const std::string before = run.settings();
  ASSERT_TRUE(wait_log("Creating VSP port " + com(8), std::chrono::seconds(60))) << log_tail();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(120)), 0) << log_tail();
  EXPECT_EQ(run.settings(), before);

  const std::string l = log();
  EXPECT_NE(l.find("Stop requested, no more ports are built"), std::string::npos) << log_tail();
  EXPECT_EQ(l.find("is running."), std::string::npos) << "the start-up was cut short";
  EXPECT_EQ(testutil::count_of(l, "ServiceStop() : Stopping ..."), 1u);
  EXPECT_EQ(testutil::count_of(l, "end*******************"), 1u) << log_tail();
  EXPECT_FALSE(worker_line_after_end(l)) << log_tail();
  EXPECT_LT(testutil::count_of(l, "Creating VSP port"), static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) EXPECT_FALSE(std::filesystem::exists(root_ / ("dev/" + com(i)))) << com(i);
}

TEST_F(Lifecycle, CtrlCAfterTheStartLeavesTheTerminalAsItWas) {
  write_ini("1=COM5", adapter_section(1, "create_always=on\n"));
  TerminalRun run({KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini_}, err_);
  ASSERT_TRUE(run.ok());
  const std::string before = run.settings();
  ASSERT_TRUE(wait_log("is running.", std::chrono::seconds(60))) << log_tail();
  // The key wait has the terminal raw (no echo, one key at a time).
  ASSERT_TRUE(testutil::wait_until([&] { return run.settings() != before; })) << before;
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << log_tail();
  EXPECT_EQ(run.settings(), before);
  EXPECT_EQ(testutil::count_of(log(), "ServiceStop() : Stopping ..."), 1u);
}

// ---------------------------------------------------------------------------
// A second device for a served port: {section without serial, DEFAULT
// section, section with serial} x {plugged while running, present at start}.

struct SecondDeviceCase {
  const char* name;
  std::string section;  // keys of section 1 beyond the IDs
  std::string first;    // the device the port is to serve
  std::string second;   // the newcomer matching the same section
  bool atStart;
};

class SecondDevice : public Lifecycle, public ::testing::WithParamInterface<SecondDeviceCase> {};

TEST_P(SecondDevice, ThePortKeepsOneDeviceAndTheApplicationOpensIt) {
  const SecondDeviceCase& c = GetParam();
  std::string first = plug(c.first);
  std::string second;
  if (c.atStart) second = plug(c.second);
  launch(false, "1=COM5", adapter_section(1, c.section));
  ASSERT_FALSE(HasFatalFailure());
  if (!c.atStart) {
    ASSERT_TRUE(testutil::wait_until([&] { return worker_is(true, dev(first)); })) << log_tail();
    second = plug(c.second);
    ASSERT_TRUE(wait_log("ARRIVAL : DevPath " + dev(second))) << log_tail();
  }
  ASSERT_TRUE(wait_log("ignored: port COM5 is served by ")) << log_tail();
  auto r = config_reply();
  ASSERT_EQ(r.workers.size(), 1u) << "one worker for one section";
  ASSERT_TRUE(r.workers[0].running);
  // At start-up either may be served (enumeration order); once running, the
  // port keeps the device it has.
  const bool servesFirst = r.workers[0].devicePath == dev(first);
  if (!c.atStart) {
    EXPECT_TRUE(servesFirst) << r.workers[0].devicePath;
  }
  const std::string served = servesFirst ? first : second;
  const std::string servedKind = servesFirst ? c.first : c.second;
  EXPECT_TRUE(log_has("ignored: port COM5 is served by " + dev(served))) << log_tail();

  SerialPeer app;
  // Device data before the adapter has the application's DTR and RTS is held
  // back by the port's line rule: wait for them as well as for the purge.
  portstest::PortsTest::open_app(app, "COM5", served);
  ok("adapter-data " + served + " text:\"one\\r\"");
  EXPECT_EQ(app.cmd("read 4 30"), "6f6e650d");

  // Unplugging the served device stops the port; the other is not taken.
  ok("unplug " + served);
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(false, "<wrong path>"); })) << log_tail();
  // A replug serves it again.
  std::string again = plug(servedKind);
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(true, dev(again)); })) << log_tail();
  ASSERT_TRUE(testutil::wait_until([&] { return state(again, "dtr") == "1" && state(again, "rts") == "1"; }))
      << sim_.command("state " + again) << "\n" << log_tail();
  ok("adapter-data " + again + " text:\"two\\r\"");
  EXPECT_EQ(app.cmd("read 4 30"), "74776f0d");
  EXPECT_EQ(app.cmd("close"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondDevice,
    ::testing::Values(
        SecondDeviceCase{"NoSerialPluggedWhileRunning", "", "adapter serial=A1", "adapter serial=A2", false},
        SecondDeviceCase{"NoSerialPresentAtStart", "", "adapter serial=A1", "adapter serial=A2", true},
        SecondDeviceCase{"DefaultPluggedWhileRunning", "hid_product_name=DEFAULT\n", "adapter serial=A1",
                         "adapter serial=A2 product=Other", false},
        SecondDeviceCase{"DefaultPresentAtStart", "hid_product_name=DEFAULT\n", "adapter serial=A1",
                         "adapter serial=A2 product=Other", true},
        SecondDeviceCase{"SerialPluggedWhileRunning", "hid_serial_num=A1\n", "adapter serial=A1",
                         "adapter serial=A1", false},
        SecondDeviceCase{"SerialPresentAtStart", "hid_serial_num=A1\n", "adapter serial=A1", "adapter serial=A1",
                         true}),
    [](const ::testing::TestParamInfo<SecondDeviceCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// cts_state: CTS on while no device runs the port (from the port's creation
// and after an unplug); a running device's own CTS wins.

class CtsState : public Lifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(CtsState, ShowsCtsWhileNoDeviceRunsThePort) {
  const bool on = GetParam();
  const uint32_t expected = on ? MS_CTS_ON : 0;
  launch(false, "1=COM5", adapter_section(1, std::string("create_always=on\ncts_state=") + (on ? "on" : "off") + "\n"));
  ASSERT_FALSE(HasFatalFailure());
  auto app = tuvarotest::connect(tuvaro_.port_path("COM5"));
  ASSERT_TRUE(app);
  auto cts = [&] {
    tuvarotest::Reply r = app->call(tuvarotest::kIoctl, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    uint32_t v = 0;
    if (r.output.size() == 4) std::memcpy(&v, r.output.data(), 4);
    return v & MS_CTS_ON;
  };
  EXPECT_TRUE(testutil::wait_until([&] { return cts() == expected; })) << "after the start: " << cts();

  std::string node = plug("adapter");
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(true, dev(node)); })) << log_tail();
  ok("adapter-data " + node + " text:x");
  EXPECT_TRUE(testutil::wait_until([&] { return cts() == 0; })) << "the device's CTS off";
  ok("adapter-data " + node + " text:y cts=1");
  EXPECT_TRUE(testutil::wait_until([&] { return cts() == MS_CTS_ON; })) << "the device's CTS on";

  ok("unplug " + node);
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(false, "<wrong path>"); })) << log_tail();
  EXPECT_TRUE(testutil::wait_until([&] { return cts() == expected; })) << "after the unplug: " << cts();
}

INSTANTIATE_TEST_SUITE_P(OnOff, CtsState, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace

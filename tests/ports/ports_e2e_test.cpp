// The dispatcher serving ports end to end: hidsim devices -> kolvane ->
// tuvaro -> serial applications, and back.
#include <gtest/gtest.h>

#include <dravik/serialdefs.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/unique_fd.h"
#include "ports/ports_fixture.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

// Tests push data and modem line changes through a running dispatcher and check both ends: the
// simulator plays the device, while pyserial or a native port client plays the application. The
// usual order is plug, start_kolvane, open, then traffic, because data sent before the port is
// served proves nothing. adapter_payload consumes the output reports it returns, so a call with
// its result ignored clears what opening the port left behind. The log serves both to synchronise
// steps and to show effects that the data alone cannot.
constexpr const char* kAdapterSection = "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";

class PortsE2E : public portstest::PortsTest {};

TEST_F(PortsE2E, ScanReachesTheApplicationAndALineReachesTheAdapter) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  EXPECT_TRUE(log_has("Virtual Serial port COM5 created")) << log();
  SerialPeer app;
  open_app(app, "COM5", node);
  ok("adapter-data " + node + " text:\"0123456789\\r\"");
  EXPECT_EQ(app.cmd("read 11 5"), "303132333435363738390d");
  expect_nothing_more(app, node);
  adapter_payload(node);
  EXPECT_EQ(app.cmd("write 68656c6c6f0d"), "ok 6");
  Bytes got;
  ASSERT_TRUE(collect_adapter(node, got, 6)) << got.size();
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello\r");
  EXPECT_TRUE(wait_log("HIDDEV->COM5:\"0123456789<0D>\"")) << log();
  EXPECT_TRUE(wait_log("COM5->HIDDEV:\"hello<0D>\"")) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
  // delete_vcom_on_shutdown defaults to on.
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5"));
}

TEST_F(PortsE2E, OneMebibyteEachWayInOrderAndIntact) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  // PORTS_E2E_SIZE overrides the amount; without it 1 << 20 gives 1048576 bytes, which
  // adapter_send splits into 32 commands of 32768 bytes.
  const size_t kSize = std::getenv("PORTS_E2E_SIZE") ? std::stoul(std::getenv("PORTS_E2E_SIZE")) : 1 << 20;
  // Device -> application, the application reading all the while.
  app.send("recvpattern " + std::to_string(kSize) + " 120");
  adapter_send(node, tuvarotest::pattern(kSize, 1));
  // Collects the reply to the recvpattern command sent earlier without waiting. On failure only
  // the last 6000 characters of the log are printed.
  EXPECT_EQ(app.reply(std::chrono::seconds(150)), "ok " + std::to_string(kSize)) << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
  // Application -> device.
  adapter_payload(node);
  EXPECT_EQ(app.cmd("sendpattern " + std::to_string(kSize)), "ok " + std::to_string(kSize));
  Bytes got;
  // The 30 second limit in collect_adapter restarts whenever bytes arrive, so a slow transfer
  // passes and only a stalled one fails.
  ASSERT_TRUE(collect_adapter(node, got, kSize)) << "stalled at " << got.size();
  EXPECT_TRUE(got == tuvarotest::pattern(kSize, 2));
  EXPECT_FALSE(log_has("dropped")) << "no byte may be lost while the application reads";
}

TEST_F(PortsE2E, ModemLinesBothWays) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  // A native client of the port (a PTY carries no modem lines).
  auto app = tuvarotest::connect(tuvaro_.port_path("COM5"));
  ASSERT_TRUE(app);
  ASSERT_TRUE(wait_log("Port has been opened")) << log();
  // Reads the port's modem status and keeps only CTS and DSR. A reply that is not 4 bytes long
  // counts as 0, so the check for 0 further down means something only because an earlier one saw
  // both lines on.
  auto modem_status = [&] {
    tuvarotest::Reply r = app->call(tuvarotest::kIoctl, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    uint32_t v = 0;
    if (r.output.size() == 4) std::memcpy(&v, r.output.data(), 4);
    return v & (MS_CTS_ON | MS_DSR_ON);
  };
  // Application DTR/RTS reach the device's output reports.
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_SET_DTR, {}, 0);
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_SET_RTS, {}, 0);
  EXPECT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; }))
      << sim_.command("state " + node);
  // Clearing RTS alone must leave DTR at 1, which shows that the two lines travel independently.
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_CLR_RTS, {}, 0);
  EXPECT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "0"; }))
      << sim_.command("state " + node);
  // Device CTS/DSR are seen on the virtual side.
  ok("adapter-data " + node + " text:x cts=1 dsr=1");
  EXPECT_TRUE(testutil::wait_until([&] { return modem_status() == (MS_CTS_ON | MS_DSR_ON); })) << modem_status();
  // A block without cts or dsr options reports both lines off, so the status must fall back to 0.
  ok("adapter-data " + node + " text:y");
  EXPECT_TRUE(testutil::wait_until([&] { return modem_status() == 0; })) << modem_status();
  ok("adapter-data " + node + " text:z cts=1");
  EXPECT_TRUE(testutil::wait_until([&] { return modem_status() == MS_CTS_ON; })) << modem_status();
}

TEST_F(PortsE2E, SitaTranslatorAndPluginOnThePath) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5",
                std::string(kAdapterSection) + "translator=sita\nplugin=" KOLVANE_BIN_DIR "/test_plugin_v14.so\n");
  EXPECT_TRUE(log_has("Loading plugin")) << log();
  SerialPeer app;
  open_app(app, "COM5", node);
  // The translator frames the scan for SITA.
  ok("adapter-data " + node + " 0234373131" + "03");
  EXPECT_EQ(app.cmd("read 9 5"), "1e0234373131" "0d031f");
  // The plug-in drops a block, replaces one, and injects one through the host callbacks.
  ok("adapter-data " + node + " text:drop");
  EXPECT_TRUE(wait_log("!DBG! PLUGIN->KOLVANE returns NULL")) << log();
  ok("adapter-data " + node + " text:repl:abc");
  EXPECT_EQ(app.cmd("read 3 5"), "616263");
  ok("adapter-data " + node + " text:inject:COM5:XY");
  // The block itself, then what the plug-in injected.
  const std::string block = "inject:COM5:XY";
  EXPECT_EQ(app.cmd("read 16 5"), tuvarotest::to_hex(Bytes(block.begin(), block.end())) + "5859");
  // On the way to the device, too.
  adapter_payload(node);
  EXPECT_EQ(app.cmd("write " + tuvarotest::to_hex(Bytes{'r','e','p','l',':','Q'})), "ok 6");
  Bytes got;
  ASSERT_TRUE(collect_adapter(node, got, 1));
  EXPECT_EQ(std::string(got.begin(), got.end()), "Q");
  EXPECT_EQ(app.cmd("read 1 0.3"), "-") << "more came than was sent";
}

// Run as systemd runs it, the service feeds its watchdog only while the
// ports' data threads move: a plug-in call that hangs with device data
// waiting withholds the ping, which comes back once the call returns; an
// application that does not read does not.
TEST_F(PortsE2E, WatchdogIsWithheldWhileAPortThreadHangsButNotForAnApplication) {
  using clock = std::chrono::steady_clock;
  std::string node = plug("adapter");
  const std::string notify = root_ / "notify";
  platform::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\nlogoptions=flush\npriority=idle\n1=COM5\n" +
                                 kAdapterSection + "plugin=" KOLVANE_BIN_DIR "/test_plugin_v14.so\n");
  // Interval 400 ms: the watchdog looks every 200 ms.
  ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  kolvane_ = std::make_unique<testutil::ChildProcess>(
      std::vector<std::string>{KOLVANE_BIN_DIR "/kolvane", "-conf", ini_}, err_);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  kolvane_->close_stdin();
  std::vector<clock::time_point> pings;
  bool ready = false;
  // Takes the reports until `done()` or the time is up.
  auto receive = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      struct pollfd p{sock.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      const std::string m(buf, static_cast<size_t>(n));
      if (m.find("READY=1") != std::string::npos) ready = true;
      if (m.find("WATCHDOG=1") != std::string::npos) pings.push_back(clock::now());
    }
    return true;
  };
  ASSERT_TRUE(receive([&] { return ready; }, std::chrono::seconds(30))) << log_tail();
  ASSERT_TRUE(wait_log("is running.", std::chrono::seconds(30))) << log_tail();
  ASSERT_TRUE(receive([&] { return pings.size() >= 3; }, std::chrono::seconds(20))) << log_tail();

  auto widest_gap_since = [&](size_t from) {
    std::chrono::milliseconds gap{0};
    for (size_t i = std::max<size_t>(from, 1); i < pings.size(); ++i)
      gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]));
    return gap;
  };

  // An application that does not read holds the port's thread in its write
  // as long as it likes: that is not a hang, the ping goes on.
  {
    SerialPeer app;
    open_app(app, "COM5", node);
    adapter_send(node, tuvarotest::pattern(512 << 10, 1));
    ASSERT_TRUE(wait_input_paused(node)) << "the device read did not pause";
    const size_t from = pings.size();
    const auto held = clock::now();
    receive([&] { return clock::now() - held > std::chrono::milliseconds(2500); }, std::chrono::seconds(3));
    // About 12 in 2.5 s; a watchdog that took the wait for a hang gives 2.
    EXPECT_GE(pings.size() - from, 5u) << "pings while the application did not read; widest gap "
                                       << widest_gap_since(from).count() << " ms";
    EXPECT_EQ(app.cmd("close"), "ok");
  }

  // The ping stops for most of the call, then comes again: a gap of over a
  // second closed by a ping (normally one every 200 ms).
  const size_t before = pings.size();
  auto gap_closed = [&] {
    for (size_t i = before; i < pings.size(); ++i)
      if (pings[i] - pings[i - 1] >= std::chrono::milliseconds(1000)) return true;
    return false;
  };
  ok("adapter-data " + node + " text:stall:2500");
  EXPECT_TRUE(receive(gap_closed, std::chrono::seconds(20)))
      << "the ping went on while the port's thread hung, or never came back";

  kolvane_->signal(SIGTERM);
  EXPECT_EQ(kolvane_->wait(std::chrono::seconds(60)), 0);
  kolvane_.reset();
}

TEST_F(PortsE2E, CoalescingTimerJoinsABurstAndSendsAckAtOnce) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5\nvsp_timer=200", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  // Three blocks well inside one period go out as one write after the last.
  ok("adapter-data " + node + " text:\"\\x06ab\"");
  ok("adapter-data " + node + " text:cd");
  ok("adapter-data " + node + " text:ef");
  EXPECT_EQ(app.cmd("read 7 5"), "06616263646566");
  expect_nothing_more(app, node);
  EXPECT_TRUE(wait_log("VSP TIMER: Writing 6 bytes to VSP COM5")) << log();
}

TEST_F(PortsE2E, TwoPortsFromOneSection) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5,COM6", kAdapterSection);
  EXPECT_TRUE(log_has("Virtual Serial port COM6 created")) << log();
  SerialPeer first, second;
  open_app(first, "COM5", node);
  ASSERT_EQ(second.cmd("open " + (root_ / "dev/COM6") + " 9600 8 N 1"), "ok");
  ASSERT_TRUE(wait_log("VSP[COM6]: VSP_EVENT_OPEN_CLOSE : Port has been opened")) << log();
  // Device data goes to the port's name, the first port.
  ok("adapter-data " + node + " text:scan");
  EXPECT_EQ(first.cmd("read 4 5"), "7363616e");
  expect_nothing_more(first, node);
  EXPECT_EQ(second.cmd("read 4 0.3"), "-");
  // Both ports write to the device.
  adapter_payload(node);
  EXPECT_EQ(second.cmd("write 3636"), "ok 2");
  EXPECT_EQ(first.cmd("write 3535"), "ok 2");
  Bytes got;
  ASSERT_TRUE(collect_adapter(node, got, 4)) << got.size();
  std::string text(got.begin(), got.end());
  EXPECT_NE(text.find("66"), std::string::npos) << text;
  EXPECT_NE(text.find("55"), std::string::npos) << text;
}

TEST_F(PortsE2E, CreateAlwaysWithoutDevice) {
  start_kolvane("1=COM5", std::string(kAdapterSection) + "create_always=on\n");
  EXPECT_TRUE(log_has("Virtual Serial port COM5 created")) << log();
  EXPECT_FALSE(log_has("Starting worker threads")) << "no device: the worker waits for one";
  // The port is there for the application; nothing serves it until a device comes.
  SerialPeer app;
  // Opened directly, since no adapter exists whose DTR and RTS open_app could wait for.
  EXPECT_EQ(app.cmd("open " + (root_ / "dev/COM5") + " 9600 8 N 1"), "ok");
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5"));
}

TEST_F(PortsE2E, NewlandScannerPort) {
  std::string node = plug("newland");
  start_kolvane("1=COM7", "[1]\nhid_vid=0x1eab\nhid_pid=0x1d06\nhardware=newland_bg\n");
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + (root_ / "dev/COM7") + " 9600 8 N 1"), "ok");
  ASSERT_TRUE(wait_log("Port has been opened")) << log();
  ASSERT_TRUE(wait_log("Event MCL: RTS, DTR")) << log();
  ok("scan " + node + " text:[ABC123]");
  EXPECT_EQ(app.cmd("read 8 5"), "0241424331323303") << log();
  EXPECT_EQ(app.cmd("read 1 0.3"), "-") << "more came than was sent";
}

TEST_F(PortsE2E, DeleteOnShutdownOnAndOff) {
  // The order matters: the "on" run needs the port that the "off" run leaves behind.
  for (const char* setting : {"off", "on"}) {
    SCOPED_TRACE(setting);
    // Without this, the first run's "is running." would satisfy the wait in start_kolvane and its
    // lines would answer the checks of the second run.
    std::remove(log_.c_str());
    start_kolvane(std::string("1=COM5\ndelete_vcom_on_shutdown=") + setting,
                  std::string(kAdapterSection) + "create_always=on\n");
    EXPECT_EQ(stop_kolvane(), 0);
    if (std::string(setting) == "off") {
      EXPECT_TRUE(log_has("Keeping VSP COM5 in the system")) << log();
      EXPECT_TRUE(std::filesystem::exists(root_ / "dev/COM5"));
    } else {
      // The port left by the first run is reused, then deleted.
      EXPECT_TRUE(log_has("Using previously created VSP port COM5")) << log();
      EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5"));
    }
  }
}

TEST_F(PortsE2E, ApplicationHoldingThePortAtShutdown) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  // The dispatcher must exit cleanly while the application still has the port open. The port then
  // stays in place although deletion on shutdown is on by default, and the application can still
  // close it.
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_TRUE(log_has("There are 1 open handle(s) to the VSP COM5.")) << log();
  EXPECT_TRUE(std::filesystem::exists(root_ / "dev/COM5"));
  EXPECT_EQ(app.cmd("close"), "ok");
}

TEST_F(PortsE2E, ANonReadingApplicationHoldsTheDeviceBackUntilItCloses) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  // The application stops reading; far more than the queues hold arrives.
  // While it keeps the port open the data waits and the device read pauses.
  adapter_send(node, tuvarotest::pattern(512 << 10, 1));
  ASSERT_TRUE(wait_input_paused(node)) << "the device read did not pause";
  EXPECT_FALSE(log_has("byte(s) dropped")) << "dropped while the application had the port open";
  // Once it closes, the device is read again (what comes for a closed port
  // is not passed on).
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_TRUE(testutil::wait_until([&] { return state(node, "inputs") == "0"; }, std::chrono::seconds(60)));
}

TEST_F(PortsE2E, FailingDeviceBacksOffInsteadOfSpinning) {
  // An adapter without input reports: every read fails at once.
  std::string node = plug("custom vid=0x2f4a pid=0x0001 descriptor=0600ff0901a101090215002600ff7508953f9102c0");
  // The custom device carries the same vendor and product IDs as the adapter section, so that
  // section still matches it.
  start_kolvane("1=COM5", kAdapterSection);
  ASSERT_TRUE(wait_log("Device read keeps failing")) << log();
  // Skips 13 words of /proc/<pid>/stat to reach user and system time, fields 14 and 15. This
  // counts on a process name without spaces, as the name is the second field.
  auto cpu_ticks = [&] {
    std::istringstream in(testutil::read_file("/proc/" + std::to_string(kolvane_->pid()) + "/stat"));
    std::string w;
    for (int i = 0; i < 13; ++i) in >> w;
    long utime = 0, stime = 0;
    in >> utime >> stime;
    return utime + stime;
  };
  long before = cpu_ticks();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measuring window, not a settle wait
  long used = cpu_ticks() - before;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Ticks become seconds of CPU, divided by the time really elapsed, as the sleep may overrun. At
  // 100 ticks per second, 10 ticks over 2 seconds give 0.05, the limit below.
  double share = static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("failing device: kolvane CPU %.1f%% over %.1f s\n", share * 100, seconds);
  EXPECT_LT(share, 0.05);
}

TEST_F(PortsE2E, EndpointThatCannotBeCreatedLeavesTheOtherPortsRunning) {
  std::string node = plug("adapter");
  std::string longName = "COM" + std::string(90, '9');
  start_kolvane("1=COM5\n2=" + longName,
                std::string(kAdapterSection) + "[2]\nhid_vid=0x1234\nhid_pid=0x5678\ncreate_always=on\n");
  EXPECT_TRUE(log_has("Unable to crearte virtual serial port")) << log();
  SerialPeer app;
  open_app(app, "COM5", node);
  ok("adapter-data " + node + " text:ok");
  EXPECT_EQ(app.cmd("read 2 30"), "6f6b");
  expect_nothing_more(app, node);
}

}  // namespace

// COM ports and COM-port groups served end to end. Fixtures: PTY pairs
// (devices/serial/pty_pair.h) stand in for the real serial devices - the test
// plays the device on the master - and the dispatcher serves them through
// tuvaro as virtual COM ports to pyserial (PortsTest: tuvaro, kolvane in
// console mode, serial_peer.py; its HID simulator idles). A PTY has no modem
// lines, so these tests also show a port running without them.
#include <gtest/gtest.h>

#include <dravik/vspapi.h>

#include "devices/serial/pty_pair.h"
#include "dispatcher/config/config.h"
#include "dispatcher/core/device_factory.h"
#include "ports/ports_fixture.h"

namespace {

using testutil::PtyPair;
using tuvarotest::SerialPeer;
using namespace std::chrono_literals;

TEST(CompositeMembers, ItemsOfTheCompositeValue) {
  testutil::TempRoot root;
  testutil::write_file(root / "k.ini", "[kolvane]\n2=COM20,COM21\n3= ttyUSB0 , ,ttyUSB1\n");
  ASSERT_EQ(config().read(root / "k.ini"), 0);
  const std::string d = "9600,N,8,1";
  const struct {
    const char* composite;
    const char* serialSettings;
    std::vector<GroupMember> want;
  } cases[] = {
      {"2,COM7", "19200,E,7,1", {{"COM20", d, true}, {"COM21", d, true}, {"COM7", "19200,E,7,1", false}}},
      {"COM7,2", "", {{"COM7", d, false}, {"COM20", d, false}, {"COM21", d, false}}},
      {"3", "", {{"ttyUSB0", d, true}, {"ttyUSB1", d, true}}},  // names keep their case
      {"ttyS0:x,,-bad, /dev/ttyACM0 ", "", {{"ttyS0", d, false}, {"/dev/ttyACM0", d, false}}},
      {"7", "", {}},  // a port list that does not exist
  };
  for (const auto& c : cases)
    EXPECT_EQ(composite_members(config(), c.composite, c.serialSettings), c.want) << c.composite;
}

class SerialE2E : public portstest::PortsTest {
 protected:
  // Opens dev/<port>; returns once the purge was seen and the device side
  // raised RTS on `member`.
  void open_app(SerialPeer& app, const std::string& port, const std::string& member) {
    PortsTest::open_app(app, port, [&] { return log_has(member + ": RTS=1"); });
  }
};

TEST_F(SerialE2E, ComPortDataBothWaysFramedAndRaw) {
  const struct {
    const char* translator;
    const char* sent;      // by the device
    const char* expected;  // hex at the application
  } cases[] = {
      {"none", "\x02" "A\x1b" "B\x03", "02411b4203"},              // raw: as received
      {"", "\x02" "A\x1b" "B\x03", "0241101b4203"},                // framed: ESC escaped, ETX after the pause
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("translator=") + c.translator);
    PtyPair dev(root_, "ttyDEV");
    ASSERT_TRUE(dev.ok());
    start_kolvane("1=COM5",
                  std::string("[1]\ncreate_always=1\nserial=ttyDEV\nserial_settings=19200,N,8,1\ntranslator=") +
                      c.translator + "\n");
    ASSERT_TRUE(wait_log("start_device() :Device started")) << log();
    SerialPeer app;
    open_app(app, "COM5", "ttyDEV");
    ASSERT_TRUE(dev.send(c.sent));
    EXPECT_EQ(app.cmd("read " + std::to_string(std::string(c.expected).size() / 2) + " 5"), c.expected);
    EXPECT_EQ(app.cmd("write 68656c6c6f0d"), "ok 6");
    EXPECT_EQ(dev.receive(6), "hello\r");
    EXPECT_EQ(app.cmd("close"), "ok");
    EXPECT_EQ(stop_kolvane(), 0);
    std::filesystem::remove(dev.link());
    std::filesystem::remove(log_);
  }
}

TEST_F(SerialE2E, ComPortOpenFailureIsLogged) {
  start_kolvane("1=COM5", "[1]\ncreate_always=1\nserial=ttyABSENT\n");
  EXPECT_TRUE(wait_log("ttyABSENT: Unable to open file. Error 2 [No such file or directory]")) << log();
  EXPECT_TRUE(wait_log("start_device() :Unable to start device ttyABSENT")) << log();
}

// A COM port unplugged and plugged back under its name (a USB adapter; here
// a new PTY pair behind the same link) is served again within 2 s, with its
// settings, while the application keeps the virtual port open.
TEST_F(SerialE2E, ComPortPluggedBackIsServedAgain) {
  auto dev = std::make_unique<PtyPair>(root_, "ttyDEV");
  ASSERT_TRUE(dev->ok());
  start_kolvane("1=COM5", "[1]\ncreate_always=1\nserial=ttyDEV\nserial_settings=19200,N,8,2\ntranslator=none\n");
  ASSERT_TRUE(wait_log("start_device() :Device started")) << log();
  SerialPeer app;
  open_app(app, "COM5", "ttyDEV");
  ASSERT_TRUE(dev->send("one"));
  EXPECT_EQ(app.cmd("read 3 5"), "6f6e65");

  dev->unplug();
  ASSERT_TRUE(wait_log("ttyDEV: ReadChunk(): ReadFile has returned error")) << log();
  std::filesystem::remove(dev->link());
  dev = std::make_unique<PtyPair>(root_, "ttyDEV");
  ASSERT_TRUE(dev->ok());
  const auto plugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_log("ttyDEV: The port is back; opened again with its settings", 2s)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - plugged, 2s);
  ASSERT_TRUE(dev->send("two"));
  EXPECT_EQ(app.cmd("read 3 5"), "74776f");
  EXPECT_EQ(app.cmd("write 6f6b0d"), "ok 3");
  EXPECT_EQ(dev->receive(3), "ok\r");
  struct termios t;
  ASSERT_EQ(::tcgetattr(dev->master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

TEST_F(SerialE2E, GroupOfThreeWithOneUnpluggedMidRun) {
  PtyPair a(root_, "ttyA"), b(root_, "ttyB"), c(root_, "ttyC");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // ttyA comes from a port list as the first item: it takes the writes.
  start_kolvane("1=COM6\n9=ttyA", "[1]\ncreate_always=1\ncomposite=9,ttyB,ttyC\n");
  ASSERT_TRUE(wait_log("start_device() :Device started")) << log();
  SerialPeer app;
  open_app(app, "COM6", "ttyC");

  for (PtyPair* p : {&c, &a, &b}) {
    ASSERT_TRUE(p->send("from-" + p->name()));
    const std::string text = "from-" + p->name();
    EXPECT_EQ(app.cmd("read 9 5"), tuvarotest::to_hex(std::vector<uint8_t>(text.begin(), text.end()))) << p->name();
  }
  EXPECT_EQ(app.cmd("write 676f0d"), "ok 3");
  EXPECT_EQ(a.receive(3), "go\r");
  EXPECT_EQ(b.receive(1, 200ms), "");
  EXPECT_EQ(c.receive(1, 200ms), "");

  b.unplug();
  ASSERT_TRUE(wait_log("ttyB: ReadChunk(): ReadFile has returned error")) << log();
  ASSERT_TRUE(c.send("still-c"));
  EXPECT_EQ(app.cmd("read 7 5"), "7374696c6c2d63");
  EXPECT_EQ(app.cmd("write 6f6b0d"), "ok 3");
  EXPECT_EQ(a.receive(3), "ok\r");
  EXPECT_EQ(testutil::count_of(log(), "ReadChunk(): ReadFile has returned error"), 1u) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

}  // namespace

// Fixture: tuvaro ports stand in for real COM ports with modem lines. The
// test plays each device through libdravik's back door (bytes, CTS/DSR, the
// DCB the dispatcher set, the DTR/RTS it drives); kolvane opens the port's
// dev/<PORT> under libkolvane-tty.so (kolvane-tty-run), which gives that PTY
// the ioctls of a real serial port. The application on the served port runs
// under the library too, so it sees CTS/DSR and drives DTR/RTS.
class SerialModemE2E : public SerialE2E {
 protected:
  void SetUp() override {
    SerialE2E::SetUp();
    cVspApiSetOnMessageCallback([](const char*) {});
    control_ = tuvarotest::connect(tuvaro_.control_path());
    ASSERT_TRUE(control_);
  }
  void TearDown() override {
    SerialE2E::TearDown();
    devices_.clear();
    control_.reset();
  }
  // A tuvaro port `name` whose back door the test holds.
  cVspApi& add_device(const std::string& name) {
    EXPECT_EQ(tuvarotest::port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, name), 0u);
    devices_.push_back(std::make_unique<cVspApi>());
    EXPECT_EQ(devices_.back()->Open(name.c_str()), 0u);
    return *devices_.back();
  }
  void start_under_library(const std::string& service, const std::string& sections) {
    start_kolvane(service, sections, {KOLVANE_BIN_DIR "/kolvane-tty-run"});
  }
  static std::vector<std::string> app_argv() {
    std::vector<std::string> argv = tuvarotest::pyserial_argv();
    argv.insert(argv.begin(), KOLVANE_BIN_DIR "/kolvane-tty-run");
    return argv;
  }
  static uint32_t mcl(cVspApi& dev) {
    uint32_t v = 0;
    dev.GetVirtualModemControlLines(&v);
    return v & (VSP_MCL_DTR | VSP_MCL_RTS);
  }
  // Bytes the application wrote that are queued for the device.
  static uint32_t queued(cVspApi& dev) {
    VSP_BUFFER_STATUS st{};
    return dev.GetBufferStatus(&st) == 0 ? st.TxQueueUsed : 0;
  }
  // What the device received, until `count` bytes (a back-door read of an
  // empty queue would wait, so only what is queued is read).
  static std::string received(cVspApi& dev, size_t count) {
    std::string got;
    testutil::wait_until([&] {
      const uint32_t n = std::min<uint32_t>(queued(dev), 256);
      if (n == 0) return false;
      char buf[256];
      uint32_t read = 0;
      if (dev.Read(buf, n, &read) == 0) got.append(buf, read);
      return got.size() >= count;
    });
    return got;
  }
  static bool send(cVspApi& dev, const std::string& bytes) {
    uint32_t n = 0;
    return dev.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &n) == 0 && n == bytes.size();
  }
  bool app_lines(SerialPeer& app, const std::string& want) {
    return testutil::wait_until([&] { return app.cmd("lines").rfind(want, 0) == 0; });
  }

  std::unique_ptr<tuvarotest::Client> control_;
  std::vector<std::unique_ptr<cVspApi>> devices_;
};

TEST_F(SerialModemE2E, ComPortDataAndModemLinesBothWays) {
  const struct {
    const char* translator;
    const char* expected;  // hex at the application for STX A ESC B ETX
  } cases[] = {{"none", "02411b4203"}, {"", "0241101b4203"}};
  cVspApi& dev = add_device("COM7");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("translator=") + c.translator);
    start_under_library("1=COM5", std::string("[1]\ncreate_always=1\nserial=COM7\nserial_settings=19200,E,7,1\n"
                                              "translator=") + c.translator + "\n");
    ASSERT_TRUE(wait_log("start_device() :Device started")) << log();
    // The line settings reached the port, data bits and parity included.
    EXPECT_TRUE(testutil::wait_until([&] {
      DCB d{};
      dev.GetDcb(&d);
      return d.BaudRate == 19200 && d.ByteSize == 7 && d.Parity == 2 && d.StopBits == 0;
    }));

    SerialPeer app(app_argv());
    open_app(app, "COM5", "COM7");
    // The application's DTR and RTS reach the device.
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(dev) == (VSP_MCL_DTR | VSP_MCL_RTS); })) << mcl(dev);
    ASSERT_EQ(app.cmd("set dtr 0"), "ok");
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(dev) == VSP_MCL_RTS; })) << mcl(dev);
    ASSERT_EQ(app.cmd("set rts 0"), "ok");
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(dev) == 0; })) << mcl(dev);
    ASSERT_EQ(app.cmd("set dtr 1"), "ok");
    ASSERT_EQ(app.cmd("set rts 1"), "ok");
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(dev) == (VSP_MCL_DTR | VSP_MCL_RTS); })) << mcl(dev);

    // The device's CTS and DSR reach the application.
    const struct {
      uint32_t lines;
      const char* seen;
    } lines[] = {{MS_CTS_ON, "cts=1 dsr=0"}, {MS_CTS_ON | MS_DSR_ON, "cts=1 dsr=1"}, {MS_DSR_ON, "cts=0 dsr=1"},
                 {0, "cts=0 dsr=0"}};
    for (const auto& l : lines) {
      ASSERT_EQ(dev.SetVirtualModemStatusLines(l.lines), 0u);
      EXPECT_TRUE(app_lines(app, l.seen)) << l.seen << "\n" << app.cmd("lines");
    }

    // Data both ways.
    ASSERT_TRUE(send(dev, "\x02" "A\x1b" "B\x03"));
    EXPECT_EQ(app.cmd("read " + std::to_string(std::string(c.expected).size() / 2) + " 5"), c.expected) << log();
    EXPECT_EQ(app.cmd("write 68656c6c6f0d"), "ok 6");
    EXPECT_EQ(received(dev, 6), "hello\r");
    EXPECT_EQ(app.cmd("close"), "ok");
    EXPECT_EQ(stop_kolvane(), 0);
    std::filesystem::remove(log_);
  }
}

TEST_F(SerialModemE2E, GroupLinesOnAllInputsOredAndAMemberUnplugged) {
  cVspApi& a = add_device("COM7");
  cVspApi& b = add_device("COM8");
  PtyPair c(root_, "ttyC");  // a member without modem lines, to be unplugged
  ASSERT_TRUE(c.ok());
  // COM7 comes from a port list as the first item: it takes the writes.
  start_under_library("1=COM5\n9=COM7", "[1]\ncreate_always=1\ncomposite=9,COM8,ttyC\n");
  ASSERT_TRUE(wait_log("start_device() :Device started")) << log();
  SerialPeer app(app_argv());
  open_app(app, "COM5", "ttyC");

  // DTR and RTS on every member with modem lines.
  for (cVspApi* d : {&a, &b})
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(*d) == (VSP_MCL_DTR | VSP_MCL_RTS); })) << mcl(*d);
  ASSERT_EQ(app.cmd("set dtr 0"), "ok");
  for (cVspApi* d : {&a, &b}) EXPECT_TRUE(testutil::wait_until([&] { return mcl(*d) == VSP_MCL_RTS; })) << mcl(*d);
  ASSERT_EQ(app.cmd("set dtr 1"), "ok");
  for (cVspApi* d : {&a, &b})
    EXPECT_TRUE(testutil::wait_until([&] { return mcl(*d) == (VSP_MCL_DTR | VSP_MCL_RTS); })) << mcl(*d);

  // CTS and DSR: on while any member has them on.
  ASSERT_EQ(a.SetVirtualModemStatusLines(MS_CTS_ON), 0u);
  EXPECT_TRUE(app_lines(app, "cts=1 dsr=0"));
  ASSERT_EQ(b.SetVirtualModemStatusLines(MS_CTS_ON | MS_DSR_ON), 0u);
  EXPECT_TRUE(app_lines(app, "cts=1 dsr=1"));
  ASSERT_EQ(a.SetVirtualModemStatusLines(0), 0u);
  EXPECT_TRUE(app_lines(app, "cts=1 dsr=1")) << "b still has both";
  ASSERT_EQ(b.SetVirtualModemStatusLines(MS_DSR_ON), 0u);
  EXPECT_TRUE(app_lines(app, "cts=0 dsr=1"));
  ASSERT_EQ(b.SetVirtualModemStatusLines(0), 0u);
  EXPECT_TRUE(app_lines(app, "cts=0 dsr=0"));

  // Data from any member; writes to the chosen one.
  ASSERT_TRUE(send(b, "from-b"));
  EXPECT_EQ(app.cmd("read 6 5"), "66726f6d2d62");
  ASSERT_TRUE(c.send("from-c"));
  EXPECT_EQ(app.cmd("read 6 5"), "66726f6d2d63");
  ASSERT_TRUE(send(a, "from-a"));
  EXPECT_EQ(app.cmd("read 6 5"), "66726f6d2d61");
  EXPECT_EQ(app.cmd("write 676f0d"), "ok 3");
  EXPECT_EQ(received(a, 3), "go\r");
  EXPECT_EQ(queued(b), 0u);

  // ttyC goes; the others carry on.
  c.unplug();
  ASSERT_TRUE(wait_log("ttyC: ReadChunk(): ReadFile has returned error")) << log();
  ASSERT_TRUE(send(b, "still-b"));
  EXPECT_EQ(app.cmd("read 7 5"), "7374696c6c2d62");
  EXPECT_EQ(app.cmd("write 6f6b0d"), "ok 3");
  EXPECT_EQ(received(a, 3), "ok\r");
  ASSERT_EQ(app.cmd("set rts 0"), "ok");
  for (cVspApi* d : {&a, &b}) EXPECT_TRUE(testutil::wait_until([&] { return mcl(*d) == VSP_MCL_DTR; })) << mcl(*d);
  EXPECT_EQ(testutil::count_of(log(), "ReadChunk(): ReadFile has returned error"), 1u) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

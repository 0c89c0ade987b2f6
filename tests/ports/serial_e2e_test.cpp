// COM ports and COM-port groups served end to end. Fixtures: PTY pairs
// (devices/serial/pty_pair.h) stand in for the real serial devices - the test
// plays the device on the master - and the dispatcher serves them through
// tuvaro as virtual COM ports to pyserial (PortsTest: tuvaro, kolvane in
// console mode, serial_peer.py; its HID simulator idles). A PTY has no modem
// lines, so these tests also show a port running without them.
#include <gtest/gtest.h>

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
  // Opens dev/<port> with pyserial and waits until the device side has
  // raised RTS on `member` (the worker passes device data on only then).
  void open_app(SerialPeer& app, const std::string& port, const std::string& member) {
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 9600 8 N 1"), "ok");
    ASSERT_TRUE(wait_log(member + ": RTS=1")) << log();
  }
  int count_in_log(const std::string& part) const {
    std::string all = log();
    int n = 0;
    for (size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + 1)) ++n;
    return n;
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
  EXPECT_EQ(count_in_log("ReadChunk(): ReadFile has returned error"), 1) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

}  // namespace

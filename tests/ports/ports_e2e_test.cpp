// The dispatcher serving ports end to end: hidsim devices -> kolvane ->
// tuvaro -> serial applications, and back.
#include <gtest/gtest.h>

#include <dravik/serialdefs.h>

#include <filesystem>

#include "ports/ports_fixture.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

constexpr const char* kAdapterSection = "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";

class PortsE2E : public portstest::PortsTest {
 protected:
  // Opens dev/<port> with pyserial and waits until the adapter got DTR and RTS.
  void open_app(SerialPeer& app, const std::string& port, const std::string& node) {
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 9600 8 N 1"), "ok");
    ASSERT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; }))
        << sim_.command("state " + node) << "\n" << log();
  }
};

TEST_F(PortsE2E, ScanReachesTheApplicationAndALineReachesTheAdapter) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  EXPECT_TRUE(log_has("Virtual Serial port COM5 created")) << log();
  SerialPeer app;
  open_app(app, "COM5", node);
  ok("adapter-data " + node + " text:\"0123456789\\r\"");
  EXPECT_EQ(app.cmd("read 11 5"), "303132333435363738390d");
  adapter_payload(node);
  EXPECT_EQ(app.cmd("write 68656c6c6f0d"), "ok 6");
  Bytes got;
  ASSERT_TRUE(testutil::wait_until([&] {
    Bytes more = adapter_payload(node);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= 6;
  }));
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello\r");
  EXPECT_TRUE(wait_log("HIDDEV->COM5:\"0123456789<0D>\"")) << log();
  EXPECT_TRUE(wait_log("COM5->HIDDEV:\"hello<0D>\"")) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
  // delete_vcom_on_shutdown defaults to on.
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5"));
}

}  // namespace

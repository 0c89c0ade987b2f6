// End to end: pcscd + vpcd + our virtual card -> kolvane with pelorin.so on
// a port whose device (the hidsim HID-serial adapter) plays the boarding-gate
// unit -> the gate unit and the application on the virtual COM port
// (pyserial) both receive every boarding pass as an EVT_NFC_BP frame.
#include <gtest/gtest.h>

#include "nfcbp/pcsc_fixture.h"
#include "plugins/nfcbp/base64.h"
#include "ports/ports_fixture.h"

namespace {

using Sovlar::Engine::Base64Encode;
using tuvarotest::SerialPeer;

const std::string kPass = "M1DOE/JOHN            EABC123 FRAMUCLH 0400 042Y001A0001 100";
const std::string kPass2 = "M1ROE/JANE            EXYZ789 MUCJFKLH 0410 007Y002B0002 100";

std::string Frame(const std::string& content) { return "\x02" + content + "\x03"; }

std::string Hex(const std::string& s) { return tuvarotest::to_hex(portstest::Bytes(s.begin(), s.end())); }

class PelorinE2E : public portstest::PortsTest {
 protected:
  // Gathers what the gate unit (the adapter) received until `want` is in it.
  bool GateGets(const std::string& node, const std::string& want) {
    return testutil::wait_until([&] {
      portstest::Bytes more = adapter_payload(node);
      gate_.append(more.begin(), more.end());
      return gate_.find(want) != std::string::npos;
    }, std::chrono::seconds(20));
  }
  // Gathers what the application read until `want` is in it.
  bool AppGets(SerialPeer& app, const std::string& want) {
    std::string hex = Hex(want);
    return testutil::wait_until([&] {
      std::string r = app.cmd("read 1024 0.2");
      if (r != "-") app_ += r;
      return app_.find(hex) != std::string::npos;
    }, std::chrono::seconds(20));
  }
  std::string plugin_log() const { return testutil::read_file(root_ / "pelorin.log"); }

  testutil::PcscdFixture pcscd_{root_.path()};
  std::string gate_;
  std::string app_;
};

TEST_F(PelorinE2E, PassesReachGateAndApplicationAndGateSetsTheFilter) {
  ASSERT_TRUE(pcscd_.start());
  std::string node = plug("adapter");
  start_kolvane("1=COM5",
                "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\nplugin=pelorin.so\n"
                "plugin_args=reader_name=Virtual PCD 00 00;airport=FRA;date=042;log_level=3;log_file=pelorin.log\n");
  // The configuration request at start.
  ASSERT_TRUE(GateGets(node, Frame("010101REQ_NFC_BP_CONFIG:PLR:1:"))) << gate_ << "\n" << log() << plugin_log();

  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + (root_ / "dev/COM5") + " 9600 8 N 1"), "ok");
  ASSERT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; }));

  const std::string card = R"({"answers": {"FRA042": {"pass": ")" + kPass + R"("},
                                           "MUC007": {"pass": ")" + kPass2 + R"("}}})";
  ASSERT_TRUE(pcscd_.present(card));
  const std::string ev1 = Frame("010101EVT_NFC_BP:PLR:2:DATA=" + Base64Encode(kPass));
  EXPECT_TRUE(GateGets(node, ev1)) << gate_ << "\n" << plugin_log();
  EXPECT_TRUE(AppGets(app, ev1)) << app_ << "\n" << log();

  // The gate sets airport and date; its frame also reaches the application.
  const std::string config = Frame("010101MSG_NFC_BP_CONFIG:GATE:9:AIRPORT=" + Base64Encode("MUC") +
                                   ";JULIAN=" + Base64Encode("007"));
  adapter_send(node, portstest::Bytes(config.begin(), config.end()));
  EXPECT_TRUE(AppGets(app, config)) << app_;
  ASSERT_TRUE(testutil::wait_until([&] {
    return plugin_log().find("Set new (julian) date to '007'.") != std::string::npos;
  })) << plugin_log();

  // Card taken away and presented again: read with the gate's filter.
  pcscd_.remove();
  ASSERT_TRUE(pcscd_.present(card));
  const std::string ev2 = Frame("010101EVT_NFC_BP:PLR:3:DATA=" + Base64Encode(kPass2));
  EXPECT_TRUE(GateGets(node, ev2)) << gate_ << "\n" << plugin_log();
  EXPECT_TRUE(AppGets(app, ev2)) << app_;
  EXPECT_EQ(gate_.find(Frame("010101EVT_NFC_BP:PLR:3:DATA=" + Base64Encode(kPass))), std::string::npos);

  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_NE(plugin_log().find("End of Logging"), std::string::npos);
}

}  // namespace

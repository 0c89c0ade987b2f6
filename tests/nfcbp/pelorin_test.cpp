// pelorin.so through its exports: the DMI side with a recording host, and the
// whole reading path with pcscd, the virtual reader and our virtual card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfcbp/pcsc_fixture.h"
#include "plugins/fake_host.h"
#include "plugins/nfcbp/base64.h"
#include "plugins/nfcbp/dmi.h"
#include "support/test_util.h"

namespace {

using Sovlar::Engine::Base64Encode;
using testutil::Delivery;
using testutil::FakeHost;
using testutil::LoadedPlugin;
using testutil::PcscdFixture;
using testutil::TempRoot;
using testutil::wait_until;

// The pass text names FRA as departure and 042 as the day, in line with the FRA042 key the virtual
// card files it under. It holds no quotes or backslashes, so it can be pasted unescaped into the
// card's JSON.
const std::string kPass = "M1DOE/JOHN            EABC123 FRAMUCLH 0400 042Y001A0001 100";

// The control bytes are literals of their own: written in one literal with the content, a
// following digit such as the 0 of "010101" would be read as part of the hex escape.
std::string Frame(const std::string& content) { return "\x02" + content + "\x03"; }

// Frames that went to the device and to the virtual side, in order.
std::vector<Delivery> Sent() {
  std::vector<Delivery> out;
  // Taking empties the host's record, so a frame is returned by one call only, and calling this
  // for its side effect discards what was sent so far.
  for (auto& d : FakeHost::take())
    if (d.to != "log") out.push_back(d);
  return out;
}

class PelorinTest : public ::testing::Test {
 protected:
  // The host's record is shared by all tests of the process, hence the take() that clears
  // leftovers of an earlier test.
  PelorinTest() : pcscd(root.path()), lib(std::string(KOLVANE_BIN_DIR) + "/pelorin.so") { FakeHost::take(); }
  ~PelorinTest() override {
    // This body runs before the members are destroyed, so the instance is released while its
    // library is still loaded and the log folder still exists. The handle is null if a test has
    // unloaded by itself.
    if (handle) lib.unload(handle);
  }

  // Adds the log settings that Logged() depends on: "dmi_port=COM9" becomes
  // "dmi_port=COM9;log_level=3;log_file=pelorin.log". A failed ASSERT here leaves only this
  // helper; the test itself goes on.
  void Init(const std::string& args) {
    ASSERT_TRUE(lib.ok());
    lib.init((args + ";log_level=3;log_file=pelorin.log").c_str(), &handle, FakeHost::table());
    ASSERT_NE(handle, nullptr);
  }
  std::string Log() { return testutil::read_file(root / "pelorin.log"); }
  // Plain substring search over the whole file. Callers append "\n" to pin the end of a line,
  // since prefixes may stand before the text.
  bool Logged(const std::string& part) { return Log().find(part) != std::string::npos; }
  // Feeds bytes from the gate unit; they must pass on unchanged.
  void FromGate(const std::string& bytes) { EXPECT_EQ(lib.pass_read("GATE1", handle, bytes), bytes); }

  // The order matters: pcscd is built from root's path, and members are destroyed in reverse, so
  // the folder goes last.
  TempRoot root;
  PcscdFixture pcscd;
  LoadedPlugin lib;
  void* handle = nullptr;
};

TEST_F(PelorinTest, StartRequestsConfigurationOnItsOwnPortOrTheDmiPort) {
  Init("reader_name=NoSuchReader;airport=FRA;date=042");
  lib.event("GATE1", handle, PLUGIN_EVENT_PORT_STARTED, 0, 0);
  // After the message name come the sender PLR, the sequence number 1 and an empty parameter part.
  const std::string req = Frame("010101REQ_NFC_BP_CONFIG:PLR:1:");
  EXPECT_EQ(Sent(), (std::vector<Delivery>{{"device", "GATE1", req}, {"virtual", "GATE1", req}}));
  EXPECT_TRUE(Logged("Initialize NFC Boarding Pass Reader...\n"));
  EXPECT_TRUE(Logged("  Selected Reader(s) = NoSuchReader\n"));
  EXPECT_TRUE(Logged("  Departure Airport  = FRA\n"));
  EXPECT_TRUE(Logged("  Departure Date     = 042\n"));
  EXPECT_TRUE(Logged("  DMI Port           = GATE1\n"));
  EXPECT_TRUE(Logged("Request NFC Boarding Pass Configuration ...\n"));
  lib.event("", handle, PLUGIN_EVENT_PORT_STOPPED, 0, 0);
  EXPECT_TRUE(Logged("NFC Boarding Pass Reader uninitialized.\n"));
  lib.unload(handle);
  // Clearing the handle keeps the destructor from unloading twice and lets the null check in
  // Init() judge the second instance afresh.
  handle = nullptr;

  Init("dmi_port=COM9");
  lib.event("GATE1", handle, PLUGIN_EVENT_PORT_STARTED, 0, 0);
  // A second start keeps the port and asks again, with the next sequence number.
  lib.event("OTHER", handle, PLUGIN_EVENT_PORT_STARTED, 0, 0);
  // The configured COM9 wins over the port named in either event. The new instance counts from 1
  // again, so its first frame equals req.
  EXPECT_EQ(Sent(), (std::vector<Delivery>{{"device", "COM9", req},
                                           {"virtual", "COM9", req},
                                           {"device", "COM9", Frame("010101REQ_NFC_BP_CONFIG:PLR:2:")},
                                           {"virtual", "COM9", Frame("010101REQ_NFC_BP_CONFIG:PLR:2:")}}));
}

TEST_F(PelorinTest, GateConfigurationIsCheckedAndLogged) {
  // LHR and 100 differ from every value the gate sends below, so a fallback to them can be
  // recognised in the log.
  Init("reader_name=NoSuchReader;airport=LHR;date=100");
  lib.event("GATE1", handle, PLUGIN_EVENT_PORT_STARTED, 0, 0);
  struct Case {
    std::string params;
    std::vector<std::string> lines;
  };
  // Parameter values travel in Base64. The first case spells the encoded text out, so it does not
  // lean on the encoder used here.
  auto P = [](const std::string& k, const std::string& v) { return k + "=" + Base64Encode(v); };
  const Case cases[] = {
      {"AIRPORT=RlJB;JULIAN=MDQy",
       {"Received DMI Message [1] MSG_NFC_BP_CONFIG with 2 parameters:", "  Parameter 'AIRPORT' = 'FRA'",
        "  Parameter 'JULIAN' = '042'", "Set new departure airport to 'FRA'.", "Set new (julian) date to '042'."}},
      {P("AIRPORT", "FRAX") + ";" + P("JULIAN", "0"),
       {"[ERROR] Invalid departure airport = 'FRAX'.", "[ERROR] Cannot set (julian) date to '0'. It is invalid."}},
      {P("JULIAN", "367"), {"Departure airport not specified. Use pre-configured airport = 'LHR'",
                             "[ERROR] Cannot set (julian) date to '367'. It is invalid."}},
      {P("JULIAN", "7"), {"Set new (julian) date to '7'."}},
      {"", {"(Julian) date not specified. Use pre-configured date = '100'"}},
  };
  // One instance and one log serve all cases in turn. Days 0 and 367 are refused, while 7 is taken
  // without leading zeros.
  for (const auto& c : cases) {
    FromGate(Frame("010101MSG_NFC_BP_CONFIG:GATE:1:" + c.params));
    for (const auto& line : c.lines) EXPECT_TRUE(Logged(line + "\n")) << c.params << ": " << line << "\n" << Log();
  }
  // Malformed frames and messages are ignored without harm.
  FromGate("\x02" "01xx\x02" "020101MSG_NFC_BP_CONFIG:A:1:\x03" "junk\x02" "010101A:B:C:D:E\x03");
  // Two entries are one request, once for the device and once for the virtual side: none of the
  // gate's messages caused a frame to be sent.
  EXPECT_TRUE(Sent().size() == 2);  // only the configuration request
  EXPECT_TRUE(Logged("DMI Data received = \n  0000  02 30 31 78 78"));
}

TEST_F(PelorinTest, EveryPassGoesToGateAndApplicationAndGateConfigChangesFilter) {
  ASSERT_TRUE(pcscd.start());
  Init("reader_name=Virtual PCD 00 00;airport=FRA;date=042");
  lib.event("GATE1", handle, PLUGIN_EVENT_PORT_STARTED, 0, 0);
  // Drops the configuration request, so that got holds pass events only.
  Sent();
  // The MUC007 pass has 6 + 247 = 253 characters.
  const std::string card = R"({"answers": {"FRA042": {"pass": ")" + kPass + R"("},
      "MUC007": {"pass": ")" + "M1LONG" + std::string(247, 'P') + R"("}}})";
  ASSERT_TRUE(pcscd.present(card));
  std::vector<Delivery> got;
  ASSERT_TRUE(wait_until([&] {
    // Each poll empties the record, so frames must be gathered across polls; the two deliveries
    // may be seen in different rounds.
    for (auto& d : Sent()) got.push_back(d);
    return got.size() >= 2;
  })) << Log();
  // Number 2, because the configuration request used number 1.
  const std::string ev = Frame("010101EVT_NFC_BP:PLR:2:DATA=" + Base64Encode(kPass));
  EXPECT_EQ(got, (std::vector<Delivery>{{"device", "GATE1", ev}, {"virtual", "GATE1", ev}}));
  pcscd.remove();

  // The gate sets airport and date; the next card is queried with them. The
  // largest pass an answer can carry (253 bytes) fills the receive buffer.
  FromGate(Frame("010101MSG_NFC_BP_CONFIG:GATE:5:" "AIRPORT=" + Base64Encode("MUC") + ";JULIAN=" +
                 Base64Encode("007")));
  ASSERT_TRUE(pcscd.present(card));
  got.clear();
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : Sent()) got.push_back(d);
    return got.size() >= 2;
  })) << Log();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "device");
  EXPECT_EQ(got[1].to, "virtual");
  // The start byte and six header digits make 7 characters. The remainder is checked by decoding
  // it below.
  EXPECT_EQ(got[0].data.substr(0, 7), "\x02" "010101");
  EXPECT_EQ(got[0].data, got[1].data);
  struct Last : Sovlar::Engine::IDMIProtocolHandler {
    bool OnDmiMessage(const std::string&, int, const std::string& n, const Sovlar::Engine::DmiParameters& p) override {
      name = n;
      // A missing DATA turns into an empty text, which then fails the comparison at the end.
      data = p.count("DATA") ? p.at("DATA") : "";
      return true;
    }
    std::string name, data;
  } last;
  Sovlar::Engine::DMIProtocolHandler gate;
  gate.set_listener(&last);
  // The frame is run through the protocol handler as a gate would do it, which undoes framing and
  // Base64, so the result compares directly with the card's text.
  gate.Feed(got[0].data);
  EXPECT_EQ(last.name, "EVT_NFC_BP");
  EXPECT_EQ(last.data, "M1LONG" + std::string(247, 'P'));
  EXPECT_TRUE(Logged("  Filter = MUC007\n"));
  EXPECT_TRUE(Logged("Send DMI Frame 1 of 1 = "));
}

}  // namespace

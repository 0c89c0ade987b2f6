// The pure parts of the ports: which configuration a present device goes to,
// the port-list names, the modem-line rules, and the data log's printable form.
#include <gtest/gtest.h>

#include "dispatcher/core/device_table.h"
#include "dispatcher/core/vsp_comm.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace {

// One device as it would be found plugged in, with the answer its lookup must give; rows fill it
// by position.
struct Present {
  uint16_t vid, pid;
  std::string product, serial;
  std::string expected;  // port list of the chosen section; "" none
};

struct MatchCase {
  const char* name;
  std::string sections;
  std::vector<Present> devices;
};

// Each row writes an ini file, reads it into descriptors and looks up its devices. A product
// pattern is upper-cased when read but the device's name is not, so XY* takes "XY12" and refuses
// "xy12". An empty product name or serial from the device still matches a section that asks for
// one.
TEST(DeviceTable, MatchingTable) {
  // Ids pair by position: 0x0745|0x0746 against a single pid leaves 0x0746 without a partner, so
  // that device finds nothing. A section without hid_vid takes the one from [kolvane]. When two
  // sections fit equally, the port list decides and not the section number: COM3 of section 2 wins
  // over COM9 of section 1.
  const MatchCase cases[] = {
      {"scanner_then_default",
       "1=COM1\n2=COM2\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_product_name=*scanner*\n"
       "[2]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_product_name=default\n",
       {{0x745, 1, "BIG SCANNER 2", "", "COM1"}, {0x745, 1, "READER", "", "COM2"}, {0x745, 2, "READER", "", ""}}},
      {"wildcards_case_sensitive",
       "1=COM1\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_product_name=A?C|XY*\n",
       {{0x745, 1, "ABC", "", "COM1"}, {0x745, 1, "XY12", "", "COM1"}, {0x745, 1, "AB", "", ""},
        {0x745, 1, "xy12", "", ""}, {0x745, 1, "", "", "COM1"}}},
      {"two_stars_not_at_both_ends_never_match",
       "1=COM1\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_product_name=A*B*C\n",
       {{0x745, 1, "AxBxC", "", ""}}},
      {"escaped_star", "1=COM1\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_product_name=A\\*\n",
       {{0x745, 1, "A*", "", "COM1"}, {0x745, 1, "AB", "", ""}}},
      {"id_lists_paired_by_position",
       "1=COM1\n[1]\nhid_vid=0x0745|0x0746\nhid_pid=0x0001\n",
       {{0x745, 1, "", "", "COM1"}, {0x746, 1, "", "", ""}}},
      {"service_vid_default", "hid_vid=0x2f4a\n1=COM1\n[1]\nhid_pid=0x0001\n", {{0x2f4a, 1, "X", "", "COM1"}}},
      {"serial_numbers",
       "1=COM1\n2=COM2\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_serial_num= ab12 \n"
       "[2]\nhid_vid=0x0745\nhid_pid=0x0001\nhid_serial_num=CD34\n",
       {{0x745, 1, "", "AB12", "COM1"}, {0x745, 1, "", "CD34", "COM2"}, {0x745, 1, "", "EF56", ""},
        {0x745, 1, "", "", "COM1"}}},
      {"map_order_not_file_order",
       "1=COM9\n2=COM3\n[1]\nhid_vid=0x0745\nhid_pid=0x0001\n[2]\nhid_vid=0x0745\nhid_pid=0x0001\n",
       {{0x745, 1, "", "", "COM3"}}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempRoot root;
    testutil::write_file(root / "k.ini", "[kolvane]\n" + c.sections);
    c_config cfg;
    cfg.read(root / "k.ini");
    auto descriptors = read_descriptors(cfg);
    for (const Present& d : c.devices) {
      const DeviceDescriptor* found = find_descriptor(descriptors, d.vid, d.pid, d.product, d.serial);
      // A null result means no section fits and compares as the empty port list.
      EXPECT_EQ(found ? found->portList : "", d.expected) << d.product << "/" << d.serial;
    }
  }
}

TEST(DeviceTable, DescriptorFields) {
  // Must exist before read_descriptors runs, or the mismatch message below would not be captured.
  testutil::LogCapture logs;
  testutil::TempRoot root;
  testutil::write_file(root / "k.ini",
                       "[kolvane]\n1=COM5\n2=COM6\n[1]\nhid_vid=0x0745|0x0746\nhid_pid=0x0001\nhid_product_name= ab \n"
                       "create_always=on\n[2]\nhid_vid=1234\nhid_pid=0x22\nhid_order=7\n[x]\n");
  c_config cfg;
  cfg.read(root / "k.ini");
  auto d = read_descriptors(cfg);
  // Stops the test on a wrong count, since a map's operator[] below would add a missing port as an
  // empty entry. Section [x] yields no descriptor, while section 1 is kept despite its uneven id
  // lists.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(logs.has_line("hid_vid & hid_pid array size mismatch"));
  EXPECT_EQ(d["COM5"].productName, "AB");
  EXPECT_TRUE(d["COM5"].createAlways);
  EXPECT_EQ(d["COM5"].order, 1);
  EXPECT_EQ(d["COM6"].order, 7);
  // Without the 0x prefix the id is read as decimal.
  EXPECT_EQ(d["COM6"].vendorIds, std::vector<uint16_t>{1234});
  EXPECT_EQ(d["COM6"].index, 2);
}

// A comma ends a name only once that name has a character. In "COM5,,COM6" the first comma closes
// COM5 and the second becomes the start of ",COM6". A trailing comma adds no empty name, and
// spaces are kept.
TEST(DeviceTable, PortListNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_port_names("COM5,pipe1"), (V{"COM5", "pipe1"}));
  EXPECT_EQ(split_port_names("COM5,,COM6"), (V{"COM5", ",COM6"}));
  EXPECT_EQ(split_port_names(",COM5, COM6,"), (V{",COM5", " COM6"}));
  EXPECT_EQ(split_port_names(""), V{});
}

TEST(PortWorker, LineRules) {
  // The values are state, RTS and DTR, with state 2 for open and 4 for closed.
  const EndpointLines open{2, 1, 0}, openDtr{2, 0, 1}, closed{4, 1, 1}, closedOff{4, 0, 0};
  // A closed endpoint alone gives 0 for both lines, but its lines count once another endpoint is
  // open: {2,0,1} with {4,1,1} gives RTS 1, which only the closed one holds. In the rules, a third
  // value of 3 copies DTR to RTS, and a fourth of 2 holds DTR off whatever the endpoints say.
  struct Case {
    const char* name;
    LineRules rules;
    std::vector<EndpointLines> endpoints;
    int rts, dtr;
  } cases[] = {
      {"follow_open", {}, {open}, 1, 0},
      {"closed_port_drops_lines", {}, {closed}, 0, 0},
      {"one_open_one_closed_in_use", {}, {openDtr, closed}, 1, 1},
      {"no_endpoint", {}, {}, 0, 0},
      {"rts_follows_dtr", {0, 0, 3, 0}, {openDtr}, 1, 1},
      {"dtr_off", {0, 0, 0, 2}, {openDtr}, 0, 0},
      {"forced_on", {0, 0, 1, 1}, {closedOff}, 1, 1},
      {"keyboard_closed", {0, 1, 0, 0}, {closedOff}, 1, 1},
      {"special_any_line", {1, 1, 0, 0}, {closed}, 1, 1},
      {"special_no_line", {1, 0, 0, 0}, {closedOff}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_rts(c.rules, c.endpoints), c.rts);
    EXPECT_EQ(device_dtr(c.rules, c.endpoints), c.dtr);
  }
}

TEST(VirtualComPort, StatusLineRules) {
  struct Case {
    VspLineInputs in;
    int cts, dsr;
  } cases[] = {
      {{0, 0, true, 0x10, 0, 0}, 1, 0},   // device CTS while running
      {{0, 0, false, 0x10, 1, 0}, 0, 0},  // nothing while stopped
      {{1, 1, false, 0, 0, 0}, 1, 1},     // "ON" modes
      {{2, 3, true, 0, 0, 0}, 1, 1},      // "device" modes follow running
      {{0, 2, true, 0x10, 0, 0}, 1, 1},   // DSR mode "cts"
      {{0, 0, true, 0, 0, 1}, 0, 1},      // raw mode shows DSR
      {{0, 0, false, 0, 0, 0, 1}, 1, 0},  // cts_state: CTS on while no device runs
      {{0, 0, true, 0, 0, 0, 1}, 0, 0},   // a running device's CTS wins over cts_state
      {{0, 0, true, 0x10, 0, 0, 1}, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vsp_cts_value(c.in), c.cts);
    EXPECT_EQ(vsp_dsr_value(c.in), c.dsr);
  }
}

TEST(PortWorker, PrintableForm) {
  // Masking hides the digits but keeps the space and the control code, so the log still shows the
  // shape of the data.
  EXPECT_EQ(printable("4111 1111\r", true), "xxxx xxxx<0D>");
  // Bytes from 0x80 up are negative where char is signed; the form must still be two hex digits.
  EXPECT_EQ(printable(std::string("a\x7f\x80", 3), false), "a<7F><80>");
}

// An overlong name is shortened, not refused. The 40 characters must stay above kMaxName for this
// to test the cut.
TEST(PortWorker, PackageNameIsCut) {
  DataPackage p(std::string(40, 'C'), "x", 1, DataPackage::kFromDevice);
  EXPECT_EQ(p.name.size(), DataPackage::kMaxName);
}

}  // namespace

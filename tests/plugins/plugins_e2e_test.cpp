// The plug-ins inside kolvane: hidsim devices -> kolvane with skarnel.so or
// ombrix.so -> tuvaro -> pyserial applications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ports/ports_fixture.h"
#include "support/pipe_client.h"

namespace {

using tuvarotest::SerialPeer;

std::string hex(const std::string& bytes) {
  return tuvarotest::to_hex(portstest::Bytes(bytes.begin(), bytes.end()));
}

const std::string SO = "\x0E", SI = "\x0F", FS = "\x1C", GS = "\x1D", RS = "\x1E", US = "\x1F";
const std::string STX = "\x02", ETX = "\x03";

// The sections set cte_mode: whether the device's lines let data through is
// the port worker's business, and the moment the dispatcher has stored them
// cannot be watched from outside.
class PluginsE2E : public portstest::PortsTest {
 protected:
  // Opens dev/<port> with pyserial and waits until the dispatcher has seen
  // the open and the purge that pyserial makes: data written before that
  // purge is thrown away with it.
  void open(SerialPeer& app, const std::string& port) {
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 9600 8 N 1"), "ok") << log();
    const std::string opened = "VSP[" + port + "]: VSP_EVENT_OPEN_CLOSE : Port has been opened";
    const std::string purged = "VSP[" + port + "]: VSP_EVENT_PURGE_RX";
    ASSERT_TRUE(testutil::wait_until(
        [&] {
          const std::string text = log();
          const size_t at = text.find(opened);
          return at != std::string::npos && text.find(purged, at) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << log();
  }
  // Waits until the dispatcher reads the device: reports queued before that
  // are lost, as with a real hidraw node.
  void wait_reading(const std::string& node) {
    ASSERT_TRUE(testutil::wait_until([&] { 
      const std::string polls = state(node, "polls"), reads = state(node, "reads");
      return (!polls.empty() && polls != "0") || (!reads.empty() && reads != "0");
    }))
        << sim_.command("state " + node) << "\n" << log();
  }
};

// A document reader behind the maker's adapter: each kind of record also
// reaches its own port, and the reader's port still gets everything. (The
// HID POS scanners escape control bytes, so markers reach a plug-in only
// through the adapter.)
TEST_F(PluginsE2E, SplitterSendsEachKindToItsOwnPort) {
  const std::string node = plug("adapter");
  start_kolvane("1=COM5,COM6,COM7,COM8",
                "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\ncte_mode=1\nplugin=skarnel.so\n"
                "plugin_args=msr_port=COM6;ocr_port=COM7;bcr_port=COM8;log_level=3;log_file=skarnel.log\n");
  SerialPeer reader, msr, ocr, bcr;
  open(reader, "COM5");
  open(msr, "COM6");
  open(ocr, "COM7");
  open(bcr, "COM8");
  const std::string records[] = {
      RS + STX + "M1DOE/JOHN EABC123" + ETX + US,
      SO + STX + "%B4111111111111111^DOE/JOHN^2512?" + ETX + SI,
      FS + STX + "P<UTODOE<<JOHN<<<<<<<<<<<<<<<<<<<<<<<<<<<" + ETX + GS,
  };
  SerialPeer* targets[] = {&bcr, &msr, &ocr};
  for (int i = 0; i < 3; ++i) {
    ok("adapter-data " + node + " " + hex(records[i]));
    const std::string want = hex(records[i]);
    EXPECT_EQ(targets[i]->cmd("read " + std::to_string(records[i].size()) + " 30"), want) << log();
    EXPECT_EQ(reader.cmd("read " + std::to_string(records[i].size()) + " 30"), want) << log();
  }
  for (SerialPeer* app : {&reader, &msr, &ocr, &bcr}) EXPECT_EQ(app->cmd("read 1 0.2"), "-");
  EXPECT_TRUE(log_has("Loading plugin \"skarnel.so\" ver.: 1.4")) << log();
  EXPECT_EQ(stop_kolvane(), 0);
  const std::string plugin_log = testutil::read_file(root_ / "skarnel.log");
  EXPECT_NE(plugin_log.find("HandlePluginInit msr_port=COM6;"), std::string::npos) << plugin_log;
  EXPECT_NE(plugin_log.find("End of Logging"), std::string::npos) << plugin_log;
}

// A barcode scanner in the TravelSky format: the symbology identifier
// becomes the TravelSky code on the barcode port.
TEST_F(PluginsE2E, SplitterTravelSkyBarcodeFromAScanner) {
  const std::string node = plug("newland");
  start_kolvane("1=COM5,COM8",
                "[1]\nhid_vid=0x1eab\nhid_pid=0x1d06\nhardware=newland_bg\ncte_mode=1\nplugin=skarnel.so\n"
                "plugin_args=protocol=TravelSky;bcr_port=COM8\n");
  SerialPeer scanner, bcr;
  open(scanner, "COM5");
  open(bcr, "COM8");
  wait_reading(node);
  const std::string scan = STX + "]E04006381333931" + ETX;
  ok("scan " + node + " " + hex(scan));
  EXPECT_EQ(scanner.cmd("read " + std::to_string(scan.size()) + " 30"), hex(scan)) << log();
  const std::string want = STX + "A4006381333931" + ETX;
  EXPECT_EQ(bcr.cmd("read " + std::to_string(want.size()) + " 30"), hex(want)) << log();
  EXPECT_EQ(stop_kolvane(), 0);
}

// A record for a port that does not exist is rejected by the host with one
// error line; the rest goes on.
TEST_F(PluginsE2E, SplitterTargetPortMissing) {
  const std::string node = plug("adapter");
  start_kolvane("1=COM5,COM8",
                "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\ncte_mode=1\nplugin=skarnel.so\n"
                "plugin_args=msr_port=COM9;bcr_port=COM8\n");
  SerialPeer reader, bcr;
  open(reader, "COM5");
  open(bcr, "COM8");
  const std::string msr_record = SO + STX + "%B41^X^25?" + ETX + SI;
  const std::string bcr_record = RS + STX + "M1X" + ETX + US;
  ok("adapter-data " + node + " " + hex(msr_record));
  EXPECT_EQ(reader.cmd("read " + std::to_string(msr_record.size()) + " 30"), hex(msr_record));
  EXPECT_TRUE(wait_log("onVSerialWrite(plugin[COM9]->COM9): Unable to find port")) << log();
  ok("adapter-data " + node + " " + hex(bcr_record));
  EXPECT_EQ(bcr.cmd("read " + std::to_string(bcr_record.size()) + " 30"), hex(bcr_record)) << log();
  EXPECT_EQ(stop_kolvane(), 0);
}

// The device's output is copied to a pipe endpoint of the same worker whose
// client reads nothing: the COM application still gets every byte, and the
// pipe client keeps its connection and the first bytes up to its bound; only
// the excess is lost, counted in DROPPED, with one log line.
TEST_F(PluginsE2E, AStalledPipeClientLosesOnlyItsOwnExcess) {
  const std::string node = plug("adapter");
  start_kolvane("1=COM5,pipe5",
                "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\ncte_mode=1\nplugin=ombrix.so\nplugin_args=out_port=pipe5\n");
  ASSERT_TRUE(testutil::wait_until([&] {
    return std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_INCOMING_pipe5") &&
           std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_OUTGOING_pipe5");
  })) << log();
  testutil::PipeClient pipe(root_.path(), "pipe5");
  ASSERT_TRUE(pipe.connected()) << log();
  ASSERT_TRUE(wait_log("pipe::New client has been connected.")) << log();
  SerialPeer com;
  open(com, "COM5");
  // Four times the pipe's bound.
  constexpr size_t kSize = 1 << 20;
  const portstest::Bytes sent = tuvarotest::pattern(kSize, 1);
  adapter_send(node, sent);
  EXPECT_EQ(com.cmd("recvpattern " + std::to_string(kSize) + " 60", std::chrono::seconds(90)),
            "ok " + std::to_string(kSize))
      << log_tail();
  // Every copy for the pipe was either taken for its client or dropped.
  uint64_t taken = 0, dropped = 0;
  ASSERT_TRUE(testutil::wait_until([&] {
    taken = portstest::port_counter("bytes_to_app", "pipe5", "pipe");
    dropped = portstest::port_counter("dropped_bytes", "pipe5", "pipe");
    return taken + dropped == kSize;
  }, std::chrono::seconds(30)))
      << "taken " << taken << ", dropped " << dropped << "\n" << log_tail();
  EXPECT_GE(taken, 256u << 10);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(log_count("pipe::client takes no data"), 1u) << log_tail();
  EXPECT_EQ(portstest::port_counter("dropped_bytes", "COM5", "com"), 0u);
  // The client reads again: what was taken for it comes, from the start.
  const std::string got = pipe.data(taken);
  ASSERT_EQ(got.size(), taken) << log_tail();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  EXPECT_TRUE(wait_log("pipe::client takes data again; " + std::to_string(dropped) +
                       " byte(s) were dropped while it was behind"))
      << log_tail();
  EXPECT_FALSE(log_has("has been disconnected")) << log_tail();
  EXPECT_EQ(com.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

// The device of COM5 is copied to COM6. COM6's own device copies itself to
// COM6 too: its blocks arrive twice, and the injected copy is not passed to
// the plug-in again.
TEST_F(PluginsE2E, ConcentratorCopiesADevicesOutputToASecondPort) {
  const std::string first = plug("adapter");
  const std::string second = plug("adapter pid=0x0002 serial=RU0002");
  start_kolvane("1=COM5\n2=COM6",
                "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\ncte_mode=1\nplugin=ombrix.so\nplugin_args=out_port=COM6\n"
                "[2]\nhid_vid=0x2f4a\nhid_pid=0x0002\ncte_mode=1\nplugin=ombrix.so\nplugin_args=out_port=COM6\n");
  SerialPeer com5, com6;
  open(com5, "COM5");
  open(com6, "COM6");
  ok("adapter-data " + first + " text:\"FIRST\\r\"");
  EXPECT_EQ(com5.cmd("read 6 30"), hex("FIRST\r")) << log();
  EXPECT_EQ(com6.cmd("read 6 30"), hex("FIRST\r")) << log();
  ok("adapter-data " + second + " text:\"second\"");
  EXPECT_EQ(com6.cmd("read 12 30"), hex("secondsecond")) << log();
  EXPECT_EQ(com5.cmd("read 1 0.2"), "-");
  EXPECT_EQ(com6.cmd("read 1 0.2"), "-");
  EXPECT_TRUE(wait_log("Plugin->COM6")) << log();
  EXPECT_EQ(stop_kolvane(), 0);
}

}  // namespace

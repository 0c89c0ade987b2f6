// Skarnel's record extraction for both formats: a table of device outputs,
// each fed whole and split at every position; then the built library.
#include "plugins/splitter/splitter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/fake_host.h"
#include "support/test_util.h"

namespace {

using testutil::Delivery;
using testutil::FakeHost;

// In the table below each kind of record has its own outer pair of markers: SO and SI around MSR,
// FS and GS around OCR, RS and US around BCR, with STX and ETX inside each pair.
const std::string SO = "\x0E", SI = "\x0F", FS = "\x1C", GS = "\x1D", RS = "\x1E", US = "\x1F";
const std::string STX = "\x02", ETX = "\x03", CR = "\r";

const char kPorts[] = "msr_port=MSR;ocr_port=OCR;bcr_port=BCR";

// `first` pins the exact order of what a single block releases, while `all` compares only the
// order within each port. An empty `all` means that nothing may be delivered, even after draining.
struct Case {
  const char* what;
  bool travelsky;
  std::string input;
  std::vector<Delivery> first;                           // from the whole input in one block
  std::map<std::string, std::vector<std::string>> all;   // per port, once everything has left
};

Delivery to(const char* port, const std::string& data) { return {"virtual", port, data}; }

const std::vector<Case>& cases() {
  // One record leaves per block, and an OCR record goes ahead of a BCR record that stands before
  // it in the buffer. In TravelSky a plain frame swaps its three-character identifier for a code:
  // `]A042` becomes `342`, because `]A` maps to `3`, the `0` after it is dropped and `42` stays.
  static const std::vector<Case> table = {
      // Default format: the whole frame, markers included.
      {"msr", false, SO + STX + "%B4111^DOE/J^2512" + ETX + SI,
       {to("MSR", SO + STX + "%B4111^DOE/J^2512" + ETX + SI)},
       {{"MSR", {SO + STX + "%B4111^DOE/J^2512" + ETX + SI}}}},
      {"ocr and bcr: one per block", false, FS + STX + "P<UTO" + ETX + GS + RS + STX + "BC1" + ETX + US,
       {to("OCR", FS + STX + "P<UTO" + ETX + GS)},
       {{"OCR", {FS + STX + "P<UTO" + ETX + GS}}, {"BCR", {RS + STX + "BC1" + ETX + US}}}},
      {"bcr standing before ocr is kept", false, RS + STX + "BC1" + ETX + US + FS + STX + "P<UTO" + ETX + GS,
       {to("OCR", FS + STX + "P<UTO" + ETX + GS)},
       {{"OCR", {FS + STX + "P<UTO" + ETX + GS}}, {"BCR", {RS + STX + "BC1" + ETX + US}}}},
      {"two msr records in order", false, SO + STX + "a" + ETX + SI + SO + STX + "b" + ETX + SI,
       {to("MSR", SO + STX + "a" + ETX + SI)},
       {{"MSR", {SO + STX + "a" + ETX + SI, SO + STX + "b" + ETX + SI}}}},
      {"noise before a record", false, "xy" + ETX + SI + SO + STX + "m" + ETX + SI,
       {to("MSR", SO + STX + "m" + ETX + SI)},
       {{"MSR", {SO + STX + "m" + ETX + SI}}}},
      {"pending msr holds back bcr", false, SO + STX + "12" + RS + STX + "b" + ETX + US, {}, {}},
      {"plain frame is not a record", false, STX + "]E012" + ETX, {}, {}},
      // TravelSky: STX through ETX; MSR with CR before the ETX.
      {"ts bcr", true, RS + STX + "M1DOE/JOHN" + ETX + US,
       {to("BCR", STX + "M1DOE/JOHN" + ETX)},
       {{"BCR", {STX + "M1DOE/JOHN" + ETX}}}},
      {"ts msr", true, SO + STX + "%B4111" + ETX + SI,
       {to("MSR", STX + "%B4111" + CR + ETX)},
       {{"MSR", {STX + "%B4111" + CR + ETX}}}},
      {"ts ocr", true, FS + STX + "P<UTO" + ETX + GS,
       {to("OCR", STX + "P<UTO" + ETX)},
       {{"OCR", {STX + "P<UTO" + ETX}}}},
      {"ts plain barcode", true, STX + "]E0" + "4006381333931" + ETX,
       {to("BCR", STX + "A" + "4006381333931" + ETX)},
       {{"BCR", {STX + "A4006381333931" + ETX}}}},
      {"ts shortest plain barcode", true, STX + "]E0" + ETX, {to("BCR", STX + "A" + ETX)}, {{"BCR", {STX + "A" + ETX}}}},
      {"ts unknown identifier dropped", true, STX + "]X1" + "123" + ETX, {}, {}},
      {"ts short frame dropped", true, STX + "]E" + ETX, {}, {}},
      {"ts plain barcode before ocr is kept", true, STX + "]A042" + ETX + FS + STX + "P<" + ETX + GS,
       {to("OCR", STX + "P<" + ETX)},
       {{"OCR", {STX + "P<" + ETX}}, {"BCR", {STX + "342" + ETX}}}},
      {"ts marked before plain", true, RS + STX + "b" + ETX + US + STX + "]d1x" + ETX,
       {to("BCR", STX + "b" + ETX)},
       {{"BCR", {STX + "b" + ETX, STX + "4x" + ETX}}}},
  };
  return table;
}

// The class is picked here by hand, so these tests do not exercise the choice by the protocol
// argument; the SplitterLibrary tests do that. Each call gives a new handler, already through
// Init() and with nothing fed to it.
std::unique_ptr<CPluginBase> make_splitter(bool travelsky) {
  CPluginConfig config;
  config.parse(std::string(kPorts) + (travelsky ? ";protocol=TravelSky" : ""));
  std::unique_ptr<CPluginBase> handler;
  if (travelsky) {
    handler = std::make_unique<CTravelSkySplitter>(FakeHost::table(), config);
  } else {
    handler = std::make_unique<CDefaultSplitter>(FakeHost::table(), config);
  }
  handler->Init();
  return handler;
}

// One block through the handler; its own port's data is never changed.
void feed(CPluginBase& handler, const std::string& block) {
  std::string output;
  // Records do not come back through `output`: they arrive at FakeHost, where the caller collects
  // them with take().
  handler.OnReadData("COM1", block, output);
  EXPECT_TRUE(output.empty());
}

// Grouping drops the order between ports and keeps the order within one. A port without deliveries
// gets no key, so a record on an unexpected port makes the maps differ.
std::map<std::string, std::vector<std::string>> by_port(const std::vector<Delivery>& list) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : list) out[d.port].push_back(d.data);
  return out;
}

// Further blocks from the device let records waiting in the buffer leave.
std::vector<Delivery> drain(CPluginBase& handler) {
  std::vector<Delivery> got;
  // No case in the table holds more than two records, so eight rounds leave room to spare. A case
  // with many more records would need a higher count.
  for (int i = 0; i < 8; ++i) {
    feed(handler, "");
    for (auto& d : FakeHost::take()) got.push_back(d);
  }
  return got;
}

TEST(Splitter, WholeBlocks) {
  // Deliveries are collected in one place for all handlers, so whatever an earlier test left there
  // is discarded first.
  FakeHost::take();
  for (const auto& c : cases()) {
    auto handler = make_splitter(c.travelsky);
    feed(*handler, c.input);
    std::vector<Delivery> got = FakeHost::take();
    // This has to be checked before draining, because the empty blocks release records that must
    // still be waiting here, such as the BCR record behind an OCR one.
    EXPECT_EQ(got, c.first) << c.what;
    for (auto& d : drain(*handler)) got.push_back(d);
    EXPECT_EQ(by_port(got), c.all) << c.what;
  }
}

TEST(Splitter, SplitAtEveryPosition) {
  FakeHost::take();
  for (const auto& c : cases()) {
    // Both pieces are non-empty: the five-byte frame of the shortest barcode is cut after 1, 2, 3
    // and 4 bytes. `first` is not compared, because the cut decides which block completes a
    // record. Each cut needs a new handler, or bytes kept from the previous one would mix in.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      auto handler = make_splitter(c.travelsky);
      feed(*handler, c.input.substr(0, cut));
      std::vector<Delivery> got = FakeHost::take();
      feed(*handler, c.input.substr(cut));
      for (auto& d : FakeHost::take()) got.push_back(d);
      for (auto& d : drain(*handler)) got.push_back(d);
      EXPECT_EQ(by_port(got), c.all) << c.what << ", cut at " << cut;
    }
  }
}

// The buffer as the handler holds it.
template <class Splitter>
struct Probe : Splitter {
  using Splitter::Splitter;
  // The base class depends on the template parameter, so without `this->` the compiler would not
  // look for `received` there.
  size_t held() const { return this->received.size(); }
};

// A reader's other output (status lines, replies to the application) holds no
// STX, with which every start marker ends: it must not pile up in the buffer,
// before or after a record, yet a marker's first byte at the end of a block
// still starts a record.
template <class Splitter>
void HoldsNothingThatStartsNoRecord(bool travelsky, const std::string& delivered) {
  CPluginConfig config;
  config.parse(std::string(kPorts) + (travelsky ? ";protocol=TravelSky" : ""));
  // Built directly and not through make_splitter(), whose CPluginBase pointer gives no access to
  // held().
  Probe<Splitter> handler(FakeHost::table(), config);
  handler.Init();
  FakeHost::take();
  for (int i = 0; i < 1000; ++i) feed(handler, "READY\r\n");
  // After 7000 bytes of status lines one held byte is still allowed, since the last byte of a
  // block may be the first half of a two-byte start marker such as SO STX.
  EXPECT_LE(handler.held(), 1u);
  // The marker is torn apart here: SO ends this block and STX opens the next. SO must therefore
  // survive while the READY before it is thrown away.
  feed(handler, "READY" + SO);
  feed(handler, STX + "m" + ETX + SI + "READY");
  EXPECT_EQ(FakeHost::take(), std::vector<Delivery>{to("MSR", delivered)});
  EXPECT_LE(handler.held(), 1u);  // what followed the record, too
}

TEST(Splitter, BytesThatStartNoRecordAreNotHeld) {
  HoldsNothingThatStartsNoRecord<CDefaultSplitter>(false, SO + STX + "m" + ETX + SI);
  HoldsNothingThatStartsNoRecord<CTravelSkySplitter>(true, STX + "m" + CR + ETX);
}

// Framed input that is no record here (plain STX...ETX frames in the default
// format) is not held; a start marker whose end never comes is given up at
// the bound and what follows it still leaves.
TEST(Splitter, FramedInputAndPendingRecordsAreBounded) {
  CPluginConfig config;
  config.parse(kPorts);
  Probe<CDefaultSplitter> handler(FakeHost::table(), config);
  handler.Init();
  FakeHost::take();
  for (int i = 0; i < 10000; ++i) feed(handler, STX + "]E0" + std::to_string(i) + ETX + "\r\n");
  EXPECT_LE(handler.held(), 2u);
  EXPECT_TRUE(FakeHost::take().empty());

  feed(handler, SO + STX + "never ends");
  const std::string filler(4096, 'x');
  for (size_t fed = 0; fed <= splitter::kMaxPending; fed += filler.size()) {
    feed(handler, filler);
    ASSERT_LE(handler.held(), splitter::kMaxPending + filler.size());
  }
  EXPECT_LE(handler.held(), 1u);
  feed(handler, RS + STX + "BC1" + ETX + US);
  EXPECT_EQ(FakeHost::take(), std::vector<Delivery>{to("BCR", RS + STX + "BC1" + ETX + US)});
}

TEST(Splitter, TravelSkySymbologyTable) {
  // The lookup is case-sensitive: `]L` gives `6` but `]l` gives `0`.
  const std::map<std::string, std::string> table = {
      {"]z", "V"}, {"]Q", "5"}, {"]L", "6"}, {"]d", "4"}, {"]C", "7"}, {"]A", "3"},
      {"]E", "A"}, {"]I", "1"}, {"]R", "2"}, {"]S", "9"}, {"]l", "0"},
  };
  for (const auto& [id, code] : table) EXPECT_EQ(splitter::travelsky_code(id), code) << id;
  // Unknown letters, the wrong case, swapped characters, a lone bracket and an empty string must
  // all give an empty code.
  for (const char* id : {"]Z", "]e", "]X", "E]", "]", ""}) EXPECT_EQ(splitter::travelsky_code(id), "") << id;
}

// ---- the built library ---------------------------------------------------------

const std::string kSkarnel = std::string(KOLVANE_BIN_DIR) + "/skarnel.so";

TEST(SplitterLibrary, ChoosesTheFormatAndLeavesItsOwnPortAlone) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kSkarnel);
  ASSERT_TRUE(plugin.ok());
  FakeHost::take();
  void* travelsky = nullptr;
  void* plain = nullptr;
  plugin.init("protocol=TravelSky;bcr_port=B1", &travelsky, FakeHost::table());
  // The lower-case value does not select TravelSky, so this handle sends the whole frame with RS
  // and US to B2, while the other sends only STX through ETX to B1. Both come from one loaded
  // library and must keep their settings apart.
  plugin.init("protocol=travelsky;bcr_port=B2", &plain, FakeHost::table());
  const std::string bcr = RS + STX + "42" + ETX + US;
  EXPECT_EQ(plugin.pass_read("COM1", travelsky, bcr), bcr);
  EXPECT_EQ(plugin.pass_read("COM2", plain, bcr), bcr);
  char* out = nullptr;
  int out_size = 0;
  plugin.write("COM1", travelsky, "cmd", 3, &out, &out_size);  // application data passes untouched
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0);
  EXPECT_EQ(FakeHost::take(), (std::vector<Delivery>{{"virtual", "B1", STX + "42" + ETX}, {"virtual", "B2", bcr}}));
  plugin.unload(travelsky);
  plugin.unload(plain);
}

TEST(SplitterLibrary, BadInputIsLoggedOnce) {
  testutil::TempRoot root;
  testutil::LoadedPlugin plugin(kSkarnel);
  ASSERT_TRUE(plugin.ok());
  FakeHost::take();
  void* handle = nullptr;
  // msr_port and ocr_port are left out to provoke their two warnings, and the MSR record below
  // then goes to the port named "".
  plugin.init("log_file=skarnel.log;protocol=TravelSky;bcr_port=B", &handle, FakeHost::table());
  // Each block carries one fault. The last is 10 bytes long: SO, STX, the three of `cut`, SO, STX,
  // `m`, ETX and SI. It is still delivered as one record, losing only its outer SO and SI and
  // gaining a CR before the ETX.
  for (const std::string& block : {STX + "]X1" + "123" + ETX, STX + "]E" + ETX, SO + STX + "cut" + SO + STX + "m" + ETX + SI})
    plugin.pass_read("COM1", handle, block);
  plugin.unload(handle);
  EXPECT_EQ(by_port(FakeHost::take()), (std::map<std::string, std::vector<std::string>>{
                                           {"", {STX + "cut" + SO + STX + "m" + CR + ETX}}}));
  const std::string log = testutil::read_file(root / "skarnel.log");
  for (const char* line : {"] msr_port is not set: MSR records go to a port without a name, which the host rejects\n",
                           "] ocr_port is not set: OCR records go to a port without a name, which the host rejects\n",
                           "] Barcode with unknown symbology identifier \"]X\" is dropped\n",
                           "] Barcode frame of 4 bytes is too short for a symbology identifier and is dropped\n",
                           "] MSR record of 10 bytes holds a second start marker: an earlier record was cut short\n"}) {
    // The texts start at the closing bracket, so what precedes it in a log line is not compared.
    // If a line is missing, `at + 1` wraps to 0 and the second search finds nothing either, so
    // only the first check fails.
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("bcr_port is not set"), std::string::npos);
}

}  // namespace

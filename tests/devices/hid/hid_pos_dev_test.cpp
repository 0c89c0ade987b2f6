// The HID POS scanners: scan framing and the local control settings as pure
// logic, then NewlandHidDev and XenonHidDev against emulated scanners.
#include "dispatcher/devices/hid_pos_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "hid_device_fixture.h"
#include "platform/winerror.h"

namespace {

using namespace devices;
using namespace hidtest;

// Checks how scanner reports become the blocks a reader gets, and how host data and line changes
// become reports to the scanner. Framing, control settings and the Xenon configuration are tested
// first without a device. The Scanner fixture then drives both scanner classes through the
// simulator: `input` feeds single reports, `scan` feeds whole scans, and `outputs` collects what
// was sent. Control mode and the last trigger mode belong to an open Xenon device and start afresh
// on reopening, so the steps within those tests depend on their order.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- pure logic -----------------------------------------------------------

TEST(FrameScan, FramesAndEscapes) {
  struct Case {
    std::string data;
    bool framed;
    std::string block;
  };
  // With framing, the ends become a bare 0x02 and 0x03, and only the bytes between them are
  // escaped with 0x10. Without it, the last byte is treated like the others, so 0x06 becomes 0x10
  // 0x06. The fifth row shows the limits: 0x7F and the space (0x20) pass unchanged, while 0x80 and
  // 0x1F are escaped.
  const Case cases[] = {
      {"\x02" "AB\x03", true, "\x02" "AB\x03"},
      {"A\rB\x03", true, "\x02\x10\rB\x03"},          // first and last byte go whatever they are
      {"\x02\xC4\x03", true, "\x02\x10\xC4\x03"},      // high bytes are escaped
      {"TRGMOD3\x06", false, "TRGMOD3\x10\x06"},
      {"\x7F\x80\x1F ", false, "\x7F\x10\x80\x10\x1F "},
      {"A", true, "A\x03"},                            // too short to lose its ends
      {"", true, "\x03"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(text(FrameScan(Bytes(c.data.begin(), c.data.end()), c.framed)), c.block);
  }
}

TEST(ControlSettings, QueriesAndSetsDefinedKeysOnly) {
  const ControlSettings::Definitions defs = {
      {"ORVAN.CONTROL.ENABLE", {ControlSettings::BOOLEAN, "0"}},
      {"ORVAN.NAME", {ControlSettings::TEXT, "none"}},
      {"ORVAN.COUNT", {ControlSettings::INTEGER, "5"}},
  };
  ControlSettings s(defs);
  // Until ResetToDefaults has run, the settings hold no values, so the caller's "unset" comes back
  // and not the "none" of the definition.
  EXPECT_EQ(s.GetText("ORVAN.NAME", "unset"), "unset");
  s.ResetToDefaults();
  struct Case {
    std::string command;
    bool handled;
    std::string reply;
  };
  // The rows share one ControlSettings, so their order counts. "=yes" is no boolean and leaves the
  // 1 set by the row before it, and "=0\r" does the same. In "=0=junk" the value ends at the
  // second "=", so 0 is stored. A number is read up to its first other character: "42abc" gives
  // 42, "x" gives 0.
  const Case cases[] = {
      {"ORVAN.CONTROL.ENABLE", true, "ORVAN.CONTROL.ENABLE=0"},
      {"ORVAN.CONTROL.ENABLE=1", true, "ORVAN.CONTROL.ENABLE=1"},
      {"ORVAN.CONTROL.ENABLE=yes", true, "ORVAN.CONTROL.ENABLE=1"},
      {"ORVAN.CONTROL.ENABLE=0\r", true, "ORVAN.CONTROL.ENABLE=1"},  // the CR is part of the value
      {"ORVAN.CONTROL.ENABLE=0=junk", true, "ORVAN.CONTROL.ENABLE=0"},
      {"ORVAN.NAME=a b", true, "ORVAN.NAME=a b"},
      {"ORVAN.COUNT=42abc", true, "ORVAN.COUNT=42"},
      {"ORVAN.COUNT=x", true, "ORVAN.COUNT=0"},
      {"ORVAN.COUNT=-7", true, "ORVAN.COUNT=-7"},
      {"ORVANX", false, ""},
      {"ORVAN", false, ""},
      {"ORVA", false, ""},
      {"orvan.control.enable", false, ""},
      {"hello", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The old text must be gone even when the command is not handled: those rows expect an empty
    // reply.
    std::string reply = "stale";
    EXPECT_EQ(s.HandleCommand(c.command, reply), c.handled);
    EXPECT_EQ(reply, c.reply);
  }
  // The last valid boolean row stored 0, so a false result here comes from the setting and not
  // from the default of true.
  EXPECT_FALSE(s.GetBool("ORVAN.CONTROL.ENABLE", true));
  EXPECT_TRUE(s.GetBool("ORVAN.NAME", true)) << "not a boolean: the default";
  s.ResetToDefaults();
  EXPECT_EQ(s.GetText("ORVAN.COUNT", ""), "5");
}

TEST(XenonLogic, SymbologyFrames) {
  XenonHidDev x("", "x");
  struct Case {
    std::string data;
    bool notSymbology;
  };
  // The result is inverted: false means that the data is a symbology frame. Such a frame has at
  // least 5 bytes, begins with 0x02 and "]" and ends with 0x03. The fifth row is long enough but
  // lacks the 0x03.
  const Case cases[] = {
      {"\x02]E0\x03", false}, {"\x02]E01234\x03", false}, {"\x02]E\x03", true},  // 4 bytes: too short
      {"\x02" "AE01\x03", true}, {"\x02]E01", true},        {"TRGMOD3\x10\x06", true}, {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(x.IsNotSymbologyFrame(reinterpret_cast<const uint8_t*>(c.data.data()),
                                    static_cast<uint32_t>(c.data.size())),
              c.notSymbology);
  }
}

TEST(XenonLogic, ConfigureReadsTheSettingsTextAndSaysWhatItChose) {
  testutil::LogCapture log;
  XenonHidDev x("", "xenon");
  x.Configure("use-presentation-mode=1|repeated-mode-set=0|enable-cmd=TRGMOD3|disable-cmd=TRGMOD0");
  EXPECT_TRUE(x.UsePresentationMode());
  EXPECT_FALSE(x.RepeatedModeSet());
  EXPECT_TRUE(log.has_line("xenon: Use presentation mode = yes")) << log.text();
  EXPECT_TRUE(log.has_line("xenon: Repeated mode set = no"));
  EXPECT_TRUE(log.has_line("xenon: Enable command = TRGMOD3"));
  EXPECT_TRUE(log.has_line("xenon: Disable command = TRGMOD0"));

  // Entries without "=" are ignored, a later entry wins, unknown keys do nothing.
  x.Configure("repeated-mode-set=1|bogus|enable-cmd=A|enable-cmd=PAPSPC|colour=red|use-presentation-mode=0");
  EXPECT_FALSE(x.UsePresentationMode());
  EXPECT_TRUE(x.RepeatedModeSet());
  EXPECT_EQ(x.EnableCommand(), "PAPSPC");
  // The second text does not name disable-cmd, so the command from the first call stays in force.
  EXPECT_EQ(x.DisableCommand(), "TRGMOD0");
  // Presentation mode is off unless the text says otherwise.
  x.Configure("use-presentation-mode=1");
  x.Configure("");
  EXPECT_FALSE(x.UsePresentationMode());
  EXPECT_EQ(x.ConfigText(), "");
}

// ---- through the simulator ------------------------------------------------------

class Scanner : public HidDeviceTest {
 protected:
  // Plugs the device, gives its path to `dev` and opens it. A failed ASSERT leaves only this
  // helper; the calling test runs on with the failure recorded.
  template <class Dev>
  void open(Dev& dev, const std::string& kindAndOptions) {
    dev.SetAddress(plug(kindAndOptions));
    ASSERT_EQ(dev.OpenDevice(), DEV_OK);
  }
  // One scanner report: ID 2, `n` at 1, data at `offset`, more-flag at 63.
  static Bytes report(size_t offset, const Bytes& data, uint8_t more, int n = -1) {
    // With n left at -1 the count byte is the true data size; another n makes a report that
    // announces more than it holds. Newland data starts at offset 2, Xenon data at 5. Data must
    // end before byte 63, so at most 61 or 58 bytes fit.
    Bytes r(64, 0);
    r[0] = 2;
    r[1] = static_cast<uint8_t>(n < 0 ? data.size() : static_cast<size_t>(n));
    std::copy(data.begin(), data.end(), r.begin() + static_cast<long>(offset));
    r[63] = more;
    return r;
  }
  template <class Dev>
  std::string read(Dev& dev, DevResult expect = DEV_OK, uint32_t capacity = 1024) {
    // `length` goes in as the capacity and comes back as the size of the block. When an error is
    // expected the result is an empty string whatever happened, so the check that counts is the
    // one on Read's return value.
    std::vector<char> buffer(capacity);
    uint32_t length = capacity;
    EXPECT_EQ(dev.Read(buffer.data(), length, 5000), expect);
    return expect == DEV_OK ? std::string(buffer.data(), length) : std::string();
  }
  // The host-data reports the Xenon scanner received, as text.
  std::vector<std::string> hostReports() {
    // Byte 0 is the report ID, byte 1 the number of data bytes, and the data starts at byte 2.
    // Fetching the reports also uses them up, so a second call shows only what was sent in
    // between.
    std::vector<std::string> out;
    for (const Bytes& r : outputs()) {
      EXPECT_EQ(r.size(), 64u);
      EXPECT_EQ(r[0], 0xFD);
      out.emplace_back(r.begin() + 2, r.begin() + 2 + r[1]);
    }
    return out;
  }

  NewlandHidDev newland_{"", "newland"};
  XenonHidDev xenon_{"", "xenon"};
};

// A menu command as it goes out: 0x16, "M" and CR, then the command text, then "!". TRGMOD3 and
// TRGMOD0 are used when the settings name no commands of their own.
const std::string kEnable = "\x16M\rTRGMOD3!";
const std::string kDisable = "\x16M\rTRGMOD0!";

TEST_F(Scanner, NewlandJoinsTheReportsOfOneScan) {
  open(newland_, "newland");
  // 70 bytes do not fit into one report, so the scan goes out as 60 and 10. The letters need no
  // escape, which keeps the block at 70 bytes.
  Bytes all(70);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>('A' + i % 26);
  all.front() = 0x02;
  all.back() = 0x03;
  ok("input hidraw0 " + hex(report(2, Bytes(all.begin(), all.begin() + 60), 0x01)));
  ok("input hidraw0 " + hex(report(2, Bytes(all.begin() + 60, all.end()), 0xFE)));  // bit 0 clear: the last one
  EXPECT_EQ(read(newland_), text(FrameScan(all, true)));
  // Both reports were taken by the one read; none is left for a later scan.
  EXPECT_EQ(state("inputs"), "0");
}

TEST_F(Scanner, NewlandFramesEveryScan) {
  open(newland_, "newland");
  struct Case {
    std::string scan, block;
  };
  const Case cases[] = {
      {"\x02" "AB\x03", "\x02" "AB\x03"},
      {"A\rB\x03", "\x02\x10\rB\x03"},
      {"\x02\xC4\x03", "\x02\x10\xC4\x03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan);
    ok("scan hidraw0 " + hex(bytes(c.scan)));
    EXPECT_EQ(read(newland_), c.block);
  }
}

TEST_F(Scanner, NewlandTakesNoHostData) {
  open(newland_, "newland");
  uint32_t length = 5;
  // The write reports all 5 bytes as taken although nothing is sent. It still needs an open
  // device, as the same call after CloseDevice shows.
  EXPECT_EQ(newland_.Write("hello", length, -1), DEV_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(newland_.SetDTR(1), DEV_OK);
  EXPECT_TRUE(outputs().empty());
  newland_.CloseDevice();
  EXPECT_EQ(newland_.Write("hello", length, -1), DEV_NOT_OPEN);
}

TEST_F(Scanner, ReportsOf32BytesAreRefusedWith87) {
  // Opening succeeds with the odd size; the refusal comes at Read, because the report layout has
  // its more-flag at byte 63.
  open(newland_, "newland in=32");
  open(xenon_, "xenon in=32");
  EXPECT_EQ(read(newland_, DEV_ERROR), "");
  EXPECT_EQ(newland_.GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(read(xenon_, DEV_ERROR), "");
  EXPECT_EQ(xenon_.GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.has_line("1eab/1d06: Read() : General error: System reported chunk size 32, expected 64"))
      << log_.text();
}

TEST_F(Scanner, ABlockLargerThanTheBufferIsDroppedWith122) {
  open(newland_, "newland");
  // 20 characters plus 0x02 and 0x03 make 22 bytes with nothing to escape, against a buffer of 10.
  ok("scan hidraw0 " + hex(bytes("\x02" "0123456789ABCDEFGHIJ\x03")));
  EXPECT_EQ(read(newland_, DEV_ERROR, 10), "");
  EXPECT_EQ(newland_.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(log_.has_line("1eab/1d06: Read() : Supplied buffer too small. Passed 10, need to store 22 bytes"))
      << log_.text();
}

TEST_F(Scanner, AnOversizedDataLengthIsCutToTheReport) {
  open(newland_, "newland");
  open(xenon_, "xenon");
  // The data area ends before the more-flag: 61 bytes (Newland), 58 (Xenon).
  ok("input hidraw0 " + hex(report(2, Bytes(61, 'n'), 0, 250)));
  // Of the 61 bytes kept, framing replaces the first and the last with 0x02 and 0x03, which leaves
  // 59.
  EXPECT_EQ(read(newland_), "\x02" + std::string(59, 'n') + "\x03");
  EXPECT_TRUE(log_.has_line("1eab/1d06: Read() : Report announces 250 bytes but holds 61; cut to 61")) << log_.text();
  std::string reply;
  // A run of "x" is no symbology frame, so without control mode the read would deliver an empty
  // block.
  ASSERT_TRUE(xenon_.Control().HandleCommand("ORVAN.CONTROL.ENABLE=1", reply));
  ok("input hidraw1 " + hex(report(5, Bytes(58, 'x'), 0, 255)));
  EXPECT_EQ(read(xenon_), std::string(58, 'x'));
}

TEST_F(Scanner, XenonDeliversSymbologyScansAndOtherOutputOnlyInControlMode) {
  open(xenon_, "xenon");
  ok("scan hidraw0 " + hex(bytes("\x02]E01234\x03")));
  EXPECT_EQ(read(xenon_), "\x02]E01234\x03");
  ok("scan hidraw0 " + hex(bytes("TRGMOD3\x06")));
  // A dropped scan still ends the read, with DEV_OK and length 0.
  EXPECT_EQ(read(xenon_), "") << "dropped while control mode is off";

  std::string reply;
  ASSERT_TRUE(xenon_.Control().HandleCommand("ORVAN.CONTROL.ENABLE=1", reply));
  ok("scan hidraw0 " + hex(bytes("TRGMOD3\x06")));
  EXPECT_EQ(read(xenon_), "TRGMOD3\x10\x06");
  ok("scan hidraw0 " + hex(bytes("\x02]E0\xC4\x03")));
  EXPECT_EQ(read(xenon_), "\x02]E0\x10\xC4\x03");
}

TEST_F(Scanner, XenonJoinsReportsOnAnyNonZeroMoreFlag) {
  open(xenon_, "xenon");
  // 0x80 has bit 0 clear, which would end a Newland scan; here it still means that more follows.
  ok("input hidraw0 " + hex(report(5, bytes("\x02]E0ABC"), 0x80)));
  ok("input hidraw0 " + hex(report(5, bytes("DEF\x03"), 0)));
  EXPECT_EQ(read(xenon_), "\x02]E0ABCDEF\x03");
}

TEST_F(Scanner, XenonAnswersControlCommandsAndForwardsHostDataOnlyInControlMode) {
  open(xenon_, "xenon");
  // Returns the reply to this very write: plain data after a command gives an empty text, not the
  // earlier reply.
  auto write = [&](const std::string& data) {
    uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_EQ(xenon_.Write(data.data(), length, 5000), DEV_OK) << data;
    return xenon_.GetReplyText();
  };
  EXPECT_EQ(write("ORVAN.CONTROL.ENABLE"), "ORVAN.CONTROL.ENABLE=0");
  EXPECT_EQ(write("hello"), "");
  EXPECT_TRUE(outputs().empty()) << "host data is dropped while control mode is off";

  EXPECT_EQ(write("ORVAN.CONTROL.ENABLE=1"), "ORVAN.CONTROL.ENABLE=1");
  EXPECT_TRUE(outputs().empty()) << "commands never reach the scanner";
  EXPECT_EQ(write("hello"), "");
  EXPECT_EQ(hostReports(), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(write("ORVAN.CONTROL.ENABLE=yes"), "ORVAN.CONTROL.ENABLE=1");
  EXPECT_EQ(write("ORVANX"), "");
  EXPECT_EQ(hostReports(), (std::vector<std::string>{"ORVANX"})) << "no such key: ordinary data";
  // Everything the scanner has received so far. There is only one "hello", so the one written
  // before control mode was on was dropped, not kept for later.
  EXPECT_EQ(state("host"), hex(bytes("helloORVANX")));

  // Every open starts with control mode off again.
  ASSERT_EQ(xenon_.ReopenDevice(), DEV_OK);
  EXPECT_EQ(write("ORVAN.CONTROL.ENABLE"), "ORVAN.CONTROL.ENABLE=0");
}

TEST_F(Scanner, WriteRawSends130BytesInReportsOf62) {
  open(xenon_, "xenon");
  Bytes data(130);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint32_t length = 130;
  ASSERT_EQ(xenon_.WriteRaw(data.data(), length, 5000), DEV_OK);
  EXPECT_EQ(length, 130u);
  auto reports = outputs();
  ASSERT_EQ(reports.size(), 3u);
  // A 64-byte report loses one byte each to the ID and the count, which leaves 62 for data: 62 +
  // 62 + 6 = 130.
  const uint8_t counts[] = {62, 62, 6};
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reports[i].size(), 64u);
    EXPECT_EQ(reports[i][0], 0xFD);
    EXPECT_EQ(reports[i][1], counts[i]);
    EXPECT_TRUE(std::equal(data.begin() + at, data.begin() + at + counts[i], reports[i].begin() + 2));
    at += counts[i];
  }
  // The third report fills bytes 2 to 7 only. Byte 8 still holds data[68] from the second report,
  // as the buffer is not cleared in between; the count byte tells where the valid data ends.
  EXPECT_EQ(reports[2][2 + 6], data[62 + 6]) << "later reports keep what earlier ones left";
}

TEST_F(Scanner, PresentationModeFollowsDtrAndRts) {
  xenon_.Configure("use-presentation-mode=1|repeated-mode-set=0");
  open(xenon_, "xenon");
  // -1 stands for "no mode sent since opening". It equals neither 0 nor 1, so the first line call
  // counts as a change.
  EXPECT_EQ(xenon_.LastTriggerMode(), -1);
  // The first change after opening always sends.
  ASSERT_EQ(xenon_.SetDTR(1), DEV_OK);
  EXPECT_EQ(hostReports(), (std::vector<std::string>{kDisable}));
  ASSERT_EQ(xenon_.SetRTS(1), DEV_OK);
  EXPECT_EQ(hostReports(), (std::vector<std::string>{kEnable}));
  EXPECT_EQ(xenon_.LastTriggerMode(), 1);
  // A write restates the lines: nothing new is sent.
  ASSERT_EQ(xenon_.SetDTR(1), DEV_OK);
  ASSERT_EQ(xenon_.SetRTS(1), DEV_OK);
  EXPECT_TRUE(outputs().empty());
  ASSERT_EQ(xenon_.SetRTS(0), DEV_OK);
  EXPECT_EQ(hostReports(), (std::vector<std::string>{kDisable}));
  EXPECT_EQ(xenon_.LastTriggerMode(), 0);
  // Reopened: the mode is unknown again.
  ASSERT_EQ(xenon_.ReopenDevice(), DEV_OK);
  EXPECT_EQ(xenon_.LastTriggerMode(), -1);
}

TEST_F(Scanner, RepeatedModeSetSendsOnEveryLineCallWithOwnCommands) {
  xenon_.Configure("use-presentation-mode=1|repeated-mode-set=1|enable-cmd=PAPHHF|disable-cmd=PAPHHC");
  open(xenon_, "xenon");
  ASSERT_EQ(xenon_.SetDTR(1), DEV_OK);
  ASSERT_EQ(xenon_.SetRTS(1), DEV_OK);
  ASSERT_EQ(xenon_.SetRTS(1), DEV_OK);
  // Three line calls give three reports. The last repeats the one before it, which would not be
  // sent with repeated-mode-set=0.
  EXPECT_EQ(hostReports(),
            (std::vector<std::string>{"\x16M\rPAPHHC!", "\x16M\rPAPHHF!", "\x16M\rPAPHHF!"}));
}

TEST_F(Scanner, WithoutPresentationModeLineChangesSendNothing) {
  open(xenon_, "xenon");
  ASSERT_EQ(xenon_.SetDTR(1), DEV_OK);
  ASSERT_EQ(xenon_.SetRTS(1), DEV_OK);
  // The device is open; here DEV_NOT_OPEN reports that presentation mode is off.
  EXPECT_EQ(xenon_.SetTriggerMode(1), DEV_NOT_OPEN);
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Scanner, AFailedMenuCommandIsTriedAgainAtTheNextLineChange) {
  xenon_.Configure("use-presentation-mode=1");
  open(xenon_, "xenon");
  // The scanner takes nothing; the command waits and is cancelled.
  ok("stall hidraw0 1");
  auto change = std::async(std::launch::async, [&] { return xenon_.SetDTR(1); });
  ASSERT_TRUE(waitingInPoll());
  ASSERT_EQ(xenon_.CancelWrite(), DEV_OK);
  ASSERT_EQ(change.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(change.get(), DEV_OK) << "the line change itself does not fail";
  EXPECT_EQ(xenon_.LastTriggerMode(), -1);
  ok("stall hidraw0 0");
  EXPECT_TRUE(hostReports().empty());
  // The next line change asks for the same mode (DTR and RTS are not both
  // on): the command goes again, because it never arrived.
  ASSERT_EQ(xenon_.SetRTS(0), DEV_OK);
  EXPECT_EQ(hostReports(), (std::vector<std::string>{kDisable}));
  EXPECT_EQ(xenon_.LastTriggerMode(), 0);
  // Sent once it arrived: the same mode again sends nothing.
  ASSERT_EQ(xenon_.SetDTR(1), DEV_OK);
  EXPECT_TRUE(hostReports().empty());
}

// The port worker holds scanners through Device<T>; nothing on the line side
// reaches it from a scanner, and Configure works through the wrapper.
struct Owner {
  int calls = 0;
  void setDSR(int) { ++calls; }
  void setCTS(int) { ++calls; }
};

TEST_F(Scanner, ScannersWorkInsideTheirDeviceWrapper) {
  // Declared before the devices, which get a pointer to it, so it is destroyed after them.
  Owner owner;
  // Plugged first, so the Xenon is hidraw0, the default node of hostReports(), and the Newland is
  // hidraw1.
  Device<XenonHidDev, Owner> xenon(plug("xenon"), "xenon", &owner);
  Device<NewlandHidDev, Owner> newland(plug("newland"), "newland", &owner);
  xenon.Configure("use-presentation-mode=1");
  ASSERT_EQ(xenon.OpenDevice(), DEV_OK);
  ASSERT_EQ(newland.OpenDevice(), DEV_OK);
  // Once open, the device is traced by its IDs and no longer by the name "xenon" given above.
  EXPECT_EQ(xenon.traceName(), "c2e/b61");
  ASSERT_EQ(xenon.SetDTR(1), DEV_OK);
  EXPECT_EQ(hostReports(), (std::vector<std::string>{kDisable}));
  ok("scan hidraw1 " + hex(bytes("\x02" "9\x03")));
  EXPECT_EQ(read(newland), "\x02" "9\x03");
  EXPECT_EQ(owner.calls, 0);
}

TEST_F(Scanner, FakeReadFeedsAScanToTheWaitingReader) {
  open(newland_, "newland");
  Bytes r = report(2, bytes("\x02REPLAY\x03"), 0);
  // The async policy is needed: a deferred read would start only at get(), after FakeRead has been
  // called.
  auto reader = std::async(std::launch::async, [&] { return read(newland_); });
  ASSERT_EQ(newland_.FakeRead(r.data(), static_cast<uint32_t>(r.size())), DEV_OK);
  EXPECT_EQ(reader.get(), "\x02REPLAY\x03");
}

TEST_F(Scanner, UnplugDuringAScanReadEndsItWithoutHanging) {
  open(xenon_, "xenon");
  auto reader = std::async(std::launch::async, [&] {
    char buffer[1024];
    uint32_t length = sizeof buffer;
    return xenon_.Read(buffer, length, -1);
  });
  // Unplugging only once the reader waits in poll() makes sure that a read under way is
  // interrupted, not one that has yet to start. The read has no time limit (-1), so only the
  // unplug can end it.
  ASSERT_TRUE(waitingInPoll());
  ok("unplug hidraw0");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), DEV_ERROR);
  EXPECT_TRUE(log_.has_line("c2e/b61: ReadChunk() : Device not connected")) << log_.text();
}

}  // namespace

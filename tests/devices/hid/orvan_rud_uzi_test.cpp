// devices::OrvanRudUziDev against the emulated HID-serial adapter: report
// layout, modem lines both ways, chunked writes and the version exchange.
#include "dispatcher/devices/orvan_rud_uzi_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hid_device_fixture.h"
#include "kolvane_version.h"
#include "platform/winerror.h"

namespace {

using namespace devices;
using namespace hidtest;

// Stands in for the port worker told about modem-input changes.
struct Owner {
  // Calls are kept in order, with the value in decimal as the device passed it. The device passes
  // the line's bit and not 1, so CTS on is "CTS 16" and DSR on is "DSR 32".
  std::vector<std::string> calls;
  void setDSR(int v) { calls.push_back("DSR " + std::to_string(v)); }
  void setCTS(int v) { calls.push_back("CTS " + std::to_string(v)); }
};

using Adapter = Device<OrvanRudUziDev, Owner>;

class RudUzi : public HidDeviceTest {
 protected:
  // Plugs an adapter with the given simulator options and opens the device on the address that
  // plug returns. Tests that need a closed device simply leave this call out.
  void open(const std::string& options = "") {
    dev_.SetAddress(plug("adapter " + options));
    ASSERT_EQ(dev_.OpenDevice(), DEV_OK);
  }
  // Counts exact matches and not substrings. Tests use it to show that a line change was traced
  // once and not repeated.
  size_t count(const std::string& message) {
    size_t n = 0;
    for (const auto& m : log_.messages()) n += m == message;
    return n;
  }

  // owner_ must stay declared before dev_, which is given its address: it is then built first and
  // destroyed last.
  Owner owner_;
  Adapter dev_{"", "adapter", &owner_};
};

TEST_F(RudUzi, AWriteOf130BytesGoesInThreeReportsRestatingTheLines) {
  open();
  ASSERT_EQ(dev_.SetDTR(1), DEV_OK);
  // Fetching the reports empties the list, so the one sent by SetDTR is not counted among those of
  // the write.
  outputs();
  Bytes data(130);
  // The values run from 1 to 130 without repeating, so a byte taken from the wrong place cannot
  // match by chance.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  uint32_t length = 130;
  ASSERT_EQ(dev_.Write(data.data(), length, -1), DEV_OK);
  EXPECT_EQ(length, 130u);

  auto reports = outputs();
  ASSERT_EQ(reports.size(), 3u);
  // A 64-byte report has three header bytes and room for 61 data bytes: 61 + 61 = 122, which
  // leaves 8 for the third.
  const size_t counts[] = {61, 61, 8};
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reports[i].size(), 64u);
    EXPECT_EQ(reports[i][0], 0);
    EXPECT_EQ(reports[i][1], 0x20);  // DTR on, RTS off
    EXPECT_EQ(reports[i][2], counts[i]);
    EXPECT_TRUE(std::equal(data.begin() + at, data.begin() + at + counts[i], reports[i].begin() + 3));
    at += counts[i];
  }
  // Past its eight bytes the last report keeps what the one before left.
  EXPECT_EQ(reports[2][3 + 8], data[61 + 8]);
}

TEST_F(RudUzi, WritingNothingSendsNothing) {
  open();
  uint32_t length = 0;
  EXPECT_EQ(dev_.Write("", length, -1), DEV_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(outputs().empty());
}

TEST_F(RudUzi, ControlByte0x30DeliversTheDataWithCtsAndDsrOn) {
  open();
  ok("adapter-data hidraw0 text:AB cts=1 dsr=1");
  char buffer[1024];
  // length goes in as the size of the buffer and comes out as the number of bytes delivered, so it
  // has to be set again before each Read.
  uint32_t length = sizeof buffer;
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(std::string(buffer, 2), "AB");
  EXPECT_EQ(dev_.GetCTS(), 0x10);
  EXPECT_EQ(dev_.GetDSR(), 0x20);
  // The owner hears of CTS before DSR, and the order is part of the comparison.
  EXPECT_EQ(owner_.calls, (std::vector<std::string>{"CTS 16", "DSR 32"}));
  EXPECT_EQ(count("2f4a/1: CTS=16"), 1u) << log_.text();
  EXPECT_EQ(count("2f4a/1: DSR=32"), 1u);

  // Unchanged lines are not traced again; dropped ones are.
  ok("adapter-data hidraw0 text:C cts=1");
  length = sizeof buffer;
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  EXPECT_EQ(count("2f4a/1: CTS=16"), 1u);
  EXPECT_EQ(count("2f4a/1: DSR=0"), 1u);
  EXPECT_EQ(dev_.GetDSR(), 0);
}

TEST_F(RudUzi, ATooSmallBufferLosesTheReportWithError122) {
  open();
  ok("adapter-data hidraw0 text:01234567890123456789");
  char buffer[10];
  uint32_t length = sizeof buffer;
  // Twenty bytes do not fit into ten. The call fails instead of handing over the first half, and
  // the log line gives both sizes.
  EXPECT_EQ(dev_.Read(buffer, length, 5000), DEV_ERROR);
  EXPECT_EQ(dev_.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(log_.has_line("2f4a/1: Read() : Supplied buffer too small. Passed 10, need to store 20 bytes"))
      << log_.text();
}

TEST_F(RudUzi, TheVersionRequestIsAnsweredWithThisProgramsVersion) {
  open();
  // With RTS on, the reply must carry 0x10 in byte 1. This shows that answering a version request
  // does not drop the lines.
  ASSERT_EQ(dev_.SetRTS(1), DEV_OK);
  outputs();
  ok("adapter-version hidraw0");
  char buffer[1024];
  uint32_t length = sizeof buffer;
  // The request is answered inside Read. The caller sees a successful read of 0 bytes, so an empty
  // result is not an error and not a timeout.
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  EXPECT_EQ(length, 0u);

  auto reports = outputs();
  ASSERT_EQ(reports.size(), 1u);
  const Bytes& r = reports[0];
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0x10);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 0x01);
  EXPECT_EQ(r[4], 0x07);
  EXPECT_EQ(r[5], 0x23);
  EXPECT_EQ(r[6], 0);
  EXPECT_EQ(r[7], KOLVANE_VERSION_MAJOR);
  EXPECT_EQ(r[8], KOLVANE_VERSION_MINOR);
  const std::string text = std::to_string(KOLVANE_VERSION_MAJOR) + "." + std::to_string(KOLVANE_VERSION_MINOR) + "." +
                           std::to_string(KOLVANE_VERSION_PATCH) + "." + std::to_string(KOLVANE_VERSION_BUILD);
  // Building the string from a plain pointer stops at the first zero, so this also checks that the
  // text is terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[9])), text);
  EXPECT_EQ(r[31], 0x0C);
  EXPECT_EQ(r[32], 0x1B);
  for (size_t i = 33; i < 64; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(state("version"), text);
}

TEST_F(RudUzi, OtherCommandBytesGetNoReply) {
  open();
  ok("adapter-version hidraw0 0x24");
  char buffer[1024];
  uint32_t length = sizeof buffer;
  // The report is still consumed as an empty read; only the answer is left out.
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(outputs().empty());
}

TEST(RudUziReport, TheVersionReplyLayout) {
  Bytes request(64, 0);
  request[3] = 0x01;
  request[4] = 0x07;
  request[5] = 0x23;
  request[31] = 0x0C;
  request[32] = 0x1B;
  ASSERT_TRUE(rud_uzi::IsVersionRequest(request.data(), 64));
  // The last marker byte is at index 32, so a request needs at least 33 bytes to be recognised.
  EXPECT_FALSE(rud_uzi::IsVersionRequest(request.data(), 32)) << "needs more than 32 bytes";
  Bytes reply = rud_uzi::VersionReply(request.data(), 64, 0x30, {2, 4, 0, 1});
  ASSERT_EQ(reply.size(), 64u);
  EXPECT_EQ(reply[1], 0x30);
  EXPECT_EQ(reply[7], 2);
  EXPECT_EQ(reply[8], 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(&reply[9]), "2.4.0.1");
  // The longest text still ends inside its 22 bytes.
  reply = rud_uzi::VersionReply(request.data(), 64, 0, {65535, 65535, 65535, 65535});
  // The text field runs from byte 9 to byte 30. Four times 65535 with three dots is 23 characters,
  // so the text is cut to 21 and a zero, and the marker at byte 31 survives.
  EXPECT_EQ(reply[30], 0);
  EXPECT_EQ(reply[31], 0x0C);
  EXPECT_TRUE(rud_uzi::VersionReply(request.data(), 32, 0, {1, 0, 0, 0}).empty());
}

TEST_F(RudUzi, EveryLineChangeSendsAModemReportButTracesOnlyChanges) {
  open();
  ASSERT_EQ(dev_.SetDTR(1), DEV_OK);
  // Setting a line to the value it already has still sends a report, but it adds no second "DTR=1"
  // to the log.
  ASSERT_EQ(dev_.SetDTR(1), DEV_OK);
  ASSERT_EQ(dev_.SetRTS(1), DEV_OK);
  auto reports = outputs();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(r[2], 0);
  }
  EXPECT_EQ(reports[0][1], 0x20);
  EXPECT_EQ(reports[1][1], 0x20);
  EXPECT_EQ(reports[2][1], 0x30);
  EXPECT_EQ(count("2f4a/1: DTR=1"), 1u) << log_.text();
  EXPECT_EQ(count("2f4a/1: RTS=1"), 1u);
  EXPECT_EQ(state("dtr"), "1");
  EXPECT_EQ(state("rts"), "1");
}

TEST_F(RudUzi, ALoopBackPlugReturnsTheDataAndTheLines) {
  open("echo=1");
  ASSERT_EQ(dev_.SetDTR(1), DEV_OK);
  uint32_t length = 5;
  ASSERT_EQ(dev_.Write("hello", length, 5000), DEV_OK);
  char buffer[1024];
  std::string got;
  // A Read may succeed with fewer bytes than wanted, or none, so the loop collects until all five
  // are there.
  while (got.size() < 5) {
    length = sizeof buffer;
    ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
    got.append(buffer, length);
  }
  EXPECT_EQ(got, "hello");
  // The plug returns DTR as DSR and RTS as CTS. RTS was never set, so CTS stays 0.
  EXPECT_EQ(dev_.GetDSR(), 0x20);
  EXPECT_EQ(dev_.GetCTS(), 0);
}

// A payloadLength larger than the report: never read past it.
TEST_F(RudUzi, AnOversizedPayloadLengthIsCutToTheReport) {
  open("in=16");
  Bytes report(16, 0);
  report[2] = 200;
  for (size_t i = 3; i < 16; ++i) report[i] = static_cast<uint8_t>('a' + i);
  ok("input hidraw0 " + hex(report));
  char buffer[1024];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  // The report has 16 bytes and three of them are header, so 13 is all it can hold, whatever its
  // length byte says.
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(std::memcmp(buffer, report.data() + 3, 13), 0);
  EXPECT_TRUE(log_.has_line("2f4a/1: Read() : Report announces 200 bytes but holds 13; cut to 13")) << log_.text();
}

TEST_F(RudUzi, TinyReportsCarryOnlyTheLines) {
  // Two bytes are the ID and the lines, with no length byte at all. Input still updates CTS and
  // DSR, while output needs three bytes even for a report without data.
  open("in=2 out=2");
  ok("input hidraw0 0030");
  char buffer[16];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(dev_.Read(buffer, length, 5000), DEV_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(dev_.GetCTS(), 0x10);
  EXPECT_EQ(dev_.GetDSR(), 0x20);
  // No room for the header: refused with a reason, nothing sent.
  length = 3;
  EXPECT_EQ(dev_.Write("abc", length, 1000), DEV_ERROR);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(dev_.GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(dev_.SetDTR(1), DEV_ERROR);
  EXPECT_TRUE(log_.has_line("2f4a/1: ApplyDTR() : General error: System reported chunk size 2, need at least 3"))
      << log_.text();
  EXPECT_TRUE(outputs().empty());
}

TEST_F(RudUzi, LargeReportsCarryAtMost255BytesEach) {
  open("out=300");
  Bytes data(300, 'x');
  uint32_t length = 300;
  ASSERT_EQ(dev_.Write(data.data(), length, 5000), DEV_OK);
  EXPECT_EQ(length, 300u);
  auto reports = outputs();
  ASSERT_EQ(reports.size(), 2u);
  // The length is a single byte, so 255 is the limit even though 300 - 3 = 297 bytes would fit.
  // The remaining 45 go into the second report.
  EXPECT_EQ(reports[0][2], 255);
  EXPECT_EQ(reports[1][2], 45);
}

TEST_F(RudUzi, AFailedDataReportEndsTheWriteWithTheCountSent) {
  open();
  ok("stall hidraw0 1");
  Bytes data(100, 'y');
  uint32_t length = 100;
  EXPECT_EQ(dev_.Write(data.data(), length, 200), DEV_TIMEOUT);
  // The stall hits the first report, so no data went out and the count is 0, not the 100 that was
  // passed in.
  EXPECT_EQ(length, 0u);
}

TEST_F(RudUzi, ClosedAdapterReturnsNotOpen) {
  char buffer[8];
  uint32_t length = sizeof buffer;
  // Read, Write and SetDTR each check for an open device first and give this result, distinct from
  // DEV_ERROR and DEV_TIMEOUT.
  EXPECT_EQ(dev_.Read(buffer, length, 0), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.Write(buffer, length, 0), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.SetDTR(1), DEV_NOT_OPEN);
}

}  // namespace

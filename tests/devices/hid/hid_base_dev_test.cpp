// devices::HidBaseDev against the HID simulator: open, close, copy, and the
// report primitives with their time limit, cancel events, fake reads and
// unplugs, all through real open/read/write/poll calls.
#include "dispatcher/devices/hid_base_dev.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "hid_device_fixture.h"
#include "platform/winerror.h"

namespace {

using namespace devices;
using namespace hidtest;
using Clock = std::chrono::steady_clock;

// The base with its transfers left to the primitives.
class RawHid : public HidBaseDev {
 public:
  using HidBaseDev::HidBaseDev;
  // ReadChunk also accepts a literal length, so it cannot write a count back; length stays as the
  // caller passed it.
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override {
    return ReadChunk(static_cast<uint8_t*>(buffer), length, timeoutMs);
  }
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override {
    return WriteChunk(static_cast<const uint8_t*>(buffer), length, timeoutMs);
  }
};

// Each test gets its own closed device. As a member of the derived fixture it is destroyed before
// the inherited part, so the device goes away first.
class HidBase : public HidDeviceTest {
 protected:
  // An open adapter (64-byte unnumbered reports) at hidraw0.
  void openAdapter(const std::string& options = "") {
    // The address must be set before opening. A failed ASSERT here leaves only this helper, and
    // the test body would carry on with a closed device.
    dev_.SetAddress(plug("adapter " + options));
    ASSERT_EQ(dev_.OpenDevice(), DEV_OK);
  }

  RawHid dev_{"", "hid"};
};

TEST_F(HidBase, AClosedDeviceRefusesEveryOperationAndLeavesTheBufferAlone) {
  uint8_t buffer[64];
  // The fill pattern makes a write visible: a refused read must leave both the first and the last
  // byte at 0xAA.
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(dev_.ReadChunk(buffer, sizeof buffer, 0), DEV_NOT_OPEN);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[63], 0xAA);
  EXPECT_EQ(dev_.WriteChunk(buffer, sizeof buffer, 0), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.Purge(), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.CancelRead(), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.CancelWrite(), DEV_NOT_OPEN);
  EXPECT_EQ(dev_.FakeRead(buffer, 4), DEV_NOT_OPEN);
}

TEST_F(HidBase, OpenRefreshesIdentityAndTraceName) {
  openAdapter("in=32 out=16 vid=0x0001 pid=0x00a0 serial=S9");
  EXPECT_TRUE(dev_.IsOpen());
  EXPECT_TRUE(dev_.HasHandle());
  // The IDs are printed in hex without leading zeros, so 0x0001 and 0x00a0 become "1/a0". The
  // OPENED line already carries this name, so it replaces "hid" before that trace is written.
  EXPECT_EQ(dev_.traceName(), "1/a0");
  EXPECT_EQ(dev_.Info().devicePath, dev("hidraw0"));
  EXPECT_EQ(dev_.Info().serialNumber, "S9");
  EXPECT_EQ(dev_.Info().caps.InputReportByteLength, 32);
  EXPECT_EQ(dev_.Info().caps.OutputReportByteLength, 16);
  EXPECT_TRUE(log_.has_line("1/a0: ---------------------OpenDevice() OPENED")) << log_.text();
  EXPECT_EQ(dev_.Purge(), DEV_OK);

  EXPECT_EQ(dev_.CloseDevice(), DEV_OK);
  EXPECT_TRUE(dev_.IsClosed());
  EXPECT_FALSE(dev_.HasHandle());
  // Asks the simulator as well, since HasHandle() alone only tells what the object believes.
  EXPECT_EQ(state("open"), "0");
}

TEST_F(HidBase, ConstructedFromARecordTakesPathAndIdText) {
  HidDeviceInfo info;
  info.devicePath = "/x/hidraw7";
  info.vendorId = 0x0001;
  info.productId = 0x00A0;
  info.caps.InputReportByteLength = 64;
  // Nothing is plugged in here: the address, name and report length come from the record without
  // opening a device.
  RawHid d(info);
  EXPECT_EQ(d.GetAddress(), "/x/hidraw7");
  EXPECT_EQ(d.traceName(), "1/a0");
  EXPECT_EQ(d.Info().caps.InputReportByteLength, 64);
}

TEST_F(HidBase, OpeningAMissingOrBusyDeviceFails) {
  dev_.SetAddress(dev("hidraw9"));
  EXPECT_EQ(dev_.OpenDevice(), DEV_ERROR);
  EXPECT_TRUE(dev_.IsClosed());
  // The name is still "hid" because the attributes that would supply the ID text were never read.
  EXPECT_TRUE(log_.has_line("hid: Unable to get attributes")) << log_.text();

  RawHid busy(plug("adapter busy=1"), "hid");
  EXPECT_EQ(busy.OpenDevice(), DEV_ERROR);
  // A failed open must not leave a handle behind.
  EXPECT_FALSE(busy.HasHandle());
}

TEST_F(HidBase, AnOpenDeviceRefusesToBeCopied) {
  openAdapter();
  // Written out as try and catch because the message is checked too, not just the exception type.
  try {
    RawHid copy(dev_);
    FAIL() << "copied an open handle";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to copy active handle");
  }
  RawHid target("other", "t");
  EXPECT_THROW(target = dev_, std::runtime_error);
  // The refused assignment must throw before it changes the target.
  EXPECT_EQ(target.GetAddress(), "other");

  dev_.CloseDevice();
  dev_.SetLastError(122);
  RawHid copy(dev_);
  EXPECT_EQ(copy.GetAddress(), dev("hidraw0"));
  // The name learned while the device was open survives both the close and the copy.
  EXPECT_EQ(copy.traceName(), "2f4a/1");
  EXPECT_EQ(copy.Info().vendorId, 0x2F4A);
  EXPECT_EQ(copy.GetLastError(), 122u);
  EXPECT_FALSE(copy.HasHandle());
  target = dev_;
  EXPECT_EQ(target.GetAddress(), dev("hidraw0"));
  // A copy opens on its own.
  EXPECT_EQ(copy.OpenDevice(), DEV_OK);
}

TEST_F(HidBase, AReadOnASilentDeviceTimesOutAndTheNextOneWorks) {
  openAdapter();
  uint8_t report[64];
  auto start = Clock::now();
  EXPECT_EQ(dev_.ReadChunk(report, 64, 500), DEV_TIMEOUT);
  auto took = Clock::now() - start;
  // The lower bound shows the full limit was waited out; the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(log_.has_line("2f4a/1: ReadChunk() : Read timeout")) << log_.text();

  ok("adapter-data hidraw0 text:hi cts=1");
  // The same handle is used again, so a timeout must not leave it unable to read.
  ASSERT_EQ(dev_.ReadChunk(report, 64, 5000), DEV_OK);
  // The ID byte the unnumbered device does not send is there.
  EXPECT_EQ(report[0], 0);
  EXPECT_EQ(report[1], 0x10);
  EXPECT_EQ(report[2], 2);
  EXPECT_EQ(std::memcmp(report + 3, "hi", 2), 0);
}

TEST_F(HidBase, ACancelMadeWhileNoReadWaitsIsForgotten) {
  openAdapter();
  // The call reports success though there is nothing to cancel. The read below then runs its full
  // 200 ms, so a cancel cannot be made in advance.
  ASSERT_EQ(dev_.CancelRead(), DEV_OK);
  uint8_t report[64];
  EXPECT_EQ(dev_.ReadChunk(report, 64, 200), DEV_TIMEOUT);
}

TEST_F(HidBase, ACancelEndsAWaitingRead) {
  openAdapter();
  auto read = std::async(std::launch::async, [&] {
    uint8_t report[64];
    return dev_.ReadChunk(report, 64, -1);
  });
  // The read must already be waiting. An earlier cancel would be forgotten, and with a limit of -1
  // the read would never end.
  ASSERT_TRUE(waitingInPoll());
  ASSERT_EQ(dev_.CancelRead(), DEV_OK);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), DEV_CANCELLED);
  EXPECT_TRUE(log_.has_line("2f4a/1: ReadChunk() : Read cancelled")) << log_.text();
}

TEST_F(HidBase, ClosingEndsWaitingCallsInsteadOfLeavingThemHanging) {
  openAdapter();
  auto read = std::async(std::launch::async, [&] {
    uint8_t report[64];
    return dev_.ReadChunk(report, 64, -1);
  });
  ASSERT_TRUE(waitingInPoll());
  dev_.CloseDevice();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A read interrupted by a close reports a cancel, whereas the FakeRead interrupted below reports
  // DEV_NOT_OPEN.
  EXPECT_EQ(read.get(), DEV_CANCELLED);

  ASSERT_EQ(dev_.OpenDevice(), DEV_OK);
  const uint8_t fake[4] = {1, 2, 3, 4};
  // FakeRead blocks until a read takes its bytes, so it needs a thread of its own. Still being
  // unfinished after 50 ms shows that it waits.
  auto feed = std::async(std::launch::async, [&] { return dev_.FakeRead(fake, 4); });
  EXPECT_EQ(feed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "no read takes them";
  dev_.CloseDevice();
  ASSERT_EQ(feed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(feed.get(), DEV_NOT_OPEN);
}

TEST_F(HidBase, FakeBytesAreTakenAsIfRead) {
  openAdapter();
  uint8_t fake[64];
  // The first byte is 1, so the comparison below also shows that fake bytes get no zero ID byte
  // put in front, unlike bytes from this unnumbered device.
  for (int i = 0; i < 64; ++i) fake[i] = static_cast<uint8_t>(i + 1);
  // Handed in before any read waits: the next read takes them.
  auto feed = std::async(std::launch::async, [&] { return dev_.FakeRead(fake, 64); });
  uint8_t report[64];
  ASSERT_EQ(dev_.ReadChunk(report, 64, 5000), DEV_OK);
  EXPECT_EQ(std::memcmp(report, fake, 64), 0);
  ASSERT_EQ(feed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(feed.get(), DEV_OK);
  EXPECT_TRUE(log_.has_line("2f4a/1: ReadChunk() : Fake read 64 bytes")) << log_.text();
}

TEST_F(HidBase, FakeBytesBeyondTheRoomOfTheReadAreDropped) {
  openAdapter();
  uint8_t fake[100];
  std::memset(fake, 0x5A, sizeof fake);
  auto feed = std::async(std::launch::async, [&] { return dev_.FakeRead(fake, sizeof fake); });
  // One byte larger than the length passed to the read. Of the 100 fake bytes 64 fit and 36 are
  // dropped, and the marker in report[64] must survive.
  uint8_t report[65];
  report[64] = 0xEE;  // just past the chunk
  ASSERT_EQ(dev_.ReadChunk(report, 64, 5000), DEV_OK);
  EXPECT_EQ(report[63], 0x5A);
  EXPECT_EQ(report[64], 0xEE);
  // The feeder is told DEV_OK even though part of its data was dropped; only the log mentions the
  // loss.
  EXPECT_EQ(feed.get(), DEV_OK);
  EXPECT_TRUE(log_.contains("Fake read of 100 bytes, room for 64: the rest is dropped")) << log_.text();
}

TEST_F(HidBase, AWriteToABusyDeviceTimesOutOrIsCancelled) {
  openAdapter();
  // While stalled, the device takes no output, so a write has to wait until its limit, a cancel or
  // the end of the stall.
  ok("stall hidraw0 1");
  uint8_t report[64] = {};
  EXPECT_EQ(dev_.WriteChunk(report, 64, 300), DEV_TIMEOUT);
  EXPECT_TRUE(log_.has_line("2f4a/1: WriteChunk() : Write timeout")) << log_.text();

  // A fresh handle, so that the poll seen below is this write's.
  ASSERT_EQ(dev_.ReopenDevice(), DEV_OK);
  auto write = std::async(std::launch::async, [&] { return dev_.WriteChunk(report, 64, -1); });
  ASSERT_TRUE(waitingInPoll());
  ASSERT_EQ(dev_.CancelWrite(), DEV_OK);
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(write.get(), DEV_CANCELLED);
  EXPECT_TRUE(log_.has_line("2f4a/1: WriteChunk() : Write cancelled")) << log_.text();
  // Neither the timed-out write nor the cancelled one may reach the device later.
  EXPECT_TRUE(outputs().empty());

  // Room again: a waiting write goes through.
  write = std::async(std::launch::async, [&] { return dev_.WriteChunk(report, 64, 10000); });
  ok("stall hidraw0 0");
  EXPECT_EQ(write.get(), DEV_OK);
  // Three writes were started in this test, and only the last was delivered.
  EXPECT_EQ(outputs().size(), 1u);
}

TEST_F(HidBase, UnplugDuringAReadFailsItOnceThenReadsWaitForCancel) {
  openAdapter();
  auto read = std::async(std::launch::async, [&] {
    uint8_t report[64];
    return dev_.ReadChunk(report, 64, -1);
  });
  ASSERT_TRUE(waitingInPoll());
  ok("unplug hidraw0");
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), DEV_ERROR);
  // The loss is reported through the result and the log; the last error stays 0.
  EXPECT_EQ(dev_.GetLastError(), 0u);
  EXPECT_TRUE(log_.has_line("2f4a/1: ReadChunk() : Device not connected")) << log_.text();

  // The reader's retry does not spin: it waits for its time or a cancel.
  uint8_t report[64];
  // Once the loss has been reported, a read gives DEV_TIMEOUT at its limit rather than DEV_ERROR
  // at once.
  EXPECT_EQ(dev_.ReadChunk(report, 64, 200), DEV_TIMEOUT);
  read = std::async(std::launch::async, [&] {
    uint8_t r[64];
    return dev_.ReadChunk(r, 64, -1);
  });
  // Shows that the read is blocked, and also gives it time to start waiting before the cancel,
  // which would otherwise be forgotten.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  dev_.CancelRead();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), DEV_CANCELLED);
  size_t lines = 0;
  // Each comparison adds 0 or 1, so this counts the messages across all three reads.
  for (const auto& m : log_.messages()) lines += m.find("Device not connected") != std::string::npos;
  EXPECT_EQ(lines, 1u) << "said once";

  dev_.CloseDevice();
  EXPECT_EQ(dev_.OpenDevice(), DEV_ERROR);
  // The failed reopen still logs "2f4a/1", the name from the earlier successful open.
  EXPECT_TRUE(log_.has_line("2f4a/1: Unable to get attributes")) << log_.text();
}

TEST_F(HidBase, UnplugDuringAWriteFailsItAndLaterWritesSayWhy) {
  openAdapter();
  ok("stall hidraw0 1");
  uint8_t report[64] = {};
  auto write = std::async(std::launch::async, [&] { return dev_.WriteChunk(report, 64, -1); });
  ASSERT_TRUE(waitingInPoll());
  ok("unplug hidraw0");
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(write.get(), DEV_ERROR);
  EXPECT_TRUE(log_.has_line("2f4a/1: WriteChunk() : Device not connected")) << log_.text();

  // Unlike a read, a write after the unplug does not wait, even with a limit of -1. It fails and
  // sets the last error, logged in decimal as 1167.
  EXPECT_EQ(dev_.WriteChunk(report, 64, -1), DEV_ERROR);
  EXPECT_EQ(dev_.GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(log_.has_line("2f4a/1: WriteChunk() : WriteChunk error: 1167")) << log_.text();
}

TEST_F(HidBase, NumberedReportsKeepTheirIdByte) {
  dev_.SetAddress(plug("newland"));
  ASSERT_EQ(dev_.OpenDevice(), DEV_OK);
  // The argument is hex text: 41 42 43 are the bytes of "ABC".
  ok("scan hidraw0 414243");
  uint8_t report[64];
  ASSERT_EQ(dev_.ReadChunk(report, 64, 5000), DEV_OK);
  // This device sends an ID itself, so no zero byte is added and the text begins at offset 2.
  EXPECT_EQ(report[0], 2);  // the scanner's input report ID
  EXPECT_EQ(report[1], 3);
  EXPECT_EQ(std::memcmp(report + 2, "ABC", 3), 0);
}

}  // namespace

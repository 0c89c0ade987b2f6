// Fixture: a PTY pair (pty_pair.h) for the tty, and FakeSerialIo
// (fake_serial_io.h) at the modem-line ioctl seam, since a PTY has no modem
// lines. The SerDev is wrapped in Device<> with a recording owner in place of
// the port worker.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher/devices/ser_dev.h"
#include "fake_serial_io.h"
#include "pty_pair.h"
#include "support/log_capture.h"

namespace {

using namespace devices;
using namespace std::chrono_literals;
using platform::kModemCts;
using platform::kModemDsr;
using platform::kModemDtr;
using platform::kModemRts;
using testutil::FakeSerialIo;
using testutil::PtyPair;

// Stands in for the port worker: records what it is told, in order.
struct Recorder {
  std::mutex m;
  std::vector<std::string> events;
  void setDSR(int v) { add("DSR " + std::to_string(v)); }
  void setCTS(int v) { add("CTS " + std::to_string(v)); }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(events, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
};

using Port = Device<SerDev, Recorder>;

class SerDevModem : public ::testing::Test {
 protected:
  testutil::LogCapture log;
  testutil::TempRoot root;
  FakeSerialIo io;
  Recorder owner;
  PtyPair pty{root, "COM1"};
  Port port{"COM1", "COM1", &owner};

  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    port.SetSerialIo(&io);
  }
};

TEST_F(SerDevModem, InputsAtOpenAndOnChange) {
  io.set_inputs(pty.slave(), kModemDsr);
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_TRUE(port.HasModemLines());
  EXPECT_EQ(port.GetDSR(), 1);
  EXPECT_EQ(port.GetCTS(), 0);
  // The status word changed from nothing: both inputs are reported, CTS first.
  EXPECT_EQ(owner.take(), (std::vector<std::string>{"CTS 0", "DSR 1"}));

  // Both change at once: CTS is reported before DSR.
  ASSERT_TRUE(testutil::wait_until([&] { return io.waits_started(pty.slave()) > 0; }));
  io.set_inputs(pty.slave(), kModemCts);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.count() == 2; }));
  EXPECT_EQ(owner.take(), (std::vector<std::string>{"CTS 1", "DSR 0"}));
  EXPECT_EQ(port.GetLastModemStatus(), SerDev::kStatusCts);
  EXPECT_TRUE(log.has_line("COM1: CTS=1"));
  EXPECT_TRUE(log.has_line("COM1: DSR=0"));

  // Closing stops the waiting thread at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(log.has_line("COM1: EventThread stopped"));
}

// Each change comes right after a status read, before the next wait starts
// (also the first, after the read at open): the change counters show it and
// the status is read again; without counters the wait would miss it.
TEST_F(SerDevModem, AChangeBetweenAReadAndTheNextWaitIsSeen) {
  io.change_after_reads(pty.slave(), {kModemCts, kModemCts | kModemDsr, kModemDsr, 0});
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_TRUE(testutil::wait_until([&] {
    std::lock_guard<std::mutex> g(owner.m);
    return owner.events.size() >= 2 && owner.events.back() == "DSR 0" && port.GetCTS() == 0 && port.GetDSR() == 0 &&
           std::find(owner.events.begin(), owner.events.end(), "DSR 1") != owner.events.end();
  }, 5s)) << ::testing::PrintToString(owner.take());
  port.CloseDevice();
}

TEST_F(SerDevModem, DtrAndRtsReachTheLine) {
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_EQ(port.SetDTR(1), DEV_OK);
  EXPECT_EQ(io.outputs(pty.slave()), kModemDtr);
  EXPECT_EQ(port.SetRTS(1), DEV_OK);
  EXPECT_EQ(io.outputs(pty.slave()), kModemDtr | kModemRts);
  EXPECT_EQ(port.SetDTR(0), DEV_OK);
  EXPECT_EQ(io.outputs(pty.slave()), kModemRts);
  EXPECT_TRUE(log.has_line("COM1: DTR=1"));
  EXPECT_TRUE(log.has_line("COM1: RTS=1"));
  EXPECT_TRUE(log.has_line("COM1: DTR=0"));
  port.CloseDevice();
  EXPECT_EQ(port.SetDTR(1), DEV_NOT_OPEN);
  EXPECT_EQ(port.GetDTR(), 0);
}

TEST_F(SerDevModem, WithoutChangeWaitsTheStatusIsPolled) {
  io.canWait = false;
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  io.set_inputs(pty.slave(), kModemCts | kModemDsr);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.count() == 2; }, 2s));
  EXPECT_EQ(owner.take(), (std::vector<std::string>{"CTS 1", "DSR 1"}));
  int notes = 0;
  for (const auto& m : log.messages())
    if (m.find("cannot report modem changes") != std::string::npos) ++notes;
  EXPECT_EQ(notes, 1);
}

TEST_F(SerDevModem, AFailingWaitFallsBackToPollingTheStatus) {
  io.waitError = EIO;  // the wait fails, the status can still be read
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  ASSERT_TRUE(testutil::wait_until([&] { return log.has_line("COM1: Event: WaitCommEvent failed, error 5"); }));
  io.set_inputs(pty.slave(), kModemDsr);
  ASSERT_TRUE(testutil::wait_until([&] { return port.GetDSR() == 1; }, 2s));
  EXPECT_FALSE(port.IsGone());
  ASSERT_TRUE(pty.send("still"));
  char buf[8];
  uint32_t len = sizeof buf;
  port.SetSettings(";none");
  EXPECT_EQ(port.Read(buf, len, 2000), DEV_OK) << "the port itself goes on";
}

TEST_F(SerDevModem, NoModemLinesAtAll) {
  io.hasModem = false;
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_FALSE(port.HasModemLines());
  EXPECT_EQ(port.SetDTR(1), DEV_OK);
  EXPECT_EQ(port.SetRTS(1), DEV_OK);
  EXPECT_EQ(port.GetDTR(), 1);
  EXPECT_EQ(port.GetDSR(), 0);
  EXPECT_EQ(owner.count(), 0u);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
  EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
}

TEST_F(SerDevModem, VanishedPortDropsItsInputsAndSaysSoOnce) {
  io.set_inputs(pty.slave(), kModemCts | kModemDsr);
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  owner.take();
  io.unplug(pty.slave());
  ASSERT_TRUE(testutil::wait_until([&] { return owner.count() == 2; }));
  EXPECT_EQ(owner.take(), (std::vector<std::string>{"CTS 0", "DSR 0"}));
  EXPECT_TRUE(log.has_line("COM1: Event: WaitCommEvent failed, error 5"));
  EXPECT_EQ(port.SetDTR(1), DEV_ERROR);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
}

TEST(SerialWake, InterruptsABlockingCallOnTheWaitingThread) {
  // The real seam wakes a thread blocked in the kernel with its signal; a
  // read of an empty pipe blocks the same way TIOCMIWAIT does.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> err{0};
  std::atomic<bool> ready{false};
  std::thread waiter([&] {
    platform::prepare_wait_thread();
    ready = true;
    char c;
    while (err == 0) {
      if (::read(fds[0], &c, 1) < 0) err = errno;
    }
  });
  ASSERT_TRUE(testutil::wait_until([&] { return ready.load(); }));
  // Repeated, as a wake just before the wait starts may be lost.
  EXPECT_TRUE(testutil::wait_until([&] {
    platform::system_serial_io().wake(waiter.native_handle());
    return err != 0;
  }));
  waiter.join();
  EXPECT_EQ(err, EINTR);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

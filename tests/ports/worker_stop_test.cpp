// A port worker that stops while its application keeps writing: the data
// still queued for the device is not written any more (the stop does not wait
// behind it), it shows as dropped on its port and is said once. Towards the
// application, the device read pauses at a bound, and every byte the worker
// does not deliver shows as dropped: one left queued at the stop, and a
// plug-in's injection beyond its bound (which never waits).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "dispatcher/core/ser_device.h"
#include "dispatcher/devices/base_dev.h"
#include "dispatcher/translators/translator.h"
#include "platform/event.h"
#include "support/log_capture.h"

namespace {

using devices::DevResult;

// A device that takes each write in `writeMs` (-1: never, it is stalled) and
// notes what happens once its worker no longer runs.
class SlowDevice : public devices::BaseDev {
 public:
  SlowDevice(const ser_device& worker, int writeMs) : BaseDev("slow", "SlowDev"), worker_(worker), writeMs_(writeMs) {}

  DevResult Read(void*, uint32_t& length, int) override {
    length = 0;
    cancelRead_.wait(-1);
    return devices::DEV_CANCELLED;
  }
  DevResult Write(const void*, uint32_t& length, int) override {
    if (IsClosed()) return devices::DEV_NOT_OPEN;
    begun_++;
    if (!worker_.running()) lateWrites_++;
    if (cancelWrite_.wait(writeMs_)) {
      length = 0;
      return devices::DEV_CANCELLED;
    }
    taken_ += length;
    return devices::DEV_OK;
  }
  DevResult Purge() override { return devices::DEV_OK; }
  DevResult CancelRead() override {
    cancelRead_.set();
    return devices::DEV_OK;
  }
  DevResult CancelWrite() override {
    cancelWrite_.set();
    return devices::DEV_OK;
  }
  DevResult CloseDevice() override {
    cancelRead_.set();
    cancelWrite_.set();
    return BaseDev::CloseDevice();
  }
  DevResult ApplyDTR(int value) override { return line(value); }
  DevResult ApplyRTS(int value) override { return line(value); }

  int begun() const { return begun_; }
  int late_writes() const { return lateWrites_; }
  int late_raises() const { return lateRaises_; }
  uint64_t taken() const { return taken_; }

 private:
  DevResult line(int value) {
    if (value && !worker_.running()) lateRaises_++;
    return devices::DEV_OK;
  }

  const ser_device& worker_;
  const int writeMs_;
  platform::Event cancelRead_;
  platform::Event cancelWrite_;
  std::atomic<int> begun_{0};
  std::atomic<int> lateWrites_{0};  // writes begun once the worker stopped running
  std::atomic<int> lateRaises_{0};  // a line raised once the worker stopped running
  std::atomic<uint64_t> taken_{0};
};

// An application that holds the port open with DTR and RTS on.
class OpenPort : public vc_device {
 public:
  explicit OpenPort(const std::string& port) : vc_device(port) {
    appState = kAppOpen;
    rts = 1;
    dtr = 1;
  }
  int update_cts() override { return 0; }
  int update_dsr() override { return 0; }
  int create() override { return 0; }
  int start() override { return 0; }
  int resume() override { return 0; }
  int destroy() override { return 0; }
  int stop() override { return 0; }
  int write(const void*, uint32_t length, uint32_t& written) override {
    written = length;
    return 0;
  }
};

struct StopCase {
  const char* name;
  int writeMs;  // -1: the device is stalled
};

class WorkerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WorkerStop, QueuedApplicationDataIsDroppedCountedAndSaidOnce) {
  testutil::LogCapture logs(LOG_LEVEL_NOTIFY);
  ser_device worker("slow", {"COM1"}, 1);
  auto* dev = new SlowDevice(worker, GetParam().writeMs);
  worker.device.reset(dev);
  worker.endpoints.push_back(std::make_unique<OpenPort>("COM1"));
  vc_device& port = *worker.endpoints.back();
  port.worker = &worker;
  ASSERT_EQ(worker.start(), 0);

  // Data and line changes queue up behind the device.
  constexpr int kBlocks = 200;
  const std::string block(256, 'U');
  for (int i = 0; i < kBlocks; ++i) {
    worker.underlying_onWrite("COM1", block.data(), static_cast<uint32_t>(block.size()));
    worker.setRTS();
  }
  ASSERT_TRUE(testutil::wait_until([&] { return dev->begun() >= 2 || (GetParam().writeMs < 0 && dev->begun() == 1); },
                                   std::chrono::seconds(10)));

  const auto t0 = std::chrono::steady_clock::now();
  worker.stop();
  const auto took = std::chrono::steady_clock::now() - t0;

  // At most the write under way when the stop came (and its DTR and RTS):
  // nothing queued behind it reaches the device.
  EXPECT_LE(dev->late_writes(), 1);
  EXPECT_LE(dev->late_raises(), 2);
  // Every application byte either reached the device or shows as dropped.
  const uint64_t sent = static_cast<uint64_t>(kBlocks) * block.size();
  EXPECT_EQ(worker.bytes_to_device(), dev->taken());
  EXPECT_EQ(port.dropped_bytes() + worker.bytes_to_device(), sent);
  EXPECT_GE(port.dropped_bytes(), sent / 2);
  EXPECT_EQ(worker.to_device_held(), 0u);
  const std::string said = "Stopped with " + std::to_string(port.dropped_bytes()) +
                           " bytes of application data not written to the device: dropped";
  const std::string text = logs.text();
  EXPECT_EQ(testutil::count_of(text, "Stopped with "), 1u) << text.substr(0, 4000);
  EXPECT_EQ(testutil::count_of(text, said), 1u) << said;
  EXPECT_LE(testutil::count_of(text, "Failed to send"), 1u);
  // The lines' settle pause and the thread joins, not a drain of the queue.
  EXPECT_LT(took, std::chrono::seconds(2));
  worker.close();
}

INSTANTIATE_TEST_SUITE_P(Device, WorkerStop,
                         ::testing::Values(StopCase{"Slow", 10}, StopCase{"Stalled", -1}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// A device that takes every write and line at once and whose read, when it
// has nothing more to give, waits for its cancel (or the close).
class ReadingDevice : public devices::BaseDev {
 public:
  using BaseDev::BaseDev;
  DevResult Write(const void*, uint32_t&, int) override { return devices::DEV_OK; }
  DevResult Purge() override { return devices::DEV_OK; }
  DevResult CancelRead() override {
    cancelRead_.set();
    return devices::DEV_OK;
  }
  DevResult CancelWrite() override { return devices::DEV_OK; }
  DevResult CloseDevice() override {
    cancelRead_.set();
    return BaseDev::CloseDevice();
  }
  DevResult ApplyDTR(int) override { return devices::DEV_OK; }
  DevResult ApplyRTS(int) override { return devices::DEV_OK; }

 protected:
  DevResult until_cancelled(uint32_t& length) {
    length = 0;
    cancelRead_.wait(-1);
    return devices::DEV_CANCELLED;
  }
  platform::Event cancelRead_;
};

// A device that has `blocks` one-byte reads ready at once, then nothing
// until the read is cancelled.
class ChattyDevice : public ReadingDevice {
 public:
  explicit ChattyDevice(uint64_t blocks) : ReadingDevice("chatty", "ChattyDev"), left_(blocks) {}

  DevResult Read(void* buffer, uint32_t& length, int) override {
    if (left_ > 0) {
      --left_;
      static_cast<uint8_t*>(buffer)[0] = 'U';
      length = 1;
      read_++;
      return devices::DEV_OK;
    }
    return until_cancelled(length);
  }

  uint64_t bytes_read() const { return read_; }

 private:
  std::atomic<uint64_t> left_;
  std::atomic<uint64_t> read_{0};
};

// An application that has the port open and reads nothing until it is
// released (by the worker's stop, unless `ownRelease`); what it got then
// counts as taken.
class StuckPort : public OpenPort {
 public:
  StuckPort(const std::string& port, bool ownRelease) : OpenPort(port), ownRelease_(ownRelease) {}
  int write(const void*, uint32_t length, uint32_t& written) override {
    released_.wait(-1);
    written = length;
    return 0;
  }
  void release_writers() override {
    if (!ownRelease_) release();
  }
  void release() { released_.set(); }

 private:
  const bool ownRelease_;
  platform::Event released_{true, false};
};

// A worker whose application reads nothing (worker.cte_mode: the lines do
// not hold the data back).
struct StuckWorker {
  explicit StuckWorker(uint64_t deviceBlocks, bool ownRelease = false) {
    dev = new ChattyDevice(deviceBlocks);
    worker.device.reset(dev);
    worker.name = "COM1";
    worker.cte_mode = true;
    // A translator: every block goes through HidDataThread's queue.
    worker.translator = std::make_unique<NoneTranslator>();
    worker.endpoints.push_back(std::make_unique<StuckPort>("COM1", ownRelease));
    port().worker = &worker;
  }
  StuckPort& port() { return static_cast<StuckPort&>(*worker.endpoints.back()); }
  ser_device worker{"chatty", {"COM1"}, 1};
  ChattyDevice* dev = nullptr;
};

// The device gives one-byte blocks to an application that reads nothing:
// the read sleeps at the worker's bound of blocks, long before
// HidDataThread's queue would be full (where it could only retry). The
// stop releases the application; every block read is then delivered or
// shows as dropped.
TEST(SerDeviceToApp, TinyBlocksPauseTheReadAtTheirBound) {
  testutil::LogCapture logs(LOG_LEVEL_NOTIFY);
  StuckWorker w(20000);
  ASSERT_EQ(w.worker.start(), 0);
  uint64_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::wait_until([&] {
    const uint64_t now = w.dev->bytes_read();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
    return seen > 1000 && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(200);
  }, std::chrono::seconds(30)));
  // One block with the application, the bound queued, one read waiting.
  EXPECT_LE(seen, ser_device::kToAppHoldBlocks + 2) << "the read did not pause at the bound";
  w.worker.stop();
  EXPECT_EQ(w.port().bytesToApp.load() + w.port().dropped_bytes(), w.dev->bytes_read());
  EXPECT_EQ(testutil::count_of(logs.text(), "Unable to send WM_HID_DATA_MSG"), 0u);
  w.worker.close();
}

// A device that answers as soon as it is told RTS is on, while the worker is
// still in that line write (the write returns late, as under load).
class AnsweringDevice : public ReadingDevice {
 public:
  AnsweringDevice() : ReadingDevice("answering", "AnsweringDev") {}

  DevResult Read(void* buffer, uint32_t& length, int) override {
    if (!answered_ && platform::wait_any({&told_, &cancelRead_}, -1) == 0) {
      answered_ = true;
      std::memcpy(buffer, "ok\r", 3);
      length = 3;
      return devices::DEV_OK;
    }
    return until_cancelled(length);
  }
  DevResult CloseDevice() override {
    release();
    return ReadingDevice::CloseDevice();
  }
  DevResult ApplyRTS(int value) override {
    if (value) {
      told_.set();
      released_.wait(5000);
    }
    return devices::DEV_OK;
  }
  void release() { released_.set(); }

 private:
  bool answered_ = false;  // the read thread's
  platform::Event told_;
  platform::Event released_;
};

// The device's answer to the raised lines finds them up, though the line
// write that raised them has not returned yet: nothing is held back.
TEST(SerDeviceToApp, AnAnswerToRaisedLinesPassesWhileTheLineWriteIsUnderWay) {
  ser_device worker("answering", {"COM1"}, 1);
  auto* dev = new AnsweringDevice;
  worker.device.reset(dev);
  worker.name = "COM1";
  worker.endpoints.push_back(std::make_unique<OpenPort>("COM1"));
  vc_device& port = *worker.endpoints.back();
  port.worker = &worker;
  ASSERT_EQ(worker.start(), 0);
  worker.setRTS();  // the application's lines go to the device
  EXPECT_TRUE(testutil::wait_until([&] { return port.bytesToApp.load() + worker.held_bytes() == 3; },
                                   std::chrono::seconds(5)));
  EXPECT_EQ(port.bytesToApp.load(), 3u);
  EXPECT_EQ(worker.held_bytes(), 0u) << "the answer was held back by lines the device already had";
  dev->release();
  worker.stop();
  worker.close();
}

// A plug-in injecting towards an application that reads nothing: each call
// returns at once; beyond the bound the blocks are dropped, counted on the
// port and said once.
TEST(SerDeviceToApp, PluginInjectionBeyondItsBoundIsDroppedCountedAndSaidOnce) {
  testutil::LogCapture logs(LOG_LEVEL_NOTIFY);
  StuckWorker w(0);
  ASSERT_EQ(w.worker.start(), 0);
  constexpr size_t kBlock = 1024, kBlocks = 600;
  const std::string block(kBlock, 'P');
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kBlocks; ++i) {
    uint32_t thread = 0;
    ASSERT_EQ(w.worker.post_to_virtual("COM1", block, thread), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "an injection waited";
  // The first block is with the application, the rest up to the bound queued.
  constexpr uint64_t kKept = ser_device::kFromPluginHold / kBlock;
  EXPECT_EQ(w.worker.from_plugin_held(), kKept * kBlock);
  EXPECT_EQ(w.port().dropped_bytes(), (kBlocks - kKept) * kBlock);
  EXPECT_EQ(testutil::count_of(logs.text(), "Plug-in data for COM1 dropped"), 1u) << logs.text().substr(0, 4000);
  w.worker.stop();
  EXPECT_EQ(w.port().bytesToApp.load() + w.port().dropped_bytes(), kBlocks * kBlock);
  EXPECT_EQ(w.worker.from_plugin_held(), 0u);
  w.worker.close();
}

}  // namespace

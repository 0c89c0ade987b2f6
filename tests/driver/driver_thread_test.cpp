// The driver with its real timeout threads: completions arrive by themselves,
// an idle port sleeps, and both doors can run at once from different threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "driver/driver.h"
#include "support/test_util.h"

namespace {

using namespace tuvaro;

class ThreadedDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    Driver::Options o;
    o.tick_ms = 1;
    drv = std::make_unique<Driver>(o, [this](RequestPtr r) {
      std::lock_guard<std::mutex> l(m);
      done[r->id] = std::move(r);
      cv.notify_all();
    });
    ASSERT_EQ(drv->DriverEntry(), STATUS_SUCCESS);
    ASSERT_EQ(drv->VspCreateDevice("COM5", 80000, 80000), STATUS_SUCCESS);
    port = drv->find_device("COM5");
  }
  // Waits (bounded) for the request's completion and takes it.
  RequestPtr wait(uint64_t id) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return done.count(id) > 0; })) return nullptr;
    RequestPtr r = std::move(done[id]);
    done.erase(id);
    return r;
  }
  uint64_t send(RequestPtr r) {
    uint64_t id = ++next_id;
    r->id = id;
    drv->dispatch(port, std::move(r));
    return id;
  }

  std::unique_ptr<Driver> drv;
  DevicePtr port;
  std::mutex m;
  std::condition_variable cv;
  std::map<uint64_t, RequestPtr> done;
  std::atomic<uint64_t> next_id{0};
};

TEST_F(ThreadedDriver, WriteCompletesOnATickThenThePortSleeps) {
  EXPECT_TRUE(drv->timeout_thread_idle(port));
  const std::string msg = "hello";
  auto w = wait(send(make_write(msg.data(), 5)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 5u);
  // Nothing counts down any more: the thread goes back to its untimed sleep.
  ASSERT_TRUE(testutil::wait_until([&] { return drv->timeout_thread_idle(port); }));
  uint64_t ticks = drv->tick_count(port);
  EXPECT_GE(ticks, 1u);
  // A pending request without a countdown does not wake it either.
  SERIAL_TIMEOUTS t{0, 0, 0, 0, 0};
  ASSERT_EQ(wait(send(make_ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0)))->status, STATUS_SUCCESS);
  uint64_t rd = send(make_read(4));
  EXPECT_TRUE(drv->timeout_thread_idle(port));
  EXPECT_EQ(drv->tick_count(port), ticks);
  EXPECT_TRUE(drv->cancel(port, rd));
  EXPECT_EQ(wait(rd)->status, STATUS_CANCELLED);
}

TEST_F(ThreadedDriver, BothDoorsStreamConcurrentlyInOrder) {
  constexpr size_t kTotal = 1 << 20;
  std::vector<uint8_t> src(kTotal);
  for (size_t i = 0; i < kTotal; ++i) src[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  VSP_RW_FILE_TIMING none{0, 0};
  ASSERT_EQ(wait(send(make_ioctl(IOCTL_SET_READ_FILE_TIMING, &none, 8, 0)))->status, STATUS_SUCCESS);
  SERIAL_TIMEOUTS t{0, 0, 0, 0, 0};  // application reads wait for data
  ASSERT_EQ(wait(send(make_ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0)))->status, STATUS_SUCCESS);
  VSP_TIMEOUTS bt{MAXDWORD, 0, 0, 0, 0};  // back-door reads return what is there
  ASSERT_EQ(wait(send(make_ioctl(IOCTL_BACK_DOOR_SET_TIMEOUTS, &bt, sizeof bt, 0)))->status, STATUS_SUCCESS);

  std::vector<uint8_t> via_tx, via_rx;
  std::thread app_writer([&] {
    for (size_t off = 0; off < kTotal;) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(16384, kTotal - off));
      auto w = wait(send(make_write(src.data() + off, n)));
      ASSERT_TRUE(w);
      ASSERT_EQ(w->status, STATUS_SUCCESS);
      off += w->information;
    }
  });
  // One back-door thread, as the dispatcher has: it moves what it can and
  // waits for the next change when it can move nothing.
  std::thread back_door([&] {
    size_t sent = 0;
    while (via_tx.size() < kTotal || sent < kTotal) {
      VSP_BUFFER_STATUS s{};
      auto st = wait(send(make_ioctl(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, nullptr, 0, 16)));
      ASSERT_TRUE(st);
      std::memcpy(&s, st->buffer.data(), 16);
      bool moved = false;
      if (s.TxQueueUsed > 0) {
        auto r = wait(send(make_ioctl(IOCTL_BACK_DOOR_READ, nullptr, 0, s.TxQueueUsed)));
        ASSERT_TRUE(r);
        via_tx.insert(via_tx.end(), r->buffer.begin(), r->buffer.begin() + r->information);
        moved = true;
      }
      // Only as much as RxQ has room for: a back-door write beyond it is truncated.
      uint32_t room = s.RxQueueSize - s.RxQueueUsed - 1;
      uint32_t n = static_cast<uint32_t>(std::min<size_t>({16384, kTotal - sent, room}));
      if (n > 0) {
        auto w = wait(send(make_ioctl(IOCTL_BACK_DOOR_WRITE, src.data() + sent, n, 0)));
        ASSERT_TRUE(w);
        ASSERT_EQ(w->information, n);
        sent += n;
        moved = true;
      }
      if (!moved) {
        uint32_t word = 0;
        ASSERT_TRUE(wait(send(make_ioctl(IOCTL_BACK_DOOR_WAIT_CHANGES, &word, 4, 4))));
      }
    }
  });
  std::thread app_reader([&] {
    while (via_rx.size() < kTotal) {
      auto r = wait(send(make_read(8192)));
      ASSERT_TRUE(r);
      via_rx.insert(via_rx.end(), r->buffer.begin(), r->buffer.begin() + r->information);
    }
  });
  app_writer.join();
  back_door.join();
  app_reader.join();
  EXPECT_TRUE(via_tx == src);
  EXPECT_TRUE(via_rx == src);
}

}  // namespace

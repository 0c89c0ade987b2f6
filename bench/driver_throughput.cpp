// Bytes per second through a port's TxQ (application write -> back-door read)
// and RxQ (back-door write -> application read).
//
// *_ManualClock: one thread drives both doors and the clock by hand, so the
//   figure is the cost of the data path itself (requests, queues, completion).
// BM_BothDoorsThreads: the real timeout thread (1 ms tick), an application
//   writer, an application reader and one back-door thread that moves what it
//   can and otherwise waits for changes, as the dispatcher does; 4 MiB each
//   way per iteration. Arg 0: default read file timing {0, 1} (1 ms per
//   application read); arg 1: read file timing {0, 0}.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "driver/driver.h"

namespace {

using namespace tuvaro;

void BM_TxQ_ManualClock(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  Driver::Options o;
  o.manual_clock = true;
  o.tick_ms = 1;
  Driver drv(o, [](RequestPtr) {});
  drv.DriverEntry();
  drv.VspCreateDevice("COM5", 80000, 80000);
  auto port = drv.find_device("COM5");
  std::vector<uint8_t> data(chunk, 0xA5);
  for (auto _ : state) {
    drv.dispatch(port, make_write(data.data(), chunk));
    drv.dispatch(port, make_ioctl(IOCTL_BACK_DOOR_READ, nullptr, 0, chunk));
    drv.advance_clock(1);  // the write completes at the next tick
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
}
BENCHMARK(BM_TxQ_ManualClock)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

void BM_RxQ_ManualClock(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  Driver::Options o;
  o.manual_clock = true;
  Driver drv(o, [](RequestPtr) {});
  drv.DriverEntry();
  drv.VspCreateDevice("COM5", 80000, 80000);
  auto port = drv.find_device("COM5");
  VSP_RW_FILE_TIMING none{0, 0};
  drv.dispatch(port, make_ioctl(IOCTL_SET_READ_FILE_TIMING, &none, 8, 0));
  std::vector<uint8_t> data(chunk, 0x5A);
  for (auto _ : state) {
    drv.dispatch(port, make_ioctl(IOCTL_BACK_DOOR_WRITE, data.data(), chunk, 0));
    drv.dispatch(port, make_read(chunk));  // initial timeouts: returns at once
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
}
BENCHMARK(BM_RxQ_ManualClock)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

// Completions by request id, waited for by the issuing thread.
class Waiter {
 public:
  void put(RequestPtr r) {
    std::lock_guard<std::mutex> l(m_);
    done_[r->id] = std::move(r);
    cv_.notify_all();
  }
  RequestPtr take(uint64_t id) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return done_.count(id) > 0; });
    RequestPtr r = std::move(done_[id]);
    done_.erase(id);
    return r;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint64_t, RequestPtr> done_;
};

void BM_BothDoorsThreads(benchmark::State& state) {
  constexpr size_t kTotal = 4u << 20;
  Waiter waiter;
  Driver drv(Driver::Options{}, [&](RequestPtr r) { waiter.put(std::move(r)); });
  drv.DriverEntry();
  drv.VspCreateDevice("COM5", 80000, 80000);
  auto port = drv.find_device("COM5");
  std::atomic<uint64_t> ids{0};
  auto call = [&](RequestPtr r) {
    uint64_t id = ++ids;
    r->id = id;
    drv.dispatch(port, std::move(r));
    return waiter.take(id);
  };
  if (state.range(0) == 1) {
    VSP_RW_FILE_TIMING none{0, 0};
    call(make_ioctl(IOCTL_SET_READ_FILE_TIMING, &none, 8, 0));
  }
  SERIAL_TIMEOUTS t{0, 0, 0, 0, 0};
  call(make_ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0));
  std::vector<uint8_t> src(kTotal, 0x3C);

  for (auto _ : state) {
    std::thread app_writer([&] {
      for (size_t off = 0; off < kTotal;) off += call(make_write(src.data() + off, 16384))->information;
    });
    std::thread app_reader([&] {
      for (size_t got = 0; got < kTotal;) got += call(make_read(16384))->information;
    });
    size_t sent = 0, received = 0;
    std::vector<uint8_t> sink(80000);
    while (received < kTotal || sent < kTotal) {
      auto st = call(make_ioctl(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, nullptr, 0, 16));
      VSP_BUFFER_STATUS s;
      std::memcpy(&s, st->buffer.data(), 16);
      bool moved = false;
      if (s.TxQueueUsed > 0) {
        received += call(make_ioctl(IOCTL_BACK_DOOR_READ, nullptr, 0, s.TxQueueUsed))->information;
        moved = true;
      }
      auto n = static_cast<uint32_t>(std::min<size_t>({16384, kTotal - sent, s.RxQueueSize - s.RxQueueUsed - 1}));
      if (n > 0) {
        call(make_ioctl(IOCTL_BACK_DOOR_WRITE, src.data() + sent, n, 0));
        sent += n;
        moved = true;
      }
      if (!moved) {
        uint32_t word = 0;
        call(make_ioctl(IOCTL_BACK_DOOR_WAIT_CHANGES, &word, 4, 4));
      }
    }
    app_writer.join();
    app_reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kTotal);
}
BENCHMARK(BM_BothDoorsThreads)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

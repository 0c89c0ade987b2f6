#pragma once
// A live view of one port for operators (`kolvanectl trace`): the data both
// ways, the modem lines, opens and closes and dropped bytes, as they happen.
//
// The data path pays one relaxed atomic load per event while nobody traces.
// With a subscriber, each event is copied into that subscriber's ring of a
// fixed byte budget under a short lock (no I/O under it); when the ring is
// full the record is skipped and counted, so a slow trace client loses trace
// records, never data. The subscriber's thread drains the ring and sends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

enum class TraceKind : uint8_t { Data = 1, Lines, Open, Close, Dropped, Held, Skipped, Gone };
// Directions: device -> application, application -> device.
enum class TraceDir : uint8_t { ToApp = 1, ToDevice = 2 };

// Line bits of a Lines record: RTS/DTR set by the application (ToDevice),
// CTS/DSR shown to it (ToApp).
constexpr uint8_t kTraceRts = 1, kTraceDtr = 2, kTraceCts = 4, kTraceDsr = 8;

struct TraceRecord {
  uint64_t us = 0;  // wall clock, microseconds since the epoch
  TraceKind kind = TraceKind::Data;
  TraceDir dir = TraceDir::ToApp;
  uint8_t lines = 0;
  uint64_t count = 0;  // Dropped/Held/Skipped: bytes or records
  std::string data;    // Data
};

struct TraceFormat {
  bool hex = false;        // hex dump lines beside the text
  bool sinceOpen = false;  // time stamps relative to the application's open
  uint64_t openUs = 0;     // that open (0: none seen: wall clock shown)
  long utcOffset = 0;      // seconds east of UTC for wall-clock times
};
// The lines that show one record (each ends in '\n'); an Open record moves
// `f.openUs`. Pure.
std::string format_trace_record(const TraceRecord& r, TraceFormat& f);

// One subscriber's ring.
class TraceRing {
 public:
  // Byte budget of a ring: what a client may fall behind before records are skipped.
  static constexpr size_t kBudget = 256 * 1024;
  // Longer data is cut into records of at most this many bytes.
  static constexpr size_t kMaxChunk = 4096;

  explicit TraceRing(size_t budget = kBudget);
  // Never waits: false when the record did not fit (counted as skipped).
  // Wakes the reader when the ring was empty.
  // `us` 0: now.
  bool push(TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count, const void* data, size_t length,
            uint64_t us = 0);
  // Takes every record held in time order (a record made after its time
  // stamp may have come in behind a later one); a Skipped record stands where
  // records were lost.
  std::vector<TraceRecord> take();
  // Readable while records wait (an eventfd).
  int fd() const { return wake_.get(); }
  uint64_t skipped_total() const;

 private:
  static constexpr size_t kHeader = 8 + 1 + 1 + 1 + 8 + 4;
  size_t used_locked() const { return head_ - tail_; }
  void put_locked(const void* p, size_t n);
  void get_locked(void* p, size_t n);
  bool push_locked(uint64_t us, TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count, const void* data,
                   size_t length);

  mutable std::mutex lock_;
  std::vector<uint8_t> buf_;
  uint64_t head_ = 0, tail_ = 0;  // running byte positions
  uint64_t skipped_ = 0;          // records lost since the last Skipped record
  uint64_t skippedTotal_ = 0;
  platform::UniqueFd wake_;
};

// A port's subscriptions. Shared with the subscribers, so a port removed
// while traced leaves them a Gone record and nothing dangling.
class TraceHub {
 public:
  static constexpr size_t kMaxSubscribers = 4;
  // Null when the port has kMaxSubscribers already (or no descriptor is left).
  std::shared_ptr<TraceRing> subscribe();
  void unsubscribe(const std::shared_ptr<TraceRing>& ring);
  void record(TraceKind kind, TraceDir dir, uint8_t lines, uint64_t count, const void* data, size_t length,
              uint64_t us = 0);
  // The port goes away: subscribers get a Gone record.
  void close();
  bool closed() const;

  std::atomic<int> active{0};
  // The application's latest open (wall clock, µs), 0 while closed.
  std::atomic<uint64_t> openUs{0};

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<TraceRing>> rings_;
  bool closed_ = false;
};

uint64_t trace_now_us();

// The member an endpoint carries; its calls cost one relaxed load while nobody traces.
class PortTrace {
 public:
  PortTrace() : hub_(std::make_shared<TraceHub>()) {}
  ~PortTrace() { hub_->close(); }
  PortTrace(const PortTrace&) = delete;
  PortTrace& operator=(const PortTrace&) = delete;

  bool on() const { return hub_->active.load(std::memory_order_relaxed) != 0; }
  void data(TraceDir dir, const void* bytes, size_t length) {
    if (on() && length) hub_->record(TraceKind::Data, dir, 0, 0, bytes, length);
  }
  // Data handed over at `us` (taken before the hand-over, so that it sorts
  // before the application's answer to it).
  void data_at(TraceDir dir, const void* bytes, size_t length, uint64_t us) {
    if (on() && length) hub_->record(TraceKind::Data, dir, 0, 0, bytes, length, us);
  }
  void lines(TraceDir dir, uint8_t bits) {
    if (on()) hub_->record(TraceKind::Lines, dir, bits, 0, nullptr, 0);
  }
  // Opens are remembered also while nobody traces (rare; no data path).
  void opened() {
    hub_->openUs.store(trace_now_us(), std::memory_order_relaxed);
    if (on()) hub_->record(TraceKind::Open, TraceDir::ToDevice, 0, 0, nullptr, 0);
  }
  void closed() {
    hub_->openUs.store(0, std::memory_order_relaxed);
    if (on()) hub_->record(TraceKind::Close, TraceDir::ToDevice, 0, 0, nullptr, 0);
  }
  void dropped(uint64_t bytes) {
    if (on() && bytes) hub_->record(TraceKind::Dropped, TraceDir::ToApp, 0, bytes, nullptr, 0);
  }
  void held(uint64_t bytes) {
    if (on() && bytes) hub_->record(TraceKind::Held, TraceDir::ToApp, 0, bytes, nullptr, 0);
  }
  const std::shared_ptr<TraceHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<TraceHub> hub_;
};

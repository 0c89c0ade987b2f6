#pragma once
// One-shot millisecond timers. The process-wide service runs all callbacks on
// one timer thread that sleeps until the earliest deadline (and without limit
// when nothing is armed). A manual service with the same interface lets tests
// drive time by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform {

using TimerId = uint32_t;
// Called once on the service's thread with the id start() returned.
using TimerProc = void (*)(TimerId id, void* context);

class TimerService {
 public:
  virtual ~TimerService() = default;
  // Arms a one-shot timer of delayMs milliseconds; returns its id, 0 on failure.
  virtual TimerId start(uint32_t delayMs, TimerProc proc, void* context) = 0;
  // Drops a pending timer; a callback already running is not waited for.
  virtual void kill(TimerId id) = 0;
  // Drops every pending timer of `context` and, unless called from inside a
  // callback, waits until a running callback for `context` has returned.
  // Owners call it before they go away.
  virtual void kill_all(void* context) = 0;
};

// The deadline queue both services share: pure bookkeeping, no clock.
class DeadlineQueue {
 public:
  using Time = std::chrono::nanoseconds;
  struct Entry {
    TimerId id;
    TimerProc proc;
    void* context;
  };

  TimerId add(Time deadline, TimerProc proc, void* context);
  bool remove(TimerId id);
  void remove_context(void* context);
  bool empty() const { return byDeadline_.empty(); }
  size_t size() const { return byDeadline_.size(); }
  Time next_deadline() const { return byDeadline_.begin()->first.first; }
  // Takes out the earliest entry when it is due at `now`.
  bool pop_due(Time now, Entry& out);

 private:
  using Key = std::pair<Time, uint64_t>;  // deadline, then order of arming
  std::map<Key, Entry> byDeadline_;
  std::unordered_map<TimerId, Key> byId_;
  TimerId nextId_ = 1;
  uint64_t seq_ = 0;
};

// The process-wide timer thread (started on first use, joined at exit).
TimerService& system_timer();

// Time moves only by advance(); due callbacks run on the advancing thread,
// so kill_all never has to wait for one (drive it from one thread at a time).
class ManualTimerService : public TimerService {
 public:
  TimerId start(uint32_t delayMs, TimerProc proc, void* context) override;
  void kill(TimerId id) override;
  void kill_all(void* context) override;

  // Moves time forward by `ms`, running every callback that falls due, in
  // deadline order, with now() set to its deadline.
  void advance(uint32_t ms);
  uint64_t now_ms() const;
  size_t pending() const;

 private:
  mutable std::mutex lock_;
  DeadlineQueue queue_;
  DeadlineQueue::Time now_{0};
};

// Smallest and largest timer period in milliseconds; false when the clock
// cannot be queried.
bool timer_period_range(uint32_t& minMs, uint32_t& maxMs);

}  // namespace platform

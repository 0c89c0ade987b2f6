/*
 * Keeps one-shot timers ordered by deadline and runs their callbacks, either on one background
 * thread or, in the manual service, inside advance on a clock that moves only when told. Both
 * services share the same queue type and guard it with their own lock. Callbacks run with that
 * lock released, so they may start and kill timers themselves.
 */
#include "platform/timer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <system_error>

namespace platform {

// ---- DeadlineQueue ---------------------------------------------------------

TimerId DeadlineQueue::add(Time deadline, TimerProc proc, void* context) {
  while (nextId_ == 0 || byId_.count(nextId_)) ++nextId_;
  // The loop above passes over 0, which start returns for failure, and over ids still pending once
  // the counter has wrapped.
  TimerId id = nextId_++;
  // The sequence number keeps equal deadlines apart and in the order they were added: of two
  // timers due at 500 with numbers 7 and 8, number 7 runs first.
  Key key{deadline, seq_++};
  byDeadline_.emplace(key, Entry{id, proc, context});
  byId_.emplace(id, key);
  return id;
}

// False also for a timer that has fired, since pop_due takes the id out before the callback runs.
bool DeadlineQueue::remove(TimerId id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  byDeadline_.erase(it->second);
  byId_.erase(it);
  return true;
}

void DeadlineQueue::remove_context(void* context) {
  for (auto it = byDeadline_.begin(); it != byDeadline_.end();) {
    if (it->second.context == context) {
      byId_.erase(it->second.id);
      it = byDeadline_.erase(it);
    } else {
      ++it;
    }
  }
}

// A deadline equal to now counts as due. The entry leaves both maps together, which have to hold
// the same timers.
bool DeadlineQueue::pop_due(Time now, Entry& out) {
  if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) return false;
  out = byDeadline_.begin()->second;
  byId_.erase(out.id);
  byDeadline_.erase(byDeadline_.begin());
  return true;
}

// ---- the process-wide timer thread -----------------------------------------

namespace {

class SystemTimer : public TimerService {
 public:
  ~SystemTimer() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Set under the lock, so the thread cannot check the flag, miss the notification and then
      // sleep on. Timers still pending are dropped without running.
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimerId start(uint32_t delayMs, TimerProc proc, void* context) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || !ensure_thread()) return 0;
    auto deadline = now() + std::chrono::milliseconds(delayMs);
    // Has to be asked before the new timer is added. A later or equal deadline needs no wake-up,
    // because the thread already wakes by then.
    bool earliest = queue_.empty() || deadline < queue_.next_deadline();
    TimerId id = queue_.add(deadline, proc, context);
    if (earliest) wake_.notify_one();
    return id;
  }

  void kill(TimerId id) override {
    std::lock_guard<std::mutex> guard(lock_);
    // The thread may then sleep until a deadline that is gone; it wakes once,
    // finds nothing due and sleeps on.
    queue_.remove(id);
  }

  void kill_all(void* context) override {
    std::unique_lock<std::mutex> guard(lock_);
    queue_.remove_context(context);
    // Called from a callback, waiting would block the timer thread on itself.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // Removing the entries does not stop a callback already running, so a caller on another thread
    // waits for it before it gives up the context.
    done_.wait(guard, [&] { return running_ != context; });
  }

 private:
  static DeadlineQueue::Time now() {
    return std::chrono::duration_cast<DeadlineQueue::Time>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  // Called with lock_ held.
  bool ensure_thread() {
    if (thread_.joinable()) return true;
    try {
      // The new thread first waits for lock_, which start still holds, so it sees the queue with
      // the first timer in it.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void run() {
    pthread_setname_np(pthread_self(), "kolvane-timer");
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(guard);
        continue;
      }
      DeadlineQueue::Entry entry;
      // Each wake-up leads back through the loop's checks, so a spurious one, a killed timer or a
      // new earliest deadline needs no special handling.
      if (!queue_.pop_due(now(), entry)) {
        auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(queue_.next_deadline()));
        wake_.wait_until(guard, deadline);
        continue;
      }
      // Set before the lock is released; otherwise kill_all could find the entry gone and no
      // callback running while this one is about to start.
      running_ = entry.context;
      guard.unlock();
      entry.proc(entry.id, entry.context);
      guard.lock();
      running_ = nullptr;
      // Several threads may wait in kill_all for different contexts, so all are woken to check
      // their own.
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;  // a new earliest deadline or the stop
  std::condition_variable done_;  // a callback returned
  DeadlineQueue queue_;
  void* running_ = nullptr;  // context of the callback in progress
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

TimerService& system_timer() {
  static SystemTimer timer;
  return timer;
}

// ---- ManualTimerService ----------------------------------------------------

TimerId ManualTimerService::start(uint32_t delayMs, TimerProc proc, void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.add(now_ + std::chrono::milliseconds(delayMs), proc, context);
}

void ManualTimerService::kill(TimerId id) {
  std::lock_guard<std::mutex> guard(lock_);
  queue_.remove(id);
}

// Does not wait for a callback in progress, unlike the threaded service.
void ManualTimerService::kill_all(void* context) {
  std::lock_guard<std::mutex> guard(lock_);
  queue_.remove_context(context);
}

void ManualTimerService::advance(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  const DeadlineQueue::Time target = now_ + std::chrono::milliseconds(ms);
  DeadlineQueue::Entry entry;
  while (!queue_.empty() && queue_.next_deadline() <= target) {
    // The clock steps to each deadline before its callback, so a timer started there counts from
    // that moment. With advance(100) from 0, a 30 ms timer that restarts itself runs at 30, 60 and
    // 90, and the next stays pending at 120.
    now_ = std::max(now_, queue_.next_deadline());
    queue_.pop_due(now_, entry);
    guard.unlock();
    entry.proc(entry.id, entry.context);
    guard.lock();
  }
  now_ = target;
}

uint64_t ManualTimerService::now_ms() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_).count());
}

size_t ManualTimerService::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

// ---- timer periods ---------------------------------------------------------

bool timer_period_range(uint32_t& minMs, uint32_t& maxMs) {
  struct timespec res;
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
  // The service counts in whole milliseconds; a coarser clock raises the floor.
  uint64_t resMs = (static_cast<uint64_t>(res.tv_sec) * 1000000000ull + static_cast<uint64_t>(res.tv_nsec) + 999999) / 1000000;
  // The division above rounds up: a resolution of 1 ns gives 1 ms, 4000000 ns gives 4.
  minMs = resMs < 1 ? 1 : static_cast<uint32_t>(resMs);
  // The same upper bound the multimedia timer reports.
  maxMs = 1000000;
  return true;
}

}  // namespace platform

#include "dispatcher/core/timer.h"

#include <algorithm>
#include <vector>

#include "dispatcher/config/log.h"

// ---- OneShotTimer ----------------------------------------------------------

OneShotTimer::OneShotTimer(platform::TimerService& service) : service_(service) {}

OneShotTimer::~OneShotTimer() {
  cancel();
  // Not under lock_: the callback in progress takes it to check its id.
  service_.kill_all(this);
}

uint32_t OneShotTimer::arm(uint32_t delayMs, Callback callback, void* data) {
  ScopedLock guard(lock_);
  if (id_) service_.kill(id_);
  callback_ = callback;
  data_ = data;
  id_ = service_.start(delayMs, &OneShotTimer::fire, this);
  return id_;
}

void OneShotTimer::cancel() {
  ScopedLock guard(lock_);
  if (id_) service_.kill(id_);
  id_ = 0;
  callback_ = nullptr;
  data_ = nullptr;
}

bool OneShotTimer::isArmed() {
  ScopedLock guard(lock_);
  return id_ != 0;
}

void OneShotTimer::fire(platform::TimerId id, void* self) {
  auto* timer = static_cast<OneShotTimer*>(self);
  Callback callback;
  void* data;
  {
    ScopedLock guard(timer->lock_);
    if (id == 0 || id != timer->id_) return;  // cancelled or re-armed meanwhile
    timer->id_ = 0;
    callback = timer->callback_;
    data = timer->data_;
  }
  // Outside the lock: the callback may take its owner's locks, which other
  // threads hold while they arm this timer.
  if (callback) callback(data);
}

// ---- timer resolution ------------------------------------------------------

int set_timer_resolution(int requestedMs) {
  uint32_t minMs = 1, maxMs = 1000000;
  if (!platform::timer_period_range(minMs, maxMs))
    log_write(LOG_LEVEL_ERROR, "timeGetDevCaps returned eeror");
  int64_t ms = std::clamp<int64_t>(requestedMs, minMs, maxMs);
  // The timer thread sleeps until each deadline exactly; there is no
  // system-wide setting to switch.
  return static_cast<int>(ms);
}

// ---- TimerRegistry ---------------------------------------------------------

TimerRegistry::TimerRegistry(platform::TimerService& service) : timer_(service) {}

TimerRegistry::~TimerRegistry() { timer_.cancel(); }

bool TimerRegistry::register_timer(uint32_t periodTicks, ITimerEvent* event, void* parameter) {
  ScopedLock guard(lock_);
  entries_.erase(event);
  bool wasEmpty = entries_.empty();
  entries_[event] = Entry{event, parameter, periodTicks, 0};
  if (wasEmpty) timer_.arm(kTickMs, &TimerRegistry::onTick, this);
  return true;
}

bool TimerRegistry::unregister_timer(ITimerEvent* event) {
  {
    ScopedLock guard(lock_);
    auto it = entries_.find(event);
    if (it == entries_.end()) return false;
    if (entries_.size() == 1) timer_.cancel();
    entries_.erase(it);
  }
  // A call in progress ends before the event may go; a callback that
  // unregisters itself does not wait for itself.
  std::unique_lock<std::mutex> running(runningLock_);
  if (runningThread_ != std::this_thread::get_id())
    runningDone_.wait(running, [&] { return running_ != event; });
  return true;
}

bool TimerRegistry::reset_timer(ITimerEvent* event) {
  ScopedLock guard(lock_);
  auto it = entries_.find(event);
  if (it == entries_.end()) return false;
  it->second.counter = 0;
  return true;
}

void TimerRegistry::onTick(void* self) { static_cast<TimerRegistry*>(self)->tick(); }

void TimerRegistry::tick() {
  std::vector<ITimerEvent*> due;
  {
    ScopedTryLock guard(lock_);
    if (!guard.locked()) {
      // A busy lock skips this tick; the next one comes a tick later.
      timer_.arm(kTickMs, &TimerRegistry::onTick, this);
      return;
    }
    for (auto& [event, e] : entries_) {
      if (++e.counter >= e.period) {
        e.counter = 0;
        due.push_back(event);
      }
    }
  }
  // The callbacks run without the lock: one that waits (on a socket, on a
  // port) never holds up registering, resetting or unregistering elsewhere.
  for (ITimerEvent* event : due) {
    void* parameter;
    {
      ScopedLock guard(lock_);
      // An earlier callback may have unregistered this one.
      auto it = entries_.find(event);
      if (it == entries_.end()) continue;
      parameter = it->second.parameter;
      std::lock_guard<std::mutex> running(runningLock_);
      running_ = event;
      runningThread_ = std::this_thread::get_id();
    }
    event->onTimer(parameter);
    {
      std::lock_guard<std::mutex> running(runningLock_);
      running_ = nullptr;
      runningThread_ = std::thread::id();
    }
    runningDone_.notify_all();
  }
  ScopedLock guard(lock_);
  // Nothing left to count: stay quiet until the next registration.
  if (!entries_.empty()) timer_.arm(kTickMs, &TimerRegistry::onTick, this);
}

TimerRegistry& timer_registry() {
  static TimerRegistry registry;
  return registry;
}

bool register_timer(uint32_t periodTicks, ITimerEvent* event, void* parameter) {
  return timer_registry().register_timer(periodTicks, event, parameter);
}

bool unregister_timer(ITimerEvent* event) { return timer_registry().unregister_timer(event); }

bool reset_timer(ITimerEvent* event) { return timer_registry().reset_timer(event); }

uint32_t tick_ms() { return timer_registry().tick_ms(); }

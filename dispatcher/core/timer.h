#pragma once
// One-shot millisecond timers, the system timer resolution, and the registry
// of periodic timer events that ticks every 500 ms while anything is
// registered. Callbacks run on the timer service's thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "dispatcher/core/lock.h"
#include "platform/timer.h"

class OneShotTimer {
 public:
  using Callback = void (*)(void* data);

  explicit OneShotTimer(platform::TimerService& service = platform::system_timer());
  // Cancels, and waits for a callback of this timer running on another thread.
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Cancels a pending timer and arms a new one; returns its id (0 on failure).
  uint32_t arm(uint32_t delayMs, Callback callback, void* data);
  void cancel();
  bool isArmed();

 private:
  static void fire(platform::TimerId id, void* self);

  platform::TimerService& service_;
  mutex lock_;
  uint32_t id_ = 0;                // system timer id; 0 when not armed
  Callback callback_ = nullptr;
  void* data_ = nullptr;
};

// Asks for a timer resolution of `requestedMs`, kept within the supported
// range; returns the resolution in effect (1 on Linux).
int set_timer_resolution(int requestedMs);

class ITimerEvent {
 public:
  virtual ~ITimerEvent() = default;
  // Called on the timer thread, without the registry lock, when the event's
  // period has elapsed. It must not wait long: other timers wait for it.
  virtual void onTimer(void* parameter) = 0;
};

// Periodic timer events counted in ticks of 500 ms.
class TimerRegistry {
 public:
  static constexpr uint32_t kTickMs = 500;

  explicit TimerRegistry(platform::TimerService& service = platform::system_timer());
  ~TimerRegistry();
  TimerRegistry(const TimerRegistry&) = delete;
  TimerRegistry& operator=(const TimerRegistry&) = delete;

  bool register_timer(uint32_t periodTicks, ITimerEvent* event, void* parameter);
  // Once this returns the event is not called any more, nor still running
  // on the timer thread (unless called from its own callback).
  bool unregister_timer(ITimerEvent* event);
  bool reset_timer(ITimerEvent* event);
  uint32_t tick_ms() const { return kTickMs; }

 protected:
  mutex lock_;  // taken only by try-lock on the timer thread

 private:
  struct Entry {
    ITimerEvent* event;
    void* parameter;
    uint32_t period;   // in ticks
    uint32_t counter;  // ticks since the last call
  };

  static void onTick(void* self);
  void tick();

  std::map<ITimerEvent*, Entry> entries_;
  // The callback running now, so that unregistering waits for it.
  ITimerEvent* running_ = nullptr;
  std::thread::id runningThread_;
  std::mutex runningLock_;
  std::condition_variable runningDone_;
  // Declared last so it goes first: its destructor waits for a tick in
  // progress, which still uses the entries.
  OneShotTimer timer_;
};

// The process-wide registry.
TimerRegistry& timer_registry();
bool register_timer(uint32_t periodTicks, ITimerEvent* event, void* parameter);
bool unregister_timer(ITimerEvent* event);
bool reset_timer(ITimerEvent* event);
uint32_t tick_ms();

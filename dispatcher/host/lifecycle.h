#pragma once
// The one owner of the service's life: starting, running, stopping, stopped.
// Start-up, stop requests from every source (console event, signal, service
// manager, a key) and device arrival and removal all pass through here, so
// that no two threads ever start or stop the same port worker and nothing
// touches the worker table once the stop has begun.
#include <condition_variable>
#include <functional>
#include <mutex>

enum class LifeState { kStarting, kRunning, kStopping, kStopped };

class ServiceLifecycle {
 public:
  // The start-up is over (whole or cut short by a stop request): device
  // events run from now on and a waiting stop takes over.
  void set_running();
  // The stop has taken the ports down.
  void set_stopped();

  // A stop was asked for: the start-up builds nothing more. Never blocks.
  void note_stop_request();
  bool stop_requested() const;

  // The one stop of the run. True: the caller runs the stop, the state is
  // stopping and no device event runs any more. False: another source has
  // claimed it already (the caller says so with its own line). A request
  // during the start-up marks it and waits until the start-up is over; a
  // device event under way is waited for.
  bool claim_stop();

  // Runs a device arrival or removal. Events wait while the start-up runs
  // (the watch is set up before the enumeration) and are dropped once a stop
  // has been asked for; false when dropped.
  bool run_device_event(const std::function<void()>& event);

  LifeState state() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  LifeState state_ = LifeState::kStarting;
  bool stopRequested_ = false;  // a stop was asked for (from any source)
  bool stopClaimed_ = false;    // one source runs the stop
  bool eventRunning_ = false;   // a device event is under way
};

// The process's life cycle.
ServiceLifecycle& lifecycle();

#include "dispatcher/host/lifecycle.h"

ServiceLifecycle& lifecycle() {
  static ServiceLifecycle owner;
  return owner;
}

void ServiceLifecycle::set_running() {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_ == LifeState::kStarting) state_ = LifeState::kRunning;
  changed_.notify_all();
}

void ServiceLifecycle::set_stopped() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = LifeState::kStopped;
  changed_.notify_all();
}

void ServiceLifecycle::note_stop_request() {
  std::lock_guard<std::mutex> guard(lock_);
  stopRequested_ = true;
  changed_.notify_all();
}

bool ServiceLifecycle::stop_requested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopRequested_;
}

bool ServiceLifecycle::claim_stop() {
  std::unique_lock<std::mutex> guard(lock_);
  stopRequested_ = true;
  if (stopClaimed_) return false;
  stopClaimed_ = true;
  changed_.notify_all();
  changed_.wait(guard, [this] { return state_ != LifeState::kStarting && !eventRunning_; });
  state_ = LifeState::kStopping;
  return true;
}

bool ServiceLifecycle::run_device_event(const std::function<void()>& event) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return state_ != LifeState::kStarting || stopRequested_; });
    if (state_ != LifeState::kRunning || stopRequested_ || eventRunning_) return false;
    eventRunning_ = true;
  }
  event();
  std::lock_guard<std::mutex> guard(lock_);
  eventRunning_ = false;
  changed_.notify_all();
  return true;
}

LifeState ServiceLifecycle::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

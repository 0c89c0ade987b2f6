#pragma once
// A thread that calls target.step(id) until it returns false or a stop is
// asked, then target.finish(id). Steps must be short or wait on
// wake_fd(), which becomes readable when a stop is asked.
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "dispatcher/config/log.h"
#include "platform/event.h"

namespace tools {

template <class T>
class ActorHandler {
 public:
  ActorHandler() = default;
  ~ActorHandler() { stop(); }
  ActorHandler(const ActorHandler&) = delete;
  ActorHandler& operator=(const ActorHandler&) = delete;

  // Stops a thread that still runs, then starts a new one on `target`.
  // Returns whether the thread was created. Called from the thread itself
  // it keeps that thread going instead.
  bool start(T* target, uint32_t stopTimeoutMs = 5000, const std::string& name = {}) {
    if (onOwnThread()) {
      stop_ = false;
      again_ = true;
      return true;
    }
    std::lock_guard<std::mutex> guard(control_);
    stopLocked();
    target_ = target;
    stopTimeoutMs_ = stopTimeoutMs;
    if (!name.empty()) name_ = name.substr(0, 15);  // the system's limit
    stop_ = false;
    again_ = false;
    wake_.reset();
    done_.reset();
    running_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      running_ = false;
      stop_ = true;
      return false;
    }
    threadId_ = thread_.get_id();
    return true;
  }

  // Asks the thread to stop and waits for it. A thread never gets forced
  // to end (it could hold a lock): past the stop time-out this says so in
  // the log and keeps waiting.
  void stop() {
    if (onOwnThread()) {
      stop_ = true;
      return;
    }
    std::lock_guard<std::mutex> guard(control_);
    stopLocked();
  }

  bool running() const { return running_; }
  bool stopping() const { return stop_; }
  // Readable once a stop is asked.
  int wake_fd() const { return wake_.fd(); }
  // Waits up to `ms` for a stop request; true when one came.
  bool waitStop(int ms) { return wake_.wait(ms); }

 private:
  bool onOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

  void stopLocked() {
    if (!thread_.joinable()) return;
    stop_ = true;
    wake_.set();
    if (!done_.wait(static_cast<int>(stopTimeoutMs_)))
      log_write(LOG_LEVEL_WARN, "Thread did not stop within %u ms; still waiting", stopTimeoutMs_);
    thread_.join();
    threadId_ = std::thread::id();
  }

  void run() {
    threadId_ = std::this_thread::get_id();
    if (!name_.empty()) ::pthread_setname_np(::pthread_self(), name_.c_str());
    T* target = target_;
    const auto id = static_cast<uint32_t>(::gettid());
    for (;;) {
      while (!stop_ && target->step(id)) {
      }
      if (again_.exchange(false) && !stop_) continue;
      break;
    }
    running_ = false;
    target->finish(id);
    done_.set();
  }

  std::mutex control_;  // serialises start and stop from other threads
  T* target_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> stop_{true};
  std::atomic<bool> again_{false};
  std::atomic<bool> running_{false};
  uint32_t stopTimeoutMs_ = 5000;
  std::string name_;  // shown by the system for the thread
  platform::Event wake_{true, false};
  platform::Event done_{true, false};  // set when the thread has finished
};

}  // namespace tools

#pragma once
// Manual- and auto-reset events on an eventfd, so that a thread can wait for
// an event together with other file descriptors (poll on fd()).
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>

namespace platform {

class Event {
 public:
  // A manual-reset event stays signalled until reset(); an auto-reset event
  // is consumed by the one wait that returns with it.
  explicit Event(bool manualReset = true, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the eventfd could not be created (error() holds errno).
  bool valid() const { return fd_ >= 0; }
  int error() const { return error_; }

  void set();
  void reset();
  // Waits at most timeoutMs (-1: no limit); true when the event was signalled.
  bool wait(int timeoutMs = -1);
  // Signalled right now (never consumes an auto-reset event).
  bool is_set() const;

  bool manual_reset() const { return manual_; }
  // Readable (POLLIN) while signalled.
  int fd() const { return fd_; }

 private:
  // Consumes the signal of an auto-reset event; false when another waiter
  // took it first.
  bool consume();
  friend int wait_any(std::initializer_list<Event*>, int);

  // What was written before set() or reset() is visible to a thread that
  // saw the change: the kernel orders it, this atomic says so to the
  // language (and to ThreadSanitizer).
  void acquire() const { (void)sets_.load(std::memory_order_acquire); }

  int fd_ = -1;
  int error_ = 0;
  bool manual_;
  mutable std::atomic<unsigned> sets_{0};  // bumped by set() and reset()
  // A manual-reset event's state, kept equal to its descriptor's under mu_:
  // is_set() and the reset of an event that is not set need no system call
  // (device threads ask both once per block).
  std::mutex mu_;
  std::atomic<bool> signalled_{false};
};

// Waits at most timeoutMs (-1: no limit) for one of `events`; returns the
// index of the first signalled one (consuming it when auto-reset), or -1 on
// timeout or error.
int wait_any(std::initializer_list<Event*> events, int timeoutMs);

// The poll() timeout left until `deadline` for a wait of timeoutMs: -1 stays
// "no limit", 0 once the time is up, otherwise rounded up so that a wait
// never ends before its time.
int remaining_ms(int timeoutMs, std::chrono::steady_clock::time_point deadline);

}  // namespace platform

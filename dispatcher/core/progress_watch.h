#pragma once
// Tells a worker thread that is stuck from one that is idle or waiting on
// its peer. The thread counts its wakes (each message it takes); the
// service's watchdog looks once a round. Stuck: work was waiting, the thread
// was not inside a call to its peer (an application that does not read, a
// device whose flow control holds it: those wait as long as the peer wants),
// and its wake count stayed the same for kStuckRounds looks in a row - with
// the watchdog looking twice per interval, longer than the interval.
#include <atomic>
#include <cstdint>

class ProgressWatch {
 public:
  static constexpr int kStuckRounds = 2;

  // The thread's side.
  void woke() { wakes_.fetch_add(1, std::memory_order_relaxed); }
  // Marks a call to the peer for its length.
  class PeerCall {
   public:
    explicit PeerCall(ProgressWatch& w) : w_(w) { w_.inPeerCall_.fetch_add(1, std::memory_order_relaxed); }
    ~PeerCall() {
      // Coming back from the peer is progress too.
      w_.woke();
      w_.inPeerCall_.fetch_sub(1, std::memory_order_relaxed);
    }
    PeerCall(const PeerCall&) = delete;
    PeerCall& operator=(const PeerCall&) = delete;

   private:
    ProgressWatch& w_;
  };

  // The watchdog's side (one caller): false once the thread is stuck.
  // `hasWork`: something waits for this thread now.
  bool look(bool hasWork) {
    const uint64_t wakes = wakes_.load(std::memory_order_relaxed);
    const bool still = hasWork && inPeerCall_.load(std::memory_order_relaxed) == 0 && wakes == seen_;
    seen_ = wakes;
    stillRounds_ = still ? stillRounds_ + 1 : 0;
    return stillRounds_ < kStuckRounds;
  }

  // The current stuck episode ends (the thread was started again).
  void forget() { stillRounds_ = 0; }

 private:
  std::atomic<uint64_t> wakes_{0};
  std::atomic<int> inPeerCall_{0};
  uint64_t seen_ = 0;     // the watchdog's last look
  int stillRounds_ = 0;
};

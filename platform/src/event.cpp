#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Negative means no limit, as poll expects. The cast drops fractions, so 2.7 ms left becomes 2 and
// returns 3, which keeps poll from ending before the deadline; less than 1 ms counts as expired.
int remaining_ms(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(left) + 1;
}

Event::Event(bool manualReset, bool initialState) : manual_(manualReset) {
  fd_ = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) error_ = errno;
  signalled_ = fd_ >= 0 && initialState;
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
  if (fd_ < 0) return;
  std::unique_lock<std::mutex> guard(mu_, std::defer_lock);
  if (manual_) {
    guard.lock();
    sets_.fetch_add(1, std::memory_order_release);
    if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  } else {
    sets_.fetch_add(1, std::memory_order_release);
  }
  uint64_t one = 1;
  // Only EAGAIN (counter saturated) can fail here, and then it is signalled.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  if (manual_) {
    std::lock_guard<std::mutex> guard(mu_);
    sets_.fetch_add(1, std::memory_order_release);
    if (signalled_.exchange(false, std::memory_order_acq_rel)) consume();
    return;
  }
  sets_.fetch_add(1, std::memory_order_release);
  consume();
}

// The read takes the whole counter, so three set() calls with no read between them release one
// auto-reset waiter. On a zero counter the non-blocking read fails and the result is false.
bool Event::consume() {
  if (fd_ < 0) return false;
  uint64_t value;
  for (;;) {
    if (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (errno != EINTR) return false;
  }
}

bool Event::is_set() const {
  if (fd_ < 0) return false;
  if (manual_) return signalled_.load(std::memory_order_acquire);
  struct pollfd p = {fd_, POLLIN, 0};
  bool set = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  // Seeing the event reset orders as much as seeing it set.
  acquire();
  return set;
}

bool Event::wait(int timeoutMs) { return wait_any({this}, timeoutMs) == 0; }

int wait_any(std::initializer_list<Event*> events, int timeoutMs) {
  std::vector<struct pollfd> fds;
  fds.reserve(events.size());
  for (Event* e : events) {
    if (!e || e->fd() < 0) return -1;
    fds.push_back({e->fd(), POLLIN, 0});
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), remaining_ms(timeoutMs, deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return -1;
    // With several events ready, the earliest in the list that can be claimed wins; later ones
    // stay signalled.
    int index = 0;
    for (Event* e : events) {
      if (fds[index].revents & POLLIN) {
        // Another waiter may have consumed an auto-reset event meanwhile.
        if (e->manual_reset() || e->consume()) {
          e->acquire();
          return index;
        }
      }
      ++index;
    }
    if (timeoutMs >= 0 && remaining_ms(timeoutMs, deadline) == 0) return -1;
  }
}

}  // namespace platform

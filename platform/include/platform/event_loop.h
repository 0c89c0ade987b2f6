#pragma once
// A small epoll loop: handlers by file descriptor, level-triggered, run on the
// thread that calls run(). stop() and wake() may be called from any thread;
// everything else belongs to the loop's thread. An idle loop sleeps in
// epoll_wait without a timeout.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/unique_fd.h"

namespace platform {

class EventLoop {
 public:
  using Handler = std::function<void(uint32_t events)>;

  EventLoop();
  bool valid() const { return epoll_.valid() && wake_.valid(); }

  // Registers `fd` (not owned) for `events` (EPOLLIN, EPOLLOUT, ...).
  bool add(int fd, uint32_t events, Handler handler);
  bool modify(int fd, uint32_t events);
  // Safe inside a handler, also for the fd being handled.
  void remove(int fd);
  bool watching(int fd) const { return handlers_.count(fd) != 0; }

  // Runs after every batch of events and after every wake().
  void set_after_events(std::function<void()> fn) { after_ = std::move(fn); }

  // Runs until stop(); returns false if epoll failed.
  bool run();
  void stop();
  void wake();

 private:
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd
  std::atomic<bool> stop_{false};
  // shared_ptr so that a handler removed while it runs stays alive until it returns
  std::unordered_map<int, std::shared_ptr<Handler>> handlers_;
  std::function<void()> after_;
};

}  // namespace platform

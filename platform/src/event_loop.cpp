/*
 * Dispatches epoll readiness to one handler per descriptor, on the thread that calls run(). An
 * eventfd registered beside them lets stop() and wake() end a blocking epoll_wait. When after_ is
 * set, it runs after each batch, even one that held only a wake-up.
 */
#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (valid()) {
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  }
}

bool EventLoop::add(int fd, uint32_t events, Handler handler) {
  struct epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  handlers_[fd] = std::make_shared<Handler>(std::move(handler));
  return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
  struct epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  if (handlers_.erase(fd)) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::run() {
  struct epoll_event events[64];
  while (!stop_.load()) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < n && !stop_.load(); ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        // The registration is level-triggered, so an unread counter would make each following
        // epoll_wait return at once.
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        continue;
      }
      auto it = handlers_.find(fd);
      if (it == handlers_.end()) continue;  // removed by an earlier handler of this batch
      // The copied shared_ptr keeps the handler alive while it runs, even if it removes its own
      // descriptor.
      auto handler = it->second;
      (*handler)(events[i].events);
    }
    if (after_) after_();
  }
  return true;
}

void EventLoop::stop() {
  // The flag goes first so that the woken loop finds it set; handlers left in the current batch
  // are skipped.
  stop_.store(true);
  wake();
}

void EventLoop::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace platform

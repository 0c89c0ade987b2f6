/*
 * Wraps a non-blocking inotify descriptor whose watches are told apart by the number add_watch
 * returns. read_events drains the queue and passes each event to a callback.
 */
#include "platform/inotify.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

namespace platform {

Inotify::Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

int Inotify::add_watch(const std::string& path, uint32_t mask) {
  return ::inotify_add_watch(fd_.get(), path.c_str(), mask);
}

void Inotify::remove_watch(int wd) {
  if (wd >= 0) ::inotify_rm_watch(fd_.get(), wd);
}

bool Inotify::read_events(const std::function<void(int, uint32_t, std::string_view)>& on_event) {
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    // EAGAIN means the queue is empty, so the caller can go on polling; false means the descriptor
    // is unusable.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      // The name is padded with NULs up to ev.len and points into buf, so it is valid only during
      // the callback.
      on_event(ev.wd, ev.mask, ev.len ? std::string_view(name, ::strnlen(name, ev.len)) : std::string_view());
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

}  // namespace platform

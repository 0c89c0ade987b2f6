#pragma once
// One inotify instance (non-blocking, close-on-exec) for a caller's event loop.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class Inotify {
 public:
  Inotify();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Watch descriptor, or -1 with errno set.
  int add_watch(const std::string& path, uint32_t mask);
  void remove_watch(int wd);

  // Reads every event that is waiting and hands each to `on_event` (`name`
  // is empty for events on the watched file itself). Returns false when the
  // descriptor failed.
  bool read_events(const std::function<void(int wd, uint32_t mask, std::string_view name)>& on_event);

 private:
  UniqueFd fd_;
};

}  // namespace platform

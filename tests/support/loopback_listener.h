#pragma once
// A TCP listener on 127.0.0.1 at a port the kernel chose and read back, so
// tests that run side by side never collide. With `fill_queue` its accept
// queue is filled first: further handshakes go unanswered, as with a device
// powered off behind a router.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace testutil {

struct LoopbackListener {
  platform::UniqueFd fd;  // invalid when the socket could not be set up
  sockaddr_in addr{};
  std::vector<platform::UniqueFd> fillers;  // the connections that fill the queue

  uint16_t port() const { return ntohs(addr.sin_port); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
};

inline LoopbackListener loopback_listener(int backlog, bool fill_queue = false) {
  LoopbackListener l;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof l.addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr) != 0 ||
      ::listen(fd.get(), backlog) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &len) != 0)
    return l;
  l.fd = std::move(fd);
  for (int i = 0; fill_queue && i < backlog + 3; ++i) {
    platform::UniqueFd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr);
    l.fillers.push_back(std::move(f));
  }
  return l;
}

}  // namespace testutil

/*
 * Opens a Unix stream socket on demand and matches a sent line to the next line received, by order
 * alone. Bytes after that newline stay buffered for the following command. A failed send, a
 * timeout or a closed peer drops the connection, and the next command connects again.
 */
#pragma once
// A client of a simulator's line-based control socket (one command line
// out, one reply line back).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace testutil {

class ControlClient {
 public:
  explicit ControlClient(std::string path = {}) : path_(std::move(path)) {}
  ~ControlClient() { close(); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  void set_path(const std::string& path) {
    // Without this, connect() would return early on the socket of the old path.
    close();
    path_ = path;
  }

  bool connect() {
    if (fd_ >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too, as size() + 1 bytes are copied.
    if (path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    // A partial reply from the previous connection must not prefix the first new one.
    in_.clear();
    return true;
  }

  // The reply line, or "" when there is none within `timeout`.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (fd_ < 0 && !connect()) return {};
    std::string out = line + "\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return drop();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        // With "OK 1\nOK" buffered, this returns "OK 1" and keeps "OK".
        std::string reply = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Closing here keeps a late reply from answering a later command.
      if (left.count() <= 0) return drop();
      pollfd p{fd_, POLLIN, 0};
      // An interrupted poll retries with only the time left.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return drop();
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string drop() {
    close();
    return {};
  }

  std::string path_;
  int fd_ = -1;
  std::string in_;
};

}  // namespace testutil

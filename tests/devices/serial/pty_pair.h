#pragma once
// A PTY pair standing in for a COM port: the SerDev opens the slave (a real
// tty) by a dev/<NAME> link in the test's KOLVANE_ROOT, and the test plays
// the device on the master. Closing the master is the port vanishing.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"
#include "support/test_util.h"

namespace testutil {

class PtyPair {
 public:
  // Opens a pair and links root/dev/<name> to its slave.
  PtyPair(const TempRoot& root, const std::string& name) : name_(name) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
    master_.reset(m);
    // Programs the test starts must not hold the master: closing it is the unplug.
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    char path[256];
    if (::ttyname_r(s, path, sizeof path) == 0) slave_ = path;
    struct termios t;
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::close(s);  // the port is the SerDev's to open
    std::filesystem::create_directories(root / "dev");
    link_ = root / ("dev/" + name);
    std::filesystem::create_symlink(slave_, link_);
  }
  bool ok() const { return master_.valid() && !slave_.empty(); }
  int master() const { return master_.get(); }
  const std::string& slave() const { return slave_; }
  const std::string& link() const { return link_; }
  const std::string& name() const { return name_; }

  // The device sends.
  bool send(const std::string& bytes) {
    return ::write(master(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // What the device received: reads until `count` bytes or the timeout.
  std::string receive(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(master(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The port vanishes (USB unplug).
  void unplug() { master_.reset(); }

 private:
  std::string name_;
  platform::UniqueFd master_;
  std::string slave_;
  std::string link_;
};

}  // namespace testutil

#pragma once
// Stands in for the modem-line ioctls of a real COM port, for ttys (PTYs)
// that have none. Lines are kept per tty path (the node an open descriptor
// refers to), so a test can drive a port it did not open itself.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace testutil {

class FakeSerialIo : public platform::SerialIo {
 public:
  bool canWait = true;    // false: waiting for changes is unsupported (EINVAL)
  bool hasModem = true;   // false: no modem lines at all (ENOTTY)
  int waitError = 0;      // non-zero: waiting fails with this errno (the status stays readable)
  bool canCount = true;   // false: no change counters (TIOCGICOUNT unsupported)

  // Input lines (CTS, DSR, ...) of the port at `path`; wakes waiters.
  void set_inputs(const std::string& path, int bits) {
    std::lock_guard<std::mutex> g(m_);
    change(ports_[path], bits);
  }
  // Changes that come one by one right after each status read of the port,
  // before the reader can start its next wait.
  void change_after_reads(const std::string& path, std::vector<int> inputs) {
    std::lock_guard<std::mutex> g(m_);
    ports_[path].after_read.assign(inputs.begin(), inputs.end());
  }
  // The port has vanished: every call on it fails with EIO.
  void unplug(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    ports_[path].gone = true;
    cv_.notify_all();
  }
  // A port at `path` from now on, no lines set (a path that had gone is
  // plugged again).
  void plug(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    ports_[path] = Port{};
  }
  int outputs(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    return ports_[path].bits & (platform::kModemDtr | platform::kModemRts);
  }
  int waits_started(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    return ports_[path].waits;
  }

  int get_modem(int fd, int& bits) override {
    std::lock_guard<std::mutex> g(m_);
    if (!hasModem) return ENOTTY;
    auto& p = ports_[path_of(fd)];
    if (p.gone) return EIO;
    bits = p.bits;
    if (!p.after_read.empty()) {
      change(p, p.after_read.front());
      p.after_read.pop_front();
    }
    return 0;
  }
  int set_modem(int fd, int bits, bool on) override {
    std::lock_guard<std::mutex> g(m_);
    if (!hasModem) return ENOTTY;
    auto& p = ports_[path_of(fd)];
    if (p.gone) return EIO;
    p.bits = on ? (p.bits | bits) : (p.bits & ~bits);
    return 0;
  }
  int wait_modem(int fd, int) override {
    std::unique_lock<std::mutex> g(m_);
    if (!hasModem) return ENOTTY;
    if (!canWait) return EINVAL;
    if (waitError) return waitError;
    const std::string path = path_of(fd);
    auto& p = ports_[path];
    ++p.waits;
    const unsigned start = p.changes;
    const pthread_t self = ::pthread_self();
    cv_.wait(g, [&] { return p.gone || p.changes != start || woken_.count(self); });
    if (woken_.erase(self)) return EINTR;
    return p.gone ? EIO : 0;
  }
  void wake(pthread_t thread) override {
    std::lock_guard<std::mutex> g(m_);
    woken_.insert(thread);
    cv_.notify_all();
  }
  int error_counts(int, platform::SerialErrorCounts&) override { return ENOTTY; }
  int line_counts(int fd, uint32_t& cts, uint32_t& dsr) override {
    std::lock_guard<std::mutex> g(m_);
    if (!hasModem || !canCount) return ENOTTY;
    auto& p = ports_[path_of(fd)];
    if (p.gone) return EIO;
    cts = p.cts_changes;
    dsr = p.dsr_changes;
    return 0;
  }

 private:
  struct Port {
    int bits = 0;
    unsigned changes = 0;
    int waits = 0;
    bool gone = false;
    uint32_t cts_changes = 0, dsr_changes = 0;
    std::deque<int> after_read;
  };
  // New input lines; counts and wakes waiters. m_ held.
  void change(Port& p, int bits) {
    const int old = p.bits;
    p.bits = (p.bits & (platform::kModemDtr | platform::kModemRts)) | bits;
    if ((old ^ p.bits) & platform::kModemCts) ++p.cts_changes;
    if ((old ^ p.bits) & platform::kModemDsr) ++p.dsr_changes;
    ++p.changes;
    cv_.notify_all();
  }
  static std::string path_of(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Port> ports_;
  std::set<pthread_t> woken_;
};

}  // namespace testutil

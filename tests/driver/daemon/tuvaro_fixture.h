#pragma once
// A real tuvaro process in a private KOLVANE_ROOT, clients of its sockets, and
// a pyserial application as a child process.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dravik/vsprequests.h>

#include "driver/iorequest.h"
#include "portapi/transport/vsp_client.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace tuvarotest {

using vspwire::Client;
using vspwire::Reply;

constexpr uint32_t kIoctl = static_cast<uint32_t>(tuvaro::MajorFunction::DeviceControl);

inline std::string run_dir(const testutil::TempRoot& root) { return root / "run/tuvaro"; }

inline std::unique_ptr<Client> connect(const std::string& path, uint32_t* status = nullptr, int pass_fd = -1) {
  uint32_t st = 0;
  auto c = Client::connect(path, st, vspwire::kHandshakeTimeoutMs, pass_fd);
  if (status) *status = st;
  return c;
}

class Tuvaro {
 public:
  explicit Tuvaro(const testutil::TempRoot& root) : root_(root) {}
  ~Tuvaro() {
    if (proc_) stop();
  }
  // Starts `tuvaro --foreground` and waits until the control device answers.
  bool start() {
    proc_ = std::make_unique<testutil::ChildProcess>(std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
    return testutil::wait_until([&] { return connect(control_path()) != nullptr; });
  }
  // SIGTERM; the exit code (-1 when it did not end).
  int stop() {
    proc_->signal(SIGTERM);
    int rc = proc_->wait(std::chrono::seconds(20));
    last_err_ = proc_->err();
    proc_.reset();
    return rc;
  }
  void kill() {
    proc_->signal(SIGKILL);
    proc_->wait();
    proc_.reset();
  }
  bool running() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  std::string control_path() const { return run_dir(root_) + "/KOLVANE-VSP-CONTROL"; }
  std::string port_path(const std::string& name) const { return run_dir(root_) + "/" + name; }
  std::string backdoor_path(const std::string& name) const { return run_dir(root_) + "/BackDoor." + name; }
  const std::string& stderr_text() const { return last_err_; }

 private:
  const testutil::TempRoot& root_;
  std::unique_ptr<testutil::ChildProcess> proc_;
  std::string last_err_;
};

// A port-name request on the control device: status, and the 4-byte answer.
inline uint32_t port_request(Client& control, uint32_t code, const std::string& name, uint32_t* answer = nullptr) {
  std::vector<uint8_t> in(name.begin(), name.end());
  in.push_back(0);
  bool four = code == IOCTL_CONTROL_GET_OPEN_COUNT || code == IOCTL_CONTROL_IS_VIRTUAL_PORT;
  Reply r = control.call(kIoctl, code, in, four ? 4 : 0);
  if (answer && r.output.size() == 4) std::memcpy(answer, r.output.data(), 4);
  return r.status;
}

// Back-door write of everything, resending what a full RxQ did not take.
inline bool backdoor_write_all(Client& bd, const std::vector<uint8_t>& data, size_t chunk = 65536) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(chunk, data.size() - pos);
    Reply r = bd.call(kIoctl, IOCTL_BACK_DOOR_WRITE, std::span<const uint8_t>(data.data() + pos, n), 0);
    if (r.status != 0) return false;
    pos += r.information;
  }
  return true;
}

inline std::vector<uint8_t> backdoor_read(Client& bd, uint32_t n) {
  return bd.call(kIoctl, IOCTL_BACK_DOOR_READ, {}, n).output;
}

inline std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + static_cast<size_t>(seed));
  return p;
}

inline std::string to_hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// pyserial, driven by serial_peer.py; or another program that speaks its
// line protocol (`argv`), such as serial_peer.py under kolvane-tty-run.
inline std::vector<std::string> pyserial_argv() {
  return {"/usr/bin/python3", KOLVANE_SOURCE_DIR "/tests/driver/daemon/serial_peer.py"};
}

class SerialPeer {
 public:
  SerialPeer() : proc_(pyserial_argv()) {}
  explicit SerialPeer(const std::vector<std::string>& argv) : proc_(argv) {}
  // Sends one command and returns its reply line ("timeout" if none came).
  std::string cmd(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    send(line);
    return reply(timeout);
  }
  void send(const std::string& line) { proc_.write_stdin(line + "\n"); }
  // Ends its input and waits for its exit code.
  int finish() {
    proc_.close_stdin();
    return proc_.wait();
  }
  std::string reply(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = proc_.out().find('\n', consumed_);
      if (nl != std::string::npos) {
        std::string reply = proc_.out().substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return reply;
      }
      if (proc_.out_ended()) return "ended; stderr: " + proc_.err();
      if (std::chrono::steady_clock::now() > deadline) return "timeout; stderr: " + proc_.err();
      proc_.drain(20);
    }
  }

 private:
  testutil::ChildProcess proc_;
  size_t consumed_ = 0;
};

}  // namespace tuvarotest

#pragma once
// Runs the LAN device simulator (tools/lansim) for a test in the test's
// KOLVANE_ROOT and talks to it over its control socket. The destructor
// stops it (SIGTERM, then SIGKILL after a bounded wait). Declare it after
// the TempRoot it lives in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/control_client.h"
#include "support/test_util.h"

namespace testutil {

class LanSim {
 public:
  // `args`: lansim's options, e.g. {"--channels", "1,2", "--heartbeat", "500"}.
  LanSim(std::string root, std::vector<std::string> args = {},
         std::string program = std::string(KOLVANE_BIN_DIR) + "/lansim")
      : root_(std::move(root)) {
    control_.set_path(root_ + "/run/lansim/control");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KOLVANE_ROOT=", 13) != 0) env_text.emplace_back(*e);
    env_text.push_back("KOLVANE_ROOT=" + root_);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Quiet unless the test runs verbosely: stdout carries only the port line.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent, SIGKILL);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ready_ = pid_ > 0 && wait_until([&] { return control_.command("ping") == "OK lansim"; }, std::chrono::seconds(10));
    if (ready_) {
      std::string reply = control_.command("port");
      port_ = reply.rfind("OK ", 0) == 0 ? static_cast<uint16_t>(std::atoi(reply.c_str() + 3)) : 0;
      ready_ = port_ != 0;
    }
  }
  ~LanSim() { stop(); }
  LanSim(const LanSim&) = delete;
  LanSim& operator=(const LanSim&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return control_.command(line, timeout);
  }
  bool ok(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return command(line, timeout).rfind("OK", 0) == 0;
  }

  // The key=value fields of "stats CHANNEL".
  std::map<std::string, std::string> stats(int channel) {
    std::map<std::string, std::string> out;
    std::string reply = command("stats " + std::to_string(channel));
    if (reply.rfind("OK ", 0) != 0) return out;
    std::istringstream words(reply.substr(3));
    for (std::string w; words >> w;) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
  }
  int clients() {
    std::string reply = command("clients");
    return reply.rfind("OK ", 0) == 0 ? std::atoi(reply.c_str() + 3) : -1;
  }

  // Byte `i` of the pattern that "gen" sends (that of serial_peer.py).
  static uint8_t pattern_byte(uint64_t i, uint8_t seed) { return uint8_t(i * 31 + (i >> 8) + seed); }

  void stop() {
    control_.close();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool gone = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
  }

 private:
  std::string root_;
  ControlClient control_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace testutil

#pragma once
// Runs the HID simulator (tools/hidsim) for a test in the test's KOLVANE_ROOT
// and talks to it over its control socket. The destructor stops it and makes
// sure its FUSE mount is gone, also when the test failed half-way or the
// simulator was killed. Declare it after the TempRoot it lives in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/control_client.h"
#include "support/test_util.h"

namespace testutil {

class HidSim {
 public:
  // Starts `program` (default: the built hidsim) for the root `root`.
  explicit HidSim(std::string root, std::string program = std::string(KOLVANE_BIN_DIR) + "/hidsim")
      : root_(std::move(root)) {
    mount_dir_ = root_ + "/run/hidsim/fs";
    control_ = root_ + "/run/hidsim/control";
    control_client_.set_path(control_);
    // Everything the child needs is made before fork: only exec runs after.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KOLVANE_ROOT=", 13) != 0) env_text.emplace_back(*e);
    env_text.push_back("KOLVANE_ROOT=" + root_);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // SIGTERM: hidsim then takes its FUSE mount down itself.
      end_with_parent(parent, SIGTERM);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ready_ = pid_ > 0 && wait_until([&] { return connect_control() && command("ping") == "OK hidsim"; },
                                    std::chrono::seconds(10));
  }
  ~HidSim() { stop(); }
  HidSim(const HidSim&) = delete;
  HidSim& operator=(const HidSim&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& mount_dir() const { return mount_dir_; }
  const std::string& control_path() const { return control_; }

  // Sends one command line; returns the reply line, or "" when there is none
  // within `timeout`.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return control_client_.command(line, timeout);
  }

  // "plug KIND OPTIONS" -> "hidrawN", or "" when the reply was not OK.
  std::string plug(const std::string& kind_and_options) {
    std::string reply = command("plug " + kind_and_options);
    return reply.rfind("OK ", 0) == 0 ? reply.substr(3) : std::string();
  }

  // Stops the simulator (SIGTERM, then SIGKILL after a bounded wait) and
  // removes a mount it left behind. Safe to call twice.
  void stop() {
    control_client_.close();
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
    if (is_mounted(mount_dir_)) {
      if (::umount2(mount_dir_.c_str(), MNT_DETACH) != 0) {
        std::string cmd = "fusermount3 -u -z '" + mount_dir_ + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) { /* reported by the mount checks of the tests */ }
      }
    }
  }

  // Kills the simulator without letting it clean up (for hygiene tests).
  void kill_hard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    control_client_.close();
  }

  static bool is_mounted(const std::string& dir) {
    std::ifstream mounts("/proc/mounts");
    std::string dev, mnt, rest;
    while (mounts >> dev >> mnt && std::getline(mounts, rest))
      if (mnt == dir) return true;
    return false;
  }

 private:
  bool connect_control() { return control_client_.connect(); }

  std::string root_;
  std::string mount_dir_;
  std::string control_;
  pid_t pid_ = -1;
  ControlClient control_client_;
  bool ready_ = false;
};

}  // namespace testutil

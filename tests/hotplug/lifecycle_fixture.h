#pragma once
// The life-cycle tests' fixture: kolvane in console or service mode (a
// notify socket stands in for systemd) beside real hidsim devices and tuvaro
// in a private KOLVANE_ROOT.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <dravik/serialdefs.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/unix_socket.h"
#include "ports/ports_fixture.h"
#include "status_format.h"

namespace lifecycletest {

using tuvarotest::SerialPeer;

// Ports of the stop-under-activity table; KOLVANE_LIFECYCLE_PORTS=64 for the
// large run by hand (it judges time: run it alone).
inline int port_count() {
  const char* n = std::getenv("KOLVANE_LIFECYCLE_PORTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 16;
}

inline std::string com(int i) { return "COM" + std::to_string(100 + i); }

inline std::string adapter_section(int n, const std::string& extra = "") {
  return "[" + std::to_string(n) + "]\nhid_vid=0x2f4a\nhid_pid=0x0001\n" + extra;
}

// `count` ports COM101..., each of its own adapter (serial S<i>), built
// whether or not the adapter is there.
inline std::pair<std::string, std::string> many_ports(int count) {
  std::string service, sections;
  for (int i = 1; i <= count; ++i) {
    service += std::to_string(i) + "=" + com(i) + "\n";
    sections += adapter_section(i, "hid_serial_num=S" + std::to_string(i) + "\ncreate_always=on\n");
  }
  return {service, sections};
}

// What must never follow the stop's last line: the work of a port worker.
inline bool worker_line_after_end(const std::string& log) {
  size_t end = log.find("end*******************");
  if (end == std::string::npos) return false;
  std::string after = log.substr(end);
  for (const char* w : {"Creating VSP port", "Starting worker threads", "start_device()", "ARRIVAL :", "REMOVAL :"})
    if (after.find(w) != std::string::npos) return true;
  return false;
}

class Lifecycle : public portstest::PortsTest {
 protected:
  void TearDown() override {
    if (service_) ::unsetenv("NOTIFY_SOCKET");
    PortsTest::TearDown();
  }

  void write_ini(const std::string& service, const std::string& sections) {
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\nlogoptions=flush\npriority=idle\n" +
                                   service + "\n" + sections);
  }
  // Starts kolvane as a service (a notify socket stands in for systemd) or
  // in console mode, and waits until it runs.
  void launch(bool service, const std::string& serviceKeys, const std::string& sections) {
    write_ini(serviceKeys, sections);
    service_ = service;
    std::vector<std::string> argv{KOLVANE_BIN_DIR "/kolvane"};
    if (service) {
      notify_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = root_ / "notify";
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    } else {
      argv.push_back("-console");
    }
    argv.push_back("-conf");
    argv.push_back(ini_);
    kolvane_ = std::make_unique<testutil::ChildProcess>(argv, err_);
    kolvane_->close_stdin();
    ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }, std::chrono::seconds(60))) << log();
  }

  std::string dev(const std::string& node) { return root_ / ("dev/" + node); }

  kolvanectl::ConfigReply config_reply() {
    kolvanectl::ConfigReply r;
    platform::UniqueFd fd = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_CONFIG");
    if (!fd) return r;
    std::string buf(1 << 16, '\0');
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return r;
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    kolvanectl::parse_config_reply(buf, r);
    return r;
  }
  bool worker_is(bool running, const std::string& path) {
    auto r = config_reply();
    return r.workers.size() == 1 && r.workers[0].running == running && r.workers[0].devicePath == path;
  }
  size_t log_count(const std::string& s) { return testutil::count_of(log(), s); }
  std::string log_tail() {
    std::string l = log();
    return l.size() > 6000 ? l.substr(l.size() - 6000) : l;
  }
  // Opens the port with pyserial and waits until the dispatcher saw its
  // purge (data before it goes with it).
  void open_app(SerialPeer& app, const std::string& port) {
    const std::string purged = "VSP[" + port + "]: VSP_EVENT_PURGE_RX";
    size_t purges = log_count(purged);
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " 9600 8 N 1"), "ok");
    ASSERT_TRUE(testutil::wait_until([&] { return log_count(purged) > purges; })) << log_tail();
  }

  bool service_ = false;
  platform::UniqueFd notify_;
};

}  // namespace lifecycletest

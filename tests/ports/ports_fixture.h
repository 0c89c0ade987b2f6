#pragma once
// The whole path in a private KOLVANE_ROOT: hidsim devices, the tuvaro
// daemon, the kolvane dispatcher in console mode, and serial applications
// (pyserial, or a native client of the port socket for the modem lines).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/daemon/tuvaro_fixture.h"
#include "support/child_process.h"
#include "support/hidsim.h"
#include "support/test_util.h"

namespace portstest {

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string& s) {
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// One of kolvane's per-port counters from `kolvanectl stats --prometheus`
// (metric "kolvane_port_<name>_total"; 0 while the port is not listed).
inline uint64_t port_counter(const std::string& name, const std::string& port, const std::string& kind = "com") {
  testutil::ChildProcess ctl({KOLVANE_BIN_DIR "/kolvanectl", "stats", "--prometheus"});
  ctl.close_stdin();
  ctl.wait(std::chrono::seconds(10));
  const std::string out = ctl.out();
  const std::string key = "kolvane_port_" + name + "_total{port=\"" + port + "\",kind=\"" + kind + "\"} ";
  const size_t at = out.find(key);
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size()));
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(sim_.ready()) << "hidsim did not start";
    ASSERT_TRUE(tuvaro_.start()) << "tuvaro did not start";
  }
  void TearDown() override {
    // A crash or a hang at shut-down fails the test that left kolvane running.
    if (kolvane_) {
      const int rc = stop_kolvane();
      const std::string console = testutil::read_file(err_);
      EXPECT_EQ(rc, 0) << "kolvane's exit at tear-down\n" << console.substr(console.size() - std::min<size_t>(console.size(), 4000));
    }
    // A sanitizer build of kolvane reports on its standard error.
    std::string err = testutil::read_file(err_);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  // Plugs a device; returns its node name (hidrawN).
  std::string plug(const std::string& kindAndOptions) {
    std::string node = sim_.plug(kindAndOptions);
    EXPECT_FALSE(node.empty()) << "plug " << kindAndOptions;
    return node;
  }
  std::string ok(const std::string& line) {
    std::string reply = sim_.command(line);
    EXPECT_EQ(reply.rfind("OK", 0), 0u) << line << " -> " << reply;
    return reply;
  }

  // Starts kolvane -console with `body` after the service section's log keys;
  // `wrapper` (a program and its arguments) runs it, when given.
  void start_kolvane(const std::string& service, const std::string& sections,
                     const std::vector<std::string>& wrapper = {}) {
    testutil::write_file(ini_, "[kolvane]\nlogfile=" + log_ + "\nlog_level=4\nlogoptions=flush\npriority=idle\n" +
                                   service + "\n" + sections);
    // The console echo and standard error go to a file nobody has to drain.
    std::vector<std::string> argv = wrapper;
    for (const char* a : {KOLVANE_BIN_DIR "/kolvane", "-console", "-conf"}) argv.push_back(a);
    argv.push_back(ini_);
    kolvane_ = std::make_unique<testutil::ChildProcess>(argv, err_);
    kolvane_->close_stdin();
    ASSERT_TRUE(testutil::wait_until([&] { return log_has("is running."); }, std::chrono::seconds(30))) << log();
  }
  // Ctrl+C; the exit code.
  int stop_kolvane() {
    kolvane_->signal(SIGINT);
    int rc = kolvane_->wait(std::chrono::seconds(60));
    kolvane_.reset();
    return rc;
  }

  std::string log() const { return testutil::read_file(log_); }
  bool log_has(const std::string& s) const { return log().find(s) != std::string::npos; }
  size_t log_count(const std::string& s) const { return testutil::count_of(log(), s); }
  std::string log_tail() const {
    const std::string l = log();
    return l.size() > 6000 ? l.substr(l.size() - 6000) : l;
  }
  bool wait_log(const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(10)) const {
    return testutil::wait_until([&] { return log_has(s); }, t);
  }

  // Opens dev/<port> with pyserial; returns once the dispatcher saw the
  // application's purge (pyserial purges its input after raising the lines:
  // device data that comes before the purge goes with it) and `ready()`
  // holds (the device side has raised its lines; the worker passes device
  // data on only then).
  void open_app(tuvarotest::SerialPeer& app, const std::string& port, const std::function<bool()>& ready,
                const std::string& settings = "9600 8 N 1") {
    const std::string purged = "VSP[" + port + "]: VSP_EVENT_PURGE_RX";
    const size_t purges = log_count(purged);
    ASSERT_EQ(app.cmd("open " + (root_ / ("dev/" + port)) + " " + settings), "ok");
    ASSERT_TRUE(testutil::wait_until([&] { return log_count(purged) > purges; }, std::chrono::seconds(20)))
        << log_tail();
    ASSERT_TRUE(testutil::wait_until(ready, std::chrono::seconds(20))) << log_tail();
  }
  // Opens dev/<port>; returns once the purge was seen and the adapter `node`
  // got DTR and RTS.
  void open_app(tuvarotest::SerialPeer& app, const std::string& port, const std::string& node) {
    open_app(app, port, [&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; });
  }

  // After a read of exactly what the adapter `node` sent: a marker byte it
  // sends next must be the very next byte the application gets, so extra or
  // duplicated bytes (which would come before it) fail.
  void expect_nothing_more(tuvarotest::SerialPeer& app, const std::string& node) {
    ok("adapter-data " + node + " text:~");
    EXPECT_EQ(app.cmd("read 1 5"), "7e") << "more came than was sent";
  }

  // A word of `state NODE` ("dtr" -> "1").
  std::string state(const std::string& node, const std::string& key) {
    std::istringstream words(sim_.command("state " + node));
    std::string w;
    while (words >> w)
      if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return {};
  }

  // Payload bytes of the adapter's output reports since the last call.
  Bytes adapter_payload(const std::string& node) {
    std::istringstream words(sim_.command("outputs " + node, std::chrono::seconds(30)));
    std::string w;
    words >> w >> w;  // OK <n>
    Bytes out;
    while (words >> w) {
      Bytes report = unhex(w);
      if (report.size() < 3) continue;
      size_t n = std::min<size_t>(report[2], report.size() - 3);
      out.insert(out.end(), report.begin() + 3, report.begin() + 3 + static_cast<long>(n));
    }
    return out;
  }

  // Adapter payload into `got` until `done()`; false (with what came) once
  // nothing more came for `stall` (sanitizer builds are slow).
  template <class Done>
  bool collect_adapter_until(const std::string& node, Bytes& got, Done done,
                             std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    for (size_t seen = got.size(); !done(); seen = got.size()) {
      if (!testutil::wait_until([&] {
            Bytes more = adapter_payload(node);
            got.insert(got.end(), more.begin(), more.end());
            return done() || got.size() > seen;
          }, stall))
        return false;
    }
    return true;
  }
  bool collect_adapter(const std::string& node, Bytes& got, size_t n,
                       std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    return collect_adapter_until(node, got, [&] { return got.size() >= n; }, stall);
  }

  // True once the adapter has given no input for a second although some is
  // left: its reader (kolvane) has paused.
  bool wait_input_paused(const std::string& node, std::chrono::milliseconds t = std::chrono::seconds(60)) {
    std::string inputs;
    auto changed = std::chrono::steady_clock::now();
    return testutil::wait_until([&] {
      std::string now = state(node, "inputs");
      if (now != inputs) {
        inputs = now;
        changed = std::chrono::steady_clock::now();
      }
      return now != "0" && std::chrono::steady_clock::now() - changed > std::chrono::seconds(1);
    }, t);
  }

  // Queues `data` at the adapter as input reports (hex over the control socket).
  void adapter_send(const std::string& node, const Bytes& data, const std::string& extra = "") {
    for (size_t pos = 0; pos < data.size(); pos += 32768) {
      Bytes part(data.begin() + static_cast<long>(pos),
                 data.begin() + static_cast<long>(std::min(data.size(), pos + 32768)));
      ok("adapter-data " + node + " " + tuvarotest::to_hex(part) + extra);
    }
  }

  testutil::TempRoot root_;
  testutil::HidSim sim_{root_.path()};
  tuvarotest::Tuvaro tuvaro_{root_};
  std::string ini_ = root_ / "kolvane.ini";
  std::string log_ = root_ / "kolvane.log";
  std::string err_ = root_ / "kolvane.console";
  std::unique_ptr<testutil::ChildProcess> kolvane_;
};

}  // namespace portstest

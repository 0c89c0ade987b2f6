// `kolvanectl trace` on a served port: hidsim adapter, tuvaro, kolvane
// -console and a pyserial application in a private KOLVANE_ROOT.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "ports/ports_fixture.h"

namespace {

using tuvarotest::SerialPeer;

constexpr const char* kAdapterSection = "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";

class TraceE2E : public portstest::PortsTest {
 protected:
  // kolvanectl trace, its output read as it comes.
  std::unique_ptr<testutil::ChildProcess> trace(const std::vector<std::string>& args = {},
                                                const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (const char* a : {KOLVANE_BIN_DIR "/kolvanectl", "trace", "COM5"}) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<testutil::ChildProcess>(argv);
    p->close_stdin();
    return p;
  }
  // Reads the trace's output until it holds `text` after `from`; its position or npos.
  size_t wait_trace(testutil::ChildProcess& p, const std::string& text, size_t from = 0,
                    std::chrono::milliseconds t = std::chrono::seconds(20)) {
    size_t at = std::string::npos;
    testutil::wait_until([&] {
      p.drain(20);
      for (size_t before = 0; p.out().size() > before;) {  // all that waits, not a pipe's worth a turn
        before = p.out().size();
        p.drain(0);
      }
      at = p.out().find(text, from);
      return at != std::string::npos;
    }, t);
    return at;
  }
};

TEST_F(TraceE2E, ScanAndReplyInOrderWithTheirDirectionsAndALineChange) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  auto t = trace();
  ASSERT_NE(wait_trace(*t, "OK tracing COM5: no application has the port open\n"), std::string::npos)
      << t->out() << t->err();
  SerialPeer app;
  open_app(app, "COM5", node);
  ok("adapter-data " + node + " text:\"4711\\r\" cts=1");
  EXPECT_EQ(app.cmd("read 5 5"), "343731310d");
  EXPECT_EQ(app.cmd("write 41434b0d"), "ok 4");
  ok("adapter-data " + node + " text:x");  // a report with CTS off
  EXPECT_EQ(app.cmd("read 1 5"), "78");
  const size_t opened = wait_trace(*t, "open: the application opened the port\n");
  const size_t lines = wait_trace(*t, "app->device lines RTS on DTR on\n");
  const size_t scan = wait_trace(*t, "device->app 5 bytes \"4711\\r\"\n");
  const size_t ctsOn = wait_trace(*t, "device->app lines CTS on");
  const size_t reply = wait_trace(*t, "app->device 4 bytes \"ACK\\r\"\n");
  const size_t ctsOff = wait_trace(*t, "device->app lines CTS off", ctsOn);
  EXPECT_EQ(app.cmd("close"), "ok");
  const size_t closed = wait_trace(*t, "close: the application closed the port\n");
  for (size_t at : {opened, lines, scan, ctsOn, reply, ctsOff, closed}) ASSERT_NE(at, std::string::npos) << t->out();
  EXPECT_LT(opened, lines) << t->out();
  EXPECT_LT(opened, scan) << t->out();
  EXPECT_LT(ctsOn, scan) << "the line comes with the scan's report\n" << t->out();
  EXPECT_LT(scan, reply) << t->out();
  EXPECT_LT(ctsOff, closed) << t->out();
  // The trace ends with the service.
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_EQ(t->wait(std::chrono::seconds(20)), 0) << t->err();
  EXPECT_TRUE(t->err().empty()) << t->err();
}

TEST_F(TraceE2E, TimesSinceTheOpenAndAHexDump) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  auto t = trace({"--hex", "--since-open"});
  ASSERT_NE(wait_trace(*t, "OK tracing COM5: the application has the port open since "), std::string::npos)
      << t->out() << t->err();
  ok("adapter-data " + node + " text:AB");
  EXPECT_EQ(app.cmd("read 2 5"), "4142");
  EXPECT_NE(wait_trace(*t, " device->app 2 bytes \"AB\"\n    0000  41 42"), std::string::npos) << t->out();
  EXPECT_EQ(t->out().find("\n+"), t->out().find('\n')) << "stamps count from the open\n" << t->out();
}

// A trace client that stops reading for 10 s: the application still gets
// every byte, and the client is told how many records it lost.
TEST_F(TraceE2E, AStalledClientLosesRecordsNeverData) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  SerialPeer app;
  open_app(app, "COM5", node);
  auto t = trace();
  ASSERT_NE(wait_trace(*t, "OK tracing COM5"), std::string::npos) << t->out() << t->err();
  t->signal(SIGSTOP);
  const auto resume = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const size_t kSize = 512 * 1024;
  app.send("recvpattern " + std::to_string(kSize) + " 60");
  adapter_send(node, tuvarotest::pattern(kSize, 1));
  EXPECT_EQ(app.reply(std::chrono::seconds(90)), "ok " + std::to_string(kSize)) << log_tail();
  EXPECT_LT(std::chrono::steady_clock::now(), resume) << "the data waited for the stopped trace client";
  // The client's stall is the case under test: it lasts its 10 s.
  std::this_thread::sleep_until(resume);
  t->signal(SIGCONT);
  // A record made while the ring is still full is skipped too, so the
  // marker is sent again until the trace, caught up, shows it.
  size_t end = std::string::npos;
  for (int i = 0; i < 30 && end == std::string::npos; ++i) {
    ok("adapter-data " + node + " text:END");
    EXPECT_EQ(app.cmd("read 3 5"), "454e44");
    end = wait_trace(*t, "device->app 3 bytes \"END\"\n", 0, std::chrono::seconds(1));
  }
  ASSERT_NE(end, std::string::npos) << t->out().substr(t->out().size() > 2000 ? t->out().size() - 2000 : 0);
  // Every loss is reported, before the record that follows it.
  uint64_t skipped = 0;
  std::istringstream lines(t->out());
  for (std::string line; std::getline(lines, line);)
    if (size_t at = line.find(" -- "); at != std::string::npos && line.find(" skipped (this trace client read too slowly)") != std::string::npos)
      skipped += std::stoull(line.substr(at + 4));
  EXPECT_GT(skipped, 0u) << t->out().substr(0, 2000);
  EXPECT_TRUE(wait_log("Trace of COM5 started")) << log_tail();
  EXPECT_FALSE(log_has("dropped")) << log_tail();
  t->signal(SIGTERM);
  EXPECT_TRUE(wait_log("Trace of COM5 ended (")) << "the subscription ends with its client\n" << log_tail();
}

TEST_F(TraceE2E, OthersThanRootAndTheGroupAreRefused) {
  plug("adapter");
  start_kolvane("1=COM5", kAdapterSection);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // nobody may reach the socket, not its traces
  auto t = trace({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(t->wait(std::chrono::seconds(20)), 1) << t->out() << t->err();
  EXPECT_EQ(t->err(), "kolvanectl: tracing a port is for root and members of the kolvane group (uid 65534 is neither)\n");
  EXPECT_EQ(t->out(), "");
  auto none = trace({"--bogus"});
  EXPECT_EQ(none->wait(std::chrono::seconds(20)), 2);
  testutil::ChildProcess other({KOLVANE_BIN_DIR "/kolvanectl", "trace", "COM9"});
  other.close_stdin();
  EXPECT_EQ(other.wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(other.err(), "kolvanectl: no port named COM9 is served\n");
}

}  // namespace

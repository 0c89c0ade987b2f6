// Faults of the dispatcher process with real peers: kolvane killed with
// SIGKILL and started again while tuvaro and the applications stay, and a
// log file system that runs full while ports carry data.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/unix_socket.h"
#include "ports/ports_fixture.h"
#include "support/pipe_client.h"
#include "support/small_tmpfs.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

std::string tail(const std::string& text, size_t n = 8000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

using testutil::count_of;

std::string adapter_section(int n, const std::string& serial, const std::string& extra = "") {
  return "[" + std::to_string(n) + "]\nhid_vid=0x2f4a\nhid_pid=0x0001\nhid_serial_num=" + serial + "\n" + extra;
}

class DispatcherFaults : public portstest::PortsTest {
 protected:
  // SIGKILL, as an out-of-memory kill or a hard crash would end it.
  void kill_kolvane() {
    kolvane_->signal(SIGKILL);
    kolvane_->wait();
    kolvane_.reset();
  }
  // Starts kolvane again as systemd's Restart= would; the earlier run's log
  // is kept aside so that the waits see only the new run's lines.
  void restart_kolvane(const std::string& service, const std::string& sections, int run) {
    std::filesystem::rename(log_, log_ + "." + std::to_string(run));
    start_kolvane(service, sections);
  }

  // What kolvane -console printed: every log line, also those a full disk
  // kept out of the log file, and the notices.
  std::string console() const { return testutil::read_file(err_); }

  // Device data is dropped (as specified) until the worker has raised DTR
  // and RTS on the device after the application's open; each worker logs
  // "DTR=1" and "RTS=1" when it does. Waits until `n` such pairs are logged.
  bool wait_lines_on(size_t n) const {
    return testutil::wait_until([&] { return log_count(": DTR=1") >= n && log_count(": RTS=1") >= n; });
  }

  // Opens dev/<port>; returns once the purge was seen and the worker raised
  // the device's lines.
  void open_app(SerialPeer& app, const std::string& port) {
    const size_t lines = std::min(log_count(": DTR=1"), log_count(": RTS=1"));
    PortsTest::open_app(app, port, [&] { return log_count(": DTR=1") > lines && log_count(": RTS=1") > lines; });
  }

  // `n` bytes each way, checked byte for byte.
  void round_trip(SerialPeer& app, const std::string& node, size_t n) {
    app.send("recvpattern " + std::to_string(n) + " 60");
    adapter_send(node, tuvarotest::pattern(n, 1));
    EXPECT_EQ(app.reply(std::chrono::seconds(90)), "ok " + std::to_string(n)) << tail(console());
    adapter_payload(node);
    EXPECT_EQ(app.cmd("sendpattern " + std::to_string(n)), "ok " + std::to_string(n));
    Bytes got;
    ASSERT_TRUE(collect_adapter(node, got, n)) << "stalled at " << got.size() << "\n" << tail(console());
    EXPECT_TRUE(got == tuvarotest::pattern(n, 2)) << "application -> device bytes differ";
  }

  // The status socket's reply ("" when it does not answer within 10 s).
  std::string status() {
    platform::UniqueFd fd = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_STATUS");
    if (!fd) return {};
    if (::send(fd.get(), "STATUS", 6, MSG_NOSIGNAL) != 6) return {};
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    std::string out(65536, '\0');
    ssize_t r = ::recv(fd.get(), out.data(), out.size(), 0);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return out;
  }
};

// COM5's application holds its port through the restart, COM6's closes it
// while the dispatcher is gone and opens it again afterwards, pipe7's client
// reconnects to the new endpoint sockets. Twice, so that the second start
// also finds what a restarted run left.
TEST_F(DispatcherFaults, KilledDispatcherRestartsAndItsApplicationsCarryOn) {
  std::string a = plug("adapter serial=RU0001");
  std::string b = plug("adapter serial=RU0002");
  std::string c = plug("adapter serial=RU0003");
  const std::string service = "1=COM5\n2=COM6\n3=pipe7";
  const std::string sections =
      adapter_section(1, "RU0001") + adapter_section(2, "RU0002") + adapter_section(3, "RU0003", "cte_mode=on\n");
  start_kolvane(service, sections);
  SerialPeer holds, reopens;
  open_app(holds, "COM5");
  open_app(reopens, "COM6");
  round_trip(holds, a, 4096);
  round_trip(reopens, b, 4096);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("restart " + std::to_string(run));
    kill_kolvane();
    // The ports are tuvaro's: they stay, and so do the applications' opens.
    EXPECT_TRUE(std::filesystem::exists(root_ / "dev/COM5"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "dev/COM6"));
    EXPECT_EQ(reopens.cmd("close"), "ok");

    restart_kolvane(service, sections, run);
    EXPECT_TRUE(log_has("Using previously created VSP port COM5")) << log();
    EXPECT_TRUE(log_has("Using previously created VSP port COM6")) << log();
    EXPECT_FALSE(log_has("Unable to create pipe")) << log();
    EXPECT_FALSE(log_has("Unable to create the status socket")) << log();

    // The application that kept its port is seen at once.
    ASSERT_TRUE(wait_log("VSP[COM5]: VSP_EVENT_OPEN_CLOSE : Port has been opened")) << log();
    ASSERT_TRUE(wait_lines_on(1)) << log();
    round_trip(holds, a, 4096);
    open_app(reopens, "COM6");
    round_trip(reopens, b, 4096);

    // The pipe endpoint listens on fresh sockets.
    testutil::PipeClient pipe(root_.path(), "pipe7");
    ASSERT_TRUE(pipe.connected()) << log();
    ASSERT_TRUE(wait_log("pipe::New client has been connected.")) << log();
    ok("adapter-data " + c + " text:\"after restart\"");
    EXPECT_EQ(pipe.data(13), "after restart");

    std::string st = status();
    EXPECT_NE(st.find("KOLVANE-STATUS 1\n"), std::string::npos) << st;
    EXPECT_NE(st.find("COM5\t"), std::string::npos) << st;
  }

  EXPECT_EQ(holds.cmd("close"), "ok");
  EXPECT_EQ(reopens.cmd("close"), "ok");
  ASSERT_TRUE(wait_log("VSP[COM5]: VSP_EVENT_OPEN_CLOSE : Port has been closed")) << log();
  ASSERT_TRUE(wait_log("VSP[COM6]: VSP_EVENT_OPEN_CLOSE : Port has been closed")) << log();
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5")) << log();
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM6")) << log();
}

// The two halves of a pipe endpoint belong to one client: halves from two
// users are both closed, a lone half is closed after a few seconds, and the
// endpoint then serves a proper client.
TEST_F(DispatcherFaults, PipeHalvesFromDifferentUsersOrALoneHalfAreClosed) {
  struct group* dialout = ::getgrnam("dialout");
  struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !dialout || !nobody) GTEST_SKIP() << "needs root, the group dialout and the user nobody";
  ::chmod(root_.path().c_str(), 0755);
  std::string c = plug("adapter serial=RU0003");
  start_kolvane("3=pipe7", adapter_section(3, "RU0003", "cte_mode=on\n"));
  const std::string dir = root_ / "run/kolvane/pipe/";
  ASSERT_TRUE(testutil::wait_until([&] { return std::filesystem::exists(dir + "KOLVANE_OUTGOING_pipe7"); }));
  auto closed_by_peer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char b[64];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
  };

  // Another member of the group dialout takes the outgoing half.
  platform::UniqueFd in = platform::connect_seqpacket(dir + "KOLVANE_INCOMING_pipe7");
  ASSERT_TRUE(in.valid());
  testutil::ChildProcess other({"/usr/bin/python3", "-c",
                                "import os, socket, sys\n"
                                "os.setgroups([int(sys.argv[2])]); os.setgid(int(sys.argv[2])); "
                                "os.setuid(int(sys.argv[3]))\n"
                                "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                "s.connect(sys.argv[1])\n"
                                "s.settimeout(20)\n"
                                "print('eof' if s.recv(4096) == b'' else 'data', flush=True)\n",
                                dir + "KOLVANE_OUTGOING_pipe7", std::to_string(dialout->gr_gid),
                                std::to_string(nobody->pw_uid)});
  EXPECT_TRUE(closed_by_peer(in.get())) << log();
  EXPECT_EQ(other.wait(), 0) << other.err();
  EXPECT_EQ(other.out(), "eof\n");
  EXPECT_TRUE(wait_log("were opened by different users")) << log();

  // One half alone is not kept.
  ASSERT_TRUE(testutil::wait_until([&] { return std::filesystem::exists(dir + "KOLVANE_INCOMING_pipe7"); }));
  platform::UniqueFd lone = platform::connect_seqpacket(dir + "KOLVANE_INCOMING_pipe7");
  ASSERT_TRUE(lone.valid());
  EXPECT_TRUE(closed_by_peer(lone.get())) << log();
  EXPECT_TRUE(wait_log("was opened within 4 s; closed")) << log();

  // A client with both halves is served.
  testutil::PipeClient pipe(root_.path(), "pipe7");
  ASSERT_TRUE(pipe.connected()) << log();
  ASSERT_TRUE(wait_log("pipe::New client has been connected.")) << log();
  ok("adapter-data " + c + " text:\"paired\"");
  EXPECT_EQ(pipe.data(6), "paired");
  EXPECT_EQ(stop_kolvane(), 0);
}

// Killed while an application streams to its device: what reached the
// device before is exact, the application's write does not hang (the new run
// takes what tuvaro queued meanwhile), what comes after the restart is the
// stream's exact tail, and then data is exact again both ways.
TEST_F(DispatcherFaults, KilledWhileAnApplicationStreamsToItsDevice) {
  std::string a = plug("adapter serial=RU0001");
  start_kolvane("1=COM5", adapter_section(1, "RU0001"));
  SerialPeer app;
  open_app(app, "COM5");
  adapter_payload(a);
  const size_t kStream = 1 << 20;
  app.send("sendpattern " + std::to_string(kStream));
  Bytes before;
  ASSERT_TRUE(collect_adapter(a, before, 32768)) << before.size();
  kill_kolvane();
  Bytes more = adapter_payload(a);
  before.insert(before.end(), more.begin(), more.end());
  ASSERT_LT(before.size(), kStream) << "the stream was over before the kill";
  Bytes expected = tuvarotest::pattern(kStream, 2);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), expected.begin())) << "bytes before the kill differ";

  restart_kolvane("1=COM5", adapter_section(1, "RU0001"), 1);
  ASSERT_TRUE(wait_lines_on(1)) << log();
  EXPECT_EQ(app.reply(std::chrono::seconds(120)), "ok " + std::to_string(kStream)) << tail(console());
  // The rest of the stream (less what the restart dropped) comes; a marker
  // that the pattern does not hold tells its end.
  const std::string marker = "--end of the stream, kolvane restarted--";
  EXPECT_EQ(app.cmd("write " + tuvarotest::to_hex(Bytes(marker.begin(), marker.end()))),
            "ok " + std::to_string(marker.size()));
  // Up to the whole stream may be queued ahead of the marker (the new run
  // reads it from tuvaro faster than the adapter takes it): waited for while
  // it keeps coming.
  Bytes after;
  ASSERT_TRUE(collect_adapter_until(a, after, [&] {
    return after.size() >= marker.size() && std::equal(marker.begin(), marker.end(), after.end() - marker.size());
  })) << after.size() << "\n" << tail(console());
  // Lost is the old run's backlog (read from tuvaro, not yet at the
  // device); the new run leaves the transmit queue alone until its endpoint
  // runs, so the rest is the stream's exact tail.
  const size_t tail_size = after.size() - marker.size();
  // The application's write blocked at the kill with most of the stream
  // still to go: the new run delivers some of it, and nothing twice.
  EXPECT_GT(tail_size, 0u) << "nothing of the stream came after the restart";
  EXPECT_LE(before.size() + tail_size, kStream) << "bytes before the kill came again after the restart";
  // The kill loses at most what the old run held of the application's bytes.
  EXPECT_LE(kStream - before.size() - tail_size, size_t{64} << 10) << "more lost than the dispatcher holds";
  EXPECT_EQ(std::memcmp(after.data(), expected.data() + (kStream - tail_size), tail_size), 0)
      << "bytes after the restart are not the stream's tail";
  std::printf("stream of %zu bytes: %zu before the kill, %zu after the restart, %zu lost\n", kStream, before.size(),
              tail_size, kStream - before.size() - tail_size);
  round_trip(app, a, 4096);
  EXPECT_EQ(app.cmd("close"), "ok");
}

// A create-always port is made before its device exists; after a kill the
// new run finds it, an application holds it meanwhile, and the device that
// comes later is served through it.
TEST_F(DispatcherFaults, CreateAlwaysPortIsReusedAfterAKillAndServedWhenItsDeviceComes) {
  const std::string sections = adapter_section(1, "RU0001", "create_always=on\n");
  start_kolvane("1=COM5", sections);
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + (root_ / "dev/COM5") + " 9600 8 N 1"), "ok");
  kill_kolvane();
  restart_kolvane("1=COM5", sections, 1);
  EXPECT_TRUE(log_has("Using previously created VSP port COM5")) << log();
  std::string a = plug("adapter serial=RU0001");
  ASSERT_TRUE(wait_log("VSP[COM5]: VSP_EVENT_OPEN_CLOSE : Port has been opened")) << log();
  ASSERT_TRUE(wait_lines_on(1)) << log();
  round_trip(app, a, 4096);
  EXPECT_EQ(app.cmd("close"), "ok");
  ASSERT_TRUE(wait_log("VSP[COM5]: VSP_EVENT_OPEN_CLOSE : Port has been closed")) << log();
  EXPECT_EQ(stop_kolvane(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "dev/COM5")) << log();
}

// The log's file system runs full while a port carries data: the port goes
// on byte for byte, the dispatcher says so once (console mode: on its
// standard error; as a service: in syslog) and once more when its lines get
// through again; the log then marks the gap and holds no line cut in two.
TEST_F(DispatcherFaults, FullLogDiskKeepsThePortServedAndIsToldOnce) {
  testutil::SmallTmpfs fs(root_ / "logfs", 512 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  log_ = fs / "kolvane.log";
  std::string a = plug("adapter serial=RU0001");
  start_kolvane("1=COM5", adapter_section(1, "RU0001"));
  SerialPeer app;
  open_app(app, "COM5");
  round_trip(app, a, 4096);

  ASSERT_TRUE(fs.fill());
  // At log level 4 every block on the way is a line: hundreds of lost lines.
  round_trip(app, a, 65536);
  round_trip(app, a, 65536);
  const std::string full = "kolvane: cannot write the log file \"" + log_ + "\": " + std::strerror(ENOSPC) +
                           "; log lines are lost until it can be written again\n";
  const std::string again = "kolvane: the log file \"" + log_ + "\" is written again\n";
  EXPECT_EQ(count_of(console(), full), 1u) << console().substr(0, 2000);
  EXPECT_EQ(count_of(console(), again), 0u);

  fs.release();
  round_trip(app, a, 4096);
  EXPECT_TRUE(testutil::wait_until([&] { return count_of(console(), again) == 1; }));
  EXPECT_EQ(count_of(console(), full), 1u);
  EXPECT_EQ(count_of(log(), "WARN  :Log lines were lost: the log file could not be written ("), 1u);
  EXPECT_TRUE(log_has("COM5->HIDDEV:")) << "lines after the gap";
  const std::regex stamp(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] )");
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    std::string rest = line.size() > 1 ? line.substr(1) : std::string();
    EXPECT_FALSE(std::regex_search(rest, m, stamp)) << "a cut line: " << line;
  }

  EXPECT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(stop_kolvane(), 0);
}

}  // namespace

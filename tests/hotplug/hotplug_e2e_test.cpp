// Devices coming and going under a running dispatcher, the configuration pipe
// and the status socket, and the named-pipe endpoint: real hidsim devices,
// tuvaro, kolvane -console and clients in a private KOLVANE_ROOT.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dravik/serialdefs.h>

#include "dispatcher/core/ipipe_packet.h"
#include "platform/unix_socket.h"
#include "ports/ports_fixture.h"
#include "status_format.h"
#include "support/pipe_client.h"

namespace {

using portstest::Bytes;
using tuvarotest::SerialPeer;

// Plays devices in and out under a running dispatcher and watches the effect from each side: the
// adapter through hidsim, the application through pyserial or a pipe client, and the dispatcher
// through its log, its configuration pipe and /proc. A test plugs adapters, starts the dispatcher
// with sections built here, and polls until the expected state shows, since arrival and removal
// are handled in the background. Section n matches by vendor and product ID, and by serial number
// too when one is given, which adapters of the same kind need to be told apart. The log keeps
// growing during a test, so repeated events are counted rather than just looked for.
std::string adapter_section(int n, const std::string& serial = "", bool always = false) {
  std::string s = "[" + std::to_string(n) + "]\nhid_vid=0x2f4a\nhid_pid=0x0001\n";
  if (!serial.empty()) s += "hid_serial_num=" + serial + "\n";
  if (always) s += "create_always=on\n";
  return s;
}

// Threads, descriptors and resident memory (KiB) of a process.
struct Usage {
  int threads = 0;
  int fds = 0;
  long rssKb = 0;
};
// Takes the numbers from /proc, so the process needs no help of its own. For a process that is
// gone the files cannot be opened and the counts stay 0.
Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads word by word; the words of other lines, and the unit behind the memory size, match no
  // key and are passed over.
  while (status >> key) {
    if (key == "Threads:") status >> u.threads;
    else if (key == "VmRSS:") status >> u.rssKb;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++u.fds;
  return u;
}

class Hotplug : public portstest::PortsTest {
 protected:
  std::string dev(const std::string& node) { return root_ / ("dev/" + node); }

  // One reply of the configuration pipe, decoded.
  kolvanectl::ConfigReply config_reply() {
    kolvanectl::ConfigReply r;
    platform::UniqueFd fd = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_CONFIG");
    EXPECT_TRUE(fd.valid()) << std::strerror(errno);
    if (!fd) return r;
    std::string buf(1 << 16, '\0');
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(kolvanectl::parse_config_reply(buf, r)) << buf.size() << " bytes";
    return r;
  }
  bool worker_is(size_t i, bool running, const std::string& path) {
    auto r = config_reply();
    return r.workers.size() > i && r.workers[i].running == running && r.workers[i].devicePath == path;
  }
  std::string run(const std::string& command) {
    testutil::ChildProcess p({"/bin/sh", "-c", command});
    p.close_stdin();
    p.wait(std::chrono::seconds(30));
    return p.out();
  }
};

TEST_F(Hotplug, UnplugStopsThePortAndReplugOnAnotherNodeServesItAgain) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", adapter_section(1));
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(0, true, dev(node)); })) << log();
  SerialPeer app;
  open_app(app, "COM5", node);
  ok("adapter-data " + node + " text:\"one\\r\"");
  EXPECT_EQ(app.cmd("read 4 5"), "6f6e650d");
  expect_nothing_more(app, node);

  ok("unplug " + node);
  ASSERT_TRUE(wait_log("REMOVAL : DevPath " + dev(node))) << log();
  EXPECT_TRUE(wait_log("Device found, trying to stop:")) << log();
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(0, false, "<wrong path>"); })) << log();
  EXPECT_TRUE(std::filesystem::exists(root_ / "dev/COM5")) << "the virtual port stays for the application";
  // While its device is away the port drops what the application writes,
  // however much of it: the application's writes go on.
  const size_t kAway = 1 << 20;
  EXPECT_EQ(app.cmd("sendpattern " + std::to_string(kAway), std::chrono::seconds(60)), "ok " + std::to_string(kAway))
      << log_tail();

  std::string keyboard = plug("keyboard");  // takes the freed node number
  std::string again = plug("adapter");
  ASSERT_NE(again, node);
  ASSERT_TRUE(wait_log("ARRIVAL : DevPath " + dev(again))) << log();
  EXPECT_TRUE(wait_log("        Device found")) << log();
  ASSERT_TRUE(testutil::wait_until([&] { return worker_is(0, true, dev(again)); })) << log();
  ASSERT_TRUE(testutil::wait_until([&] { return state(again, "dtr") == "1" && state(again, "rts") == "1"; }))
      << sim_.command("state " + again) << "\n" << log_tail();
  ok("adapter-data " + again + " text:\"two\\r\"");
  EXPECT_EQ(app.cmd("read 4 5"), "74776f0d");
  expect_nothing_more(app, again);

  plug("adapter vid=0x1234 pid=0x5678");
  EXPECT_TRUE(wait_log("        Device not found or not configured")) << log();
  ok("unplug " + keyboard);
  EXPECT_TRUE(wait_log("REMOVAL : DevPath " + dev(keyboard))) << log();
  EXPECT_EQ(app.cmd("close"), "ok");
}

TEST_F(Hotplug, HundredPlugCyclesLeaveNoThreadsDescriptorsOrMemoryBehind) {
  start_kolvane("1=COM5", adapter_section(1, "", true));
  // The counts cover the whole log, so cycle i waits for the i-th start and then the i-th stop.
  // That keeps a quick replug from overtaking the dispatcher.
  auto cycle = [&](int i) {
    std::string node = plug("adapter");
    ASSERT_TRUE(testutil::wait_until([&] { return log_count("start_device() :Device started") >= size_t(i); }))
        << "cycle " << i << "\n" << log_tail();
    ok("unplug " + node);
    ASSERT_TRUE(testutil::wait_until([&] { return log_count("stop_device() : Device") >= size_t(i); }))
        << "cycle " << i << "\n" << log_tail();
  };
  for (int i = 1; i <= 10; ++i) cycle(i);  // warm-up: allocator pools, log buffers
  // An ASSERT inside the lambda leaves only the lambda, so the test has to ask for the failure
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  Usage before = usage_of(kolvane_->pid());
  for (int i = 11; i <= 110; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  // The 100 cycles make small losses visible: one descriptor lost per cycle would show as 100
  // more. Memory may grow by less than 2048 KiB, about 20 KiB per cycle.
  Usage after = usage_of(kolvane_->pid());
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine: RSS says nothing there.)
  EXPECT_LT(after.rssKb - before.rssKb, 2048) << before.rssKb << " KiB -> " << after.rssKb << " KiB";
#endif
  std::printf("100 plug/unplug cycles: threads %d -> %d, descriptors %d -> %d, RSS %ld -> %ld KiB\n", before.threads,
              after.threads, before.fds, after.fds, before.rssKb, after.rssKb);
}

// Eight ports whose adapters come at once: every port runs once SetUp is
// through; all() asks the configuration pipe whether every worker runs (or
// none does).
class Burst : public Hotplug {
 protected:
  static constexpr int kPorts = 8;
  void SetUp() override {
    Hotplug::SetUp();
    if (HasFatalFailure()) return;
    std::string service, sections;
    for (int i = 1; i <= kPorts; ++i) {
      service += std::to_string(i) + "=COM" + std::to_string(10 + i) + "\n";
      sections += adapter_section(i, "RB" + std::to_string(i), true);
    }
    start_kolvane(service, sections);
    if (HasFatalFailure()) return;
    for (int i = 1; i <= kPorts; ++i) ok("plug adapter serial=RB" + std::to_string(i));
    ASSERT_TRUE(testutil::wait_until([&] { return all(true); }, std::chrono::seconds(30))) << log();
  }
  bool all(bool running) {
    auto r = config_reply();
    if (r.workers.size() != kPorts) return false;
    for (const auto& w : r.workers)
      if (w.running != running) return false;
    return true;
  }
  void unplug_all() {
    for (int i = 0; i < kPorts; ++i) ok("unplug hidraw" + std::to_string(i));
  }
};

// Ctrl+C right after the last port stopped: the removals may still be
// finishing when the stop comes (the tear-down checks the exit).
TEST_F(Burst, ABurstOfPlugsStartsEveryPort) {
  unplug_all();
  EXPECT_TRUE(testutil::wait_until([&] { return all(false); }, std::chrono::seconds(30))) << log();
}

// Ctrl+C in the middle of the removals: the stop and a removal must not both
// stop the same port.
TEST_F(Burst, CtrlCDuringABurstOfUnplugsEnds) {
  unplug_all();
  ASSERT_TRUE(wait_log("REMOVAL : DevPath")) << log_tail();
  EXPECT_EQ(stop_kolvane(), 0) << log_tail();
}

// Ctrl+C at a terminal reaches the simulator, the driver daemon and kolvane
// at once: the adapters vanish while the stop runs.
TEST_F(Burst, CtrlCToTheWholeGroupEnds) {
  ASSERT_EQ(::kill(sim_.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(tuvaro_.pid(), SIGINT), 0);
  EXPECT_EQ(stop_kolvane(), 0) << log_tail();
}

TEST_F(Hotplug, SixtyFourPortsAreAllReported) {
  std::string service, sections;
  for (int i = 1; i <= 64; ++i) {
    service += std::to_string(i) + "=COM" + std::to_string(100 + i) + "\n";
    sections += adapter_section(i, "S" + std::to_string(i), true);
  }
  start_kolvane(service, sections);
  auto r = config_reply();
  ASSERT_EQ(r.workers.size(), 64u);
  // Index 63 is section [64], hence COM164. No adapter is plugged in, and the port is reported all
  // the same.
  EXPECT_EQ(r.workers[63].name, "COM164");
  EXPECT_FALSE(r.workers[63].running);
}

TEST_F(Hotplug, StatusAndStatsAsJsonWhileTrafficFlows) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", adapter_section(1));
  SerialPeer app;
  open_app(app, "COM5", node);
  // Each burst fits the port's receive queue: a burst larger than what the
  // application drains in time is dropped by design (and counted).
  Bytes data(6000);
  // 7 is odd, so the values run through all 256 bytes before they repeat, and lost or swapped
  // bytes show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::string env = "KOLVANE_ROOT=" + root_.path() + " ";
  const std::string ctl = std::string(KOLVANE_BIN_DIR) + "/kolvanectl";
  for (int i = 0; i < 3; ++i) {
    // The read is sent without waiting for its answer, which is fetched after the queries. The
    // application thus drains the port while the data comes in.
    app.send("read " + std::to_string(data.size()) + " 30");
    // A thread of its own lets the status and stats queries run while the data is under way.
    std::thread traffic([&] { adapter_send(node, data); });
    EXPECT_EQ(run(env + ctl + " status --json | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
                              "p=d[\"ports\"][0]; print(p[\"name\"], p[\"running\"], len(d[\"ports\"]))'"),
              "COM5 True 1\n");
    EXPECT_EQ(run(env + ctl + " stats --json | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
                              "p=d[\"ports\"][0]; print(p[\"port\"], p[\"kind\"], p[\"app_open\"])'"),
              "COM5 com True\n");
    traffic.join();
    EXPECT_TRUE(app.reply(std::chrono::seconds(60)) == tuvarotest::to_hex(data)) << "burst " << i;
  }
  // 3 bursts of 6000 bytes must add up to 18000. The counter is polled because it may be brought
  // up to date after the application has its data.
  EXPECT_TRUE(testutil::wait_until([&] {
    return run(env + ctl + " stats --json | /usr/bin/python3 -c 'import json,sys; "
                           "print(json.load(sys.stdin)[\"ports\"][0][\"bytes_to_app\"])'") ==
           std::to_string(3 * data.size()) + "\n";
  }));
  EXPECT_EQ(app.cmd("close"), "ok");
}

// Device data that the application's RTS holds back is counted in its own
// column; TO-DEVICE counts the application's bytes, not what the device put
// on its wire.
TEST_F(Hotplug, CountersShowHeldBackDataAndTheApplicationsBytes) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", adapter_section(1));
  // A native client of the port: it drives RTS itself (a PTY carries no modem lines).
  auto app = tuvarotest::connect(tuvaro_.port_path("COM5"));
  ASSERT_TRUE(app);
  ASSERT_TRUE(wait_log("Port has been opened")) << log();
  const std::string env = "KOLVANE_ROOT=" + root_.path() + " ";
  const std::string ctl = std::string(KOLVANE_BIN_DIR) + "/kolvanectl";
  auto stat = [&](const std::string& key) {
    return run(env + ctl + " stats --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[\"ports\"][0][\"" +
               key + "\"])'");
  };
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_SET_DTR, {}, 0);
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_CLR_RTS, {}, 0);
  ASSERT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "0"; }))
      << sim_.command("state " + node);
  ok("adapter-data " + node + " text:\"held\\r\"");
  EXPECT_TRUE(testutil::wait_until([&] { return stat("held") == "5\n"; })) << stat("held") << log_tail();
  EXPECT_TRUE(wait_log("Device data discarded: the port's DTR or RTS is off")) << log_tail();
  EXPECT_EQ(stat("bytes_to_app"), "0\n");
  app->call(tuvarotest::kIoctl, IOCTL_SERIAL_SET_RTS, {}, 0);
  ASSERT_TRUE(testutil::wait_until([&] { return state(node, "rts") == "1"; })) << sim_.command("state " + node);
  const std::vector<uint8_t> line = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                     'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '\r'};
  EXPECT_EQ(app->call(static_cast<uint32_t>(tuvaro::MajorFunction::Write), 0, line, 0).status, 0u);
  EXPECT_TRUE(testutil::wait_until([&] { return stat("bytes_to_device") == "19\n"; })) << stat("bytes_to_device");
  const std::string prom = run(env + ctl + " stats --prometheus");
  EXPECT_NE(prom.find("kolvane_port_held_bytes_total{port=\"COM5\",kind=\"com\"} 5\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("kolvane_port_bytes_to_device_total{port=\"COM5\",kind=\"com\"} 19\n"), std::string::npos)
      << prom;
}

TEST_F(Hotplug, KolvanectlSaysWhenTheDispatcherIsNotRunning) {
  testutil::ChildProcess p({KOLVANE_BIN_DIR "/kolvanectl", "status"});
  p.close_stdin();
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.err().find("the dispatcher is not running"), std::string::npos) << p.err();
  testutil::ChildProcess bad({KOLVANE_BIN_DIR "/kolvanectl", "status", "--bogus"});
  bad.close_stdin();
  EXPECT_EQ(bad.wait(std::chrono::seconds(10)), 2);
  testutil::ChildProcess scrape({KOLVANE_BIN_DIR "/kolvanectl", "stats", "--prometheus"});
  scrape.close_stdin();
  EXPECT_EQ(scrape.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(scrape.out().find("kolvane_up 0\n"), std::string::npos) << scrape.out();
}

TEST_F(Hotplug, BadClientsLeaveTheOthersServedAndNothingBehind) {
  std::string node = plug("adapter");
  start_kolvane("1=COM5", adapter_section(1));
  // The base is taken before any client came (the port started with the
  // start-up): each reply keeps its thread and socket until its client has
  // closed, so a count taken just after a reply may hold one about to go.
  ASSERT_TRUE(log_has("2f4a/1: Resuming worker threads...")) << log();
  const Usage base = usage_of(kolvane_->pid());
  // Exactly the base again once the replies in flight are over: more is a
  // leak, fewer a serving thread that died.
  auto back_to_base = [&] {
    Usage now;
    const bool same = testutil::wait_until(
        [&] {
          now = usage_of(kolvane_->pid());
          return now.threads == base.threads && now.fds == base.fds;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(same) << "threads " << base.threads << " -> " << now.threads << ", fds " << base.fds << " -> "
                      << now.fds;
  };
  {
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < 200; ++i) {
      platform::UniqueFd fd = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_CONFIG");
      if (fd) idle.push_back(std::move(fd));  // connect, never read
    }
    platform::UniqueFd garbage = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_STATUS");
    ASSERT_TRUE(garbage.valid());
    std::string junk(3000, '\xff');
    ::send(garbage.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
    platform::UniqueFd silent = platform::connect_seqpacket(root_ / "run/kolvane/pipe/KOLVANE_STATUS");
    // Served all the same.
    EXPECT_TRUE(testutil::wait_until([&] { return worker_is(0, true, dev(node)); }, std::chrono::seconds(30)));
    EXPECT_TRUE(wait_log("Status socket: a client sent no valid request")) << log();
  }
  // Nothing left behind.
  back_to_base();
  // The status socket, which had the garbage, still answers.
  testutil::ChildProcess status({KOLVANE_BIN_DIR "/kolvanectl", "status"});
  status.close_stdin();
  EXPECT_EQ(status.wait(std::chrono::seconds(30)), 0) << status.err();
  EXPECT_NE(status.out().find("COM5"), std::string::npos) << status.out();
  EXPECT_TRUE(worker_is(0, true, dev(node))) << "the configuration pipe still answers";
  back_to_base();
}

TEST_F(Hotplug, PipeEndpointCarriesDataBothWaysAndTakesTheNextClient) {
  std::string node = plug("adapter");
  // The pipe client has no modem lines: device data passes with cte_mode.
  start_kolvane("1=pipe5", adapter_section(1) + "cte_mode=on\n");
  // The second round shows that the endpoint comes back after a client has gone. The client is
  // destroyed at the end of each round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Both names are back: the endpoint listens for the next client.
    ASSERT_TRUE(testutil::wait_until([&] {
      return std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_INCOMING_pipe5") &&
             std::filesystem::exists(root_ / "run/kolvane/pipe/KOLVANE_OUTGOING_pipe5");
    })) << log();
    testutil::PipeClient client(root_.path(), "pipe5");
    ASSERT_TRUE(client.connected()) << log();
    // This round's client, not the last one's line.
    ASSERT_TRUE(testutil::wait_until([&] {
      // Round 0 needs one such line and round 1 needs two.
      return testutil::count_of(log(), "pipe::New client has been connected.") == static_cast<size_t>(round) + 1;
    })) << log();
    // 50 bytes of device data: every byte arrives, 30 per packet.
    std::string scan = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    // 50 bytes at 30 per packet come as 30 and 20, and client.data has to join them.
    ok("adapter-data " + node + " text:\"" + scan + "\"");
    EXPECT_EQ(client.data(scan.size()), scan) << log();
    // Takes away what the adapter got up to now, so that only the bytes of "hello" and its
    // carriage return are counted below.
    adapter_payload(node);
    client.send(ipipe::kData, "hello\r");
    Bytes got;
    EXPECT_TRUE(collect_adapter(node, got, 6)) << got.size();
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello\r");
    client.send(ipipe::kQueryLine, "");
    std::string line;
    // Other packets may come before the answer and are passed over; the fourth byte tells the
    // kind. An empty packet ends the loop, and then `line` stays empty and fails the size check.
    for (std::string p = client.next(); !p.empty(); p = client.next())
      if (p[3] == ipipe::kLineSettings) {
        line = p;
        break;
      }
    EXPECT_EQ(line.size(), 11u);
  }
  EXPECT_TRUE(wait_log("has been disconnected.")) << log();
}

}  // namespace

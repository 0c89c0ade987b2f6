// Many ports on one dispatcher: an idle dispatcher with 16 ports wakes only
// for the endpoints' 700 ms refresh, and 64 adapters start, carry a scan
// each and stop in bounded time. The figures are printed for the report.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "ports/ports_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service section's port lists and one section per adapter, matched by serial number.
std::pair<std::string, std::string> adapters_config(int n) {
  std::string service, sections;
  for (int i = 1; i <= n; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "RU%04d", i);
    // The number is both the port-list key and the section name: for 16 the pair is "16=COM116"
    // and "[16]", matched to serial RU0016. The serial format must stay the same as in
    // plug_adapters, or the sections match no device.
    service += std::to_string(i) + "=COM" + std::to_string(100 + i) + "\n";
    sections += "[" + std::to_string(i) + "]\nhid_vid=0x2f4a\nhid_pid=0x0001\nhid_serial_num=" + serial + "\n";
  }
  return {service, sections};
}

// A thread's name and its voluntary plus involuntary context switches added up; one reading means
// little, so the idle test takes the difference of two.
struct ThreadCount {
  std::string comm;
  long switches;
};

// Context switches of each thread of `pid` so far, by thread id.
std::map<int, ThreadCount> thread_switches(pid_t pid) {
  std::map<int, ThreadCount> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  // An unreadable task folder, as when the process is gone, gives an empty map rather than an
  // error.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    int tid = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, so only the numeric thread folders pass.
    if (tid <= 0) continue;
    std::string base = dir + "/" + e->d_name;
    std::string comm = testutil::read_file(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // A thread may end between the listing and this open; the loop then reads nothing and its
    // total stays 0.
    std::ifstream status(base + "/status");
    std::string key;
    long total = 0, value = 0;
    while (status >> key)
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    out[tid] = {comm, total};
  }
  ::closedir(d);
  return out;
}

// Resident memory from the VmRSS line of the process status, or -1 when the file or that line is
// absent.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key)
    if (key == "VmRSS:") {
      long v = 0;
      status >> v;
      return v;
    }
  return -1;
}

class PortsScale : public portstest::PortsTest {
 protected:
  void plug_adapters(int n) {
    for (int i = 1; i <= n; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "RU%04d", i);
      nodes_.push_back(plug(std::string("adapter serial=") + serial));
    }
  }
  // In plug order: nodes_[i - 1] has serial RU000i and is served as COM(100 + i), which the scan
  // test relies on to address each port's adapter.
  std::vector<std::string> nodes_;
};

TEST_F(PortsScale, SixteenIdlePortsWakeOnlyForTheRefresh) {
  plug_adapters(16);
  auto [service, sections] = adapters_config(16);
  start_kolvane(service, sections);
  pid_t pid = kolvane_->pid();
  // Start-up done: every port's refresh thread has run once.
  ASSERT_TRUE(testutil::wait_until([&] {
    int n = 0;
    // Adds 1 for each thread whose name starts with the prefix; the rest of the name is left open,
    // as Linux cuts thread names at 15 characters.
    for (const auto& [tid, t] : thread_switches(pid)) n += t.comm.rfind("VspRepeating", 0) == 0;
    return n == 16;
  }));
  auto before = thread_switches(pid);
  const auto window = std::chrono::milliseconds(2800);  // four refresh periods
  std::this_thread::sleep_for(window);                  // the measurement window itself
  auto after = thread_switches(pid);
  long refresh = 0, others = 0, worst_other = 0;
  std::string worst_name;
  for (const auto& [tid, t] : after) {
    // A thread born inside the window has no earlier figure, so all its switches count; one that
    // ended inside it is not in `after` and drops out.
    auto it = before.find(tid);
    long d = t.switches - (it == before.end() ? 0 : it->second.switches);
    if (t.comm.rfind("VspRepeating", 0) == 0) {
      refresh += d;
      // 2800 ms holds four 700 ms periods; the two spare switches leave room for window edges and
      // preemption, which is counted too.
      EXPECT_LE(d, 6) << t.comm << " wakes more often than every 700 ms";
    } else {
      others += d;
      if (d > worst_other) {
        worst_other = d;
        worst_name = t.comm;
      }
    }
  }
  // The rate is per thread: 64 refresh switches would print as 64 / 16 / 2.8 = 1.43 per second.
  std::printf("idle dispatcher, 16 ports, %ld threads, %.1f s: %ld wake-ups of the 16 refresh threads "
              "(%.2f per thread per second), %ld of all other threads (most: %s %ld)\n",
              static_cast<long>(after.size()), window.count() / 1000.0, refresh,
              refresh / 16.0 / (window.count() / 1000.0), others, worst_name.c_str(), worst_other);
  // The limit is for all other threads together over the whole window, not for each one.
  EXPECT_LE(others, 4) << "only the refresh threads may wake while idle";
}

TEST_F(PortsScale, SixtyFourAdaptersStartCarryAScanAndStop) {
  // The Python script's range(1,65) and the awaited "64 SCAN64" repeat this number, so they must
  // change with it.
  constexpr int kPorts = 64;
  plug_adapters(kPorts);
  auto [service, sections] = adapters_config(kPorts);
  auto t0 = Clock::now();
  start_kolvane(service, sections);
  // start_kolvane returns once the log says "is running.", so this covers the launch up to that
  // line.
  double start_s = std::chrono::duration<double>(Clock::now() - t0).count();
  pid_t pid = kolvane_->pid();
  long rss_started = rss_kib(pid);
  // At least six threads per port, 384 in all.
  EXPECT_EQ(thread_switches(pid).size() >= static_cast<size_t>(kPorts * 6), true);

  // One application with every port open, reading one line from each.
  std::string script =
      "import serial,sys\n"
      "ports=[serial.Serial(sys.argv[1]+'/dev/COM%d'%(100+i),9600,timeout=20) for i in range(1,65)]\n"
      "print('ready',flush=True)\n"
      "sys.stdin.readline()\n"
      "for i,p in enumerate(ports):\n"
      "  print(i+1,p.read_until(b'\\r').decode(),flush=True)\n";
  // The script prints "ready" only after all 64 opens, then blocks on its standard input, so no
  // port is read before "go".
  testutil::ChildProcess app({"/usr/bin/python3", "-c", script, root_.path()});
  ASSERT_TRUE(testutil::wait_until([&] {
    app.drain(20);
    return app.out().find("ready") != std::string::npos;
  }, std::chrono::seconds(60))) << app.err();
  // The worker passes device data on once both lines are up at the adapter;
  // it raises them one after the other.
  for (const std::string& node : nodes_)
    ASSERT_TRUE(testutil::wait_until([&] { return state(node, "dtr") == "1" && state(node, "rts") == "1"; })) << node;
  for (int i = 1; i <= kPorts; ++i) ok("adapter-data " + nodes_[i - 1] + " text:\"SCAN" + std::to_string(i) + "\\r\"");
  app.write_stdin("go\n");
  // The script reads the ports in order, so the line of port 64 comes last; a port that stays
  // silent holds it up for its 20 s timeout.
  ASSERT_TRUE(testutil::wait_until([&] {
    app.drain(20);
    return app.out().find("64 SCAN64") != std::string::npos;
  }, std::chrono::seconds(60))) << app.out() << app.err();
  // The closing CR matters: without it "1 SCAN1" would also be found inside "11 SCAN11".
  for (int i = 1; i <= kPorts; ++i)
    EXPECT_NE(app.out().find(std::to_string(i) + " SCAN" + std::to_string(i) + "\r"), std::string::npos) << i;
  // Taken before kolvane is stopped, while its /proc entry still exists.
  long rss_after = rss_kib(pid);
  app.close_stdin();
  // The application has exited before the clock starts, so the stop time does not include it.
  app.wait();

  auto t1 = Clock::now();
  EXPECT_EQ(stop_kolvane(), 0);
  double stop_s = std::chrono::duration<double>(Clock::now() - t1).count();
  EXPECT_FALSE(log_has("Unable to terminate")) << "every thread ends within its 5000 ms limit";
  std::printf("64 adapters on one dispatcher: start %.2f s, stop %.2f s, RSS %ld KiB after start, %ld KiB after a "
              "scan on every port\n",
              start_s, stop_s, rss_started, rss_after);
  EXPECT_LT(stop_s, 30.0);
}

}  // namespace

// The LAN device path against the bridge a user would otherwise pick:
//   lansim -> kolvane -> tuvaro -> PTY reader            (ours)
//   lansim --raw -> socat tcp:...,pty,raw -> PTY reader  (anchor)
// Same machine, same run: 20-byte scans every 1 ms (2,000 samples) for the
// latency from lansim's write to the reader's read (p50/p99), bulk
// throughput device -> application, and CPU time per scan (kolvane+tuvaro
// against socat). Prints both and the ratios.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/lansim.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScans = 2000;
constexpr size_t kBulk = 8 * 1024 * 1024;

// utime + stime in seconds from a /proc stat file.
double cpu_of_stat(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name in parentheses may itself hold spaces or ")", so fields are counted from the
  // last ")". Skipping ") " makes the first word read field 3. An unreadable file, as when the
  // process has ended, has no ")" and counts as 0.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  // The two fields are in clock ticks: at 100 ticks per second, 250 ticks give 2.5 s.
  return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) { return cpu_of_stat("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds per thread name of `pid` (threads of one name added up).
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With `ec`, a task directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string name = testutil::read_file(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] += cpu_of_stat(e.path().string() + "/stat");
  }
  return out;
}

// Raw mode matters on both bridges: the terminal layer would otherwise echo input back and hold it
// until a line end. O_NOCTTY keeps the port from becoming the benchmark's controlling terminal.
// Returns -1 if the open fails.
int open_raw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Fields left at 0 mean nothing was measured. `mbps` counts millions of bytes per second, not MiB.
struct Result {
  double p50_us = 0, p99_us = 0;
  int samples = 0;
  double mbps = 0;
  size_t bulkBytes = 0;
  double cpu_per_scan_us = 0;
};

// Reads the scans from `fd` and measures; `pids` are the bridge's processes.
Result measure(testutil::LanSim& sim, int fd, const std::vector<pid_t>& pids) {
  Result r;
  auto cpu = [&] {
    double s = 0;
    for (pid_t p : pids) s += cpu_seconds(p);
    return s;
  };
  // Drain whatever is there.
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // 200 ms of silence ends the drain. Input with shorter gaps would keep the loop going.
    if (::poll(&p, 1, 200) <= 0) break;
    if (::read(fd, buf, sizeof buf) <= 0) break;
  }
  // The baselines are taken after the drain and just before the scans are requested, so start-up
  // work is not charged to them.
  std::vector<std::map<std::string, double>> threads0;
  for (pid_t p : pids) threads0.push_back(cpu_by_thread(p));
  const double cpu0 = cpu();
  sim.command("scan 1 " + std::to_string(kScans) + " 1000 20");
  std::vector<double> lat;
  std::string line;
  auto deadline = Clock::now() + 60s;
  // Lost scans must not hang the run: it ends after 2 s without input or 60 s in total, and the
  // figures then rest on the scans that arrived.
  while (int(lat.size()) < kScans && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One arrival time serves all scans in a read, so a scan that waited for the reader has that
    // wait in its latency. The sender's stamps must come from the same monotonic clock, in
    // nanoseconds, which ties both ends to one machine.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (ssize_t i = 0; i < n; ++i) {
      // `line` outlives the read, so a scan split over two reads is put together again.
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      // A scan starts with "T" and 16 hex digits, hence at least 17 characters; other lines are
      // dropped. With T0000000000000FA0 the stamp is 4000 ns, and an arrival at 54000 ns gives 50
      // us.
      if (line.size() >= 17 && line[0] == 'T') {
        long long ts = std::stoll(line.substr(1, 16), nullptr, 16);
        lat.push_back(double(now - ts) / 1000.0);
      }
      line.clear();
    }
  }
  // The divisor is the scans received, not those requested: 0.05 s of CPU over 2000 scans is 25 us
  // each. At 100 ticks per second, one tick alone is 5 us per scan.
  r.cpu_per_scan_us = lat.empty() ? 0 : (cpu() - cpu0) * 1e6 / double(lat.size());
  // Where the CPU time of the scans went, by thread.
  for (size_t i = 0; i < pids.size(); ++i) {
    for (const auto& [name, secs] : cpu_by_thread(pids[i])) {
      // Indexing adds a 0 for a name absent from the baseline, so a thread started during the
      // scans is charged in full.
      const double d = secs - threads0[i][name];
      if (d > 0 && !lat.empty()) std::printf("  pid %d thread %-16s %7.1f us/scan\n", int(pids[i]), name.c_str(), d * 1e6 / double(lat.size()));
    }
  }
  r.samples = int(lat.size());
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    // With 2000 sorted samples these are the elements at index 1000 and 1980.
    r.p50_us = lat[lat.size() / 2];
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  // Bulk: as fast as TCP takes it, in 4 KiB frames.
  sim.command("chunk 4096");
  sim.command("rate 0");
  const auto start = Clock::now();
  // `last` moves only when bytes arrive, so the idle wait that may end the loop is not part of the
  // time. If nothing arrives it equals `start` and the rate stays 0.
  auto last = start;
  sim.command("gen 1 " + std::to_string(kBulk) + " 0");
  while (r.bulkBytes < kBulk) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1500) <= 0) break;  // idle: the rest was dropped
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    r.bulkBytes += size_t(n);
    last = Clock::now();
  }
  const double secs = std::chrono::duration<double>(last - start).count();
  // All 8388608 bytes in 2 s would print as 4.19 MB/s; a short transfer is rated on what arrived.
  r.mbps = secs > 0 ? double(r.bulkBytes) / secs / 1e6 : 0;
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("%-22s p50 %8.1f us  p99 %8.1f us  (%d samples)  bulk %7.2f MB/s (%zu of %zu bytes)  CPU/scan %7.1f us\n",
              name, r.p50_us, r.p99_us, r.samples, r.mbps, r.bulkBytes, kBulk, r.cpu_per_scan_us);
}

}  // namespace

int main() {
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  // The results live outside the two blocks, which run one after the other so that the bridges do
  // not share the CPU while being measured.
  Result ours, anchor;
  {
    testutil::TempRoot root;
    testutil::LanSim sim(root.path(), {"--channels", "1", "--heartbeat", "1500"});
    if (!sim.ready()) {
      std::fprintf(stderr, "lansim did not start\n");
      return 1;
    }
    testutil::ChildProcess tuvaro({KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
    // The control node has to be there before kolvane is started.
    if (!testutil::wait_until([&] { return std::filesystem::exists(root / "run/tuvaro/KOLVANE-VSP-CONTROL"); })) {
      std::fprintf(stderr, "tuvaro did not start\n");
      return 1;
    }
    const std::string ini = root / "kolvane.ini", log = root / "kolvane.log";
    // The log file is also the start-up signal: the wait below searches it for "is running.",
    // hence the flush option. The entry 1=COM5 names the section [1] that describes the port.
    testutil::write_file(ini, "[kolvane]\nlogfile=" + log + "\nlog_level=2\nlogoptions=flush\n1=COM5\n[1]\nserver=" + sim.address() +
                                  "\ncreate_always=1\nsettings=channel=1;encrypt=0\n");
    testutil::ChildProcess kolvane({KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini});
    kolvane.close_stdin();
    // The log line alone does not show that the port is usable, so the second wait also requires
    // the simulator's one client and the COM5 node.
    if (!testutil::wait_until([&] { return testutil::read_file(log).find("is running.") != std::string::npos; }, 30s) ||
        !testutil::wait_until([&] { return sim.clients() == 1 && std::filesystem::exists(root / "dev/COM5"); })) {
      kolvane.drain(100);
      std::fprintf(stderr, "kolvane did not serve COM5:\n%s\n%s\n%s\n", testutil::read_file(log).c_str(),
                   kolvane.out().c_str(), kolvane.err().c_str());
      return 1;
    }
    int fd = open_raw(root / "dev/COM5");
    if (fd < 0) {
      std::fprintf(stderr, "cannot open COM5\n");
      return 1;
    }
    // Both processes do the work socat does alone, so their CPU times are added.
    ours = measure(sim, fd, {kolvane.pid(), tuvaro.pid()});
    ::close(fd);
    // kolvane is stopped first, while tuvaro, which provides its port, still runs.
    kolvane.signal(SIGINT);
    kolvane.wait(30s);
    tuvaro.signal(SIGTERM);
    tuvaro.wait(10s);
  }
  {
    testutil::TempRoot root;
    testutil::LanSim sim(root.path(), {"--channels", "1", "--raw"});
    if (!sim.ready()) return 1;
    const std::string link = root / "socatpty";
    testutil::ChildProcess socat(
        {"/usr/bin/socat", "pty,link=" + link + ",raw,echo=0", "tcp:127.0.0.1:" + std::to_string(sim.port())});
    // exists() follows the link, so this holds only once the terminal behind it is there too.
    if (!testutil::wait_until([&] { return std::filesystem::exists(link) && sim.clients() == 1; })) {
      std::fprintf(stderr, "socat did not connect\n");
      return 1;
    }
    int fd = open_raw(link);
    if (fd < 0) return 1;
    anchor = measure(sim, fd, {socat.pid()});
    ::close(fd);
  }
  std::printf("LAN device, one channel, 20-byte scans every 1 ms, %d samples; bulk %zu bytes in 4 KiB frames\n",
              kScans, kBulk);
  print("kolvane+tuvaro", ours);
  print("socat (anchor)", anchor);
  // A ratio of 0.00 can mean that the anchor has no figure, not that ours cost nothing.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratios ours/socat: p50 %.2f  p99 %.2f (target <= 1.5)  throughput %.2f (target >= 0.5)  "
              "CPU/scan %.2f (target <= 2)\n",
              ratio(ours.p50_us, anchor.p50_us), ratio(ours.p99_us, anchor.p99_us), ratio(ours.mbps, anchor.mbps),
              ratio(ours.cpu_per_scan_us, anchor.cpu_per_scan_us));
  // The targets are only printed. The exit status is 1 for a failed set-up and 0 otherwise,
  // whatever the ratios.
  return 0;
}

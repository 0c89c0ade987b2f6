// The LAN device path against the bridge a user would otherwise pick:
//   lansim -> kolvane -> tuvaro -> PTY reader            (ours)
//   lansim --raw -> socat tcp:...,pty,raw -> PTY reader  (anchor)
// Same machine, both set up at once and measured in interleaved rounds
// (ours, socat, ours, ...): 20-byte scans every 1 ms for the latency from
// lansim's write to the reader's read (p50/p99) and the CPU time per scan
// (kolvane+tuvaro against socat, from per-thread schedstat); bulk device ->
// application and application -> device with bytes delivered / sent. Prints
// every round, then medians with their spread (min..max), the ratios of the
// medians, and the RSS of every process at the end. With --trace=idle each
// round also measures ours with a trace subscriber on the port (what
// `kolvanectl trace COM5` asks for) that reads nothing after its first line
// (its ring fills and the dispatcher skips its records); --trace=live reads
// and discards the lines. Either beside the same run without one.
//   lan_bench [rounds=5] [scans=2000] [--trace=idle|live]
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_socket.h"
#include "support/child_process.h"
#include "support/lansim.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int kScans = 2000;
constexpr size_t kBulk = 8 * 1024 * 1024;

// Time on CPU in seconds from a task's schedstat (nanoseconds, first field).
double schedstat_seconds(const std::string& taskDir) {
  std::ifstream in(taskDir + "/schedstat");
  unsigned long long ns = 0;
  return in >> ns ? double(ns) / 1e9 : 0;
}

// CPU seconds of every thread of `pid` from schedstat (nanosecond resolution).
double cpu_seconds(pid_t pid) {
  double s = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    s += schedstat_seconds(e.path().string());
  }
  return s;
}


// CPU seconds per thread name of `pid` (threads of one name added up).
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string name = testutil::read_file(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] += schedstat_seconds(e.path().string());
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

// A trace subscriber of COM5 for the length of its life: takes every message
// and keeps only counts.
class TraceSubscriber {
 public:
  TraceSubscriber(const std::string& root, bool reading) {
    fd_ = platform::connect_seqpacket(root + "/run/kolvane/pipe/KOLVANE_STATUS");
    const std::string request = "TRACE COM5";
    if (!fd_ || ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    std::vector<char> buf(256 * 1024);
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    ok_ = n > 3 && std::string(buf.data(), 3) == "OK ";
    if (ok_ && reading)
      reader_ = std::thread([this, b = std::move(buf)]() mutable {
        for (;;) {
          ssize_t got = ::recv(fd_.get(), b.data(), b.size(), 0);
          if (got <= 0) return;
          bytes_ += size_t(got);
          const std::string_view text(b.data(), size_t(got));
          for (size_t at = 0; (at = text.find(" -- ", at)) != std::string_view::npos; at += 4) {
            const std::string_view line = text.substr(at, text.find('\n', at) - at);
            if (line.find(" skipped (this trace client") != std::string_view::npos)
              skipped_ += std::strtoull(line.data() + 4, nullptr, 10);
          }
        }
      });
  }
  ~TraceSubscriber() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);  // ends the reader's recv
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  size_t bytes() const { return bytes_; }
  unsigned long long skipped() const { return skipped_; }

 private:
  platform::UniqueFd fd_;
  bool ok_ = false;
  std::thread reader_;
  std::atomic<size_t> bytes_{0};
  std::atomic<unsigned long long> skipped_{0};
};

struct Result {
  double p50_us = 0, p99_us = 0;
  int samples = 0;
  double mbps = 0;          // device -> application
  size_t bulkBytes = 0;
  double up_mbps = 0;       // application -> device
  size_t upBytes = 0;
  double cpu_per_scan_us = 0;
};

size_t rx_of(testutil::LanSim& sim) {
  std::string st = sim.command("stats 1");
  size_t at = st.find("rx=");
  return at == std::string::npos ? 0 : std::stoull(st.substr(at + 3));
}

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
    if (::poll(&p, 1, 200) <= 0) break;
    if (::read(fd, buf, sizeof buf) <= 0) break;
  }
  std::vector<std::map<std::string, double>> threads0;
  for (pid_t p : pids) threads0.push_back(cpu_by_thread(p));
  const double cpu0 = cpu();
  sim.command("scan 1 " + std::to_string(kScans) + " 1000 20");
  std::vector<double> lat;
  std::string line;
  auto deadline = Clock::now() + 60s;
  while (int(lat.size()) < kScans && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (line.size() >= 17 && line[0] == 'T') {
        long long ts = std::stoll(line.substr(1, 16), nullptr, 16);
        lat.push_back(double(now - ts) / 1000.0);
      }
      line.clear();
    }
  }
  r.cpu_per_scan_us = lat.empty() ? 0 : (cpu() - cpu0) * 1e6 / double(lat.size());
  // Where the CPU time of the scans went, by thread.
  for (size_t i = 0; i < pids.size(); ++i) {
    for (const auto& [name, secs] : cpu_by_thread(pids[i])) {
      const double d = secs - threads0[i][name];
      if (d > 0 && !lat.empty()) std::printf("  pid %d thread %-16s %7.1f us/scan\n", int(pids[i]), name.c_str(), d * 1e6 / double(lat.size()));
    }
  }
  r.samples = int(lat.size());
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    r.p50_us = lat[lat.size() / 2];
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  // Bulk: as fast as TCP takes it, in 4 KiB frames.
  sim.command("chunk 4096");
  sim.command("rate 0");
  const auto start = Clock::now();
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
  r.mbps = secs > 0 ? double(r.bulkBytes) / secs / 1e6 : 0;
  // Bulk the other way: the application writes, lansim counts what arrives.
  sim.command("reset-stats");
  std::vector<char> block(65536, 'u');
  const auto upStart = Clock::now();
  for (size_t sent = 0; sent < kBulk;) {
    ssize_t n = ::write(fd, block.data(), std::min(block.size(), kBulk - sent));
    if (n <= 0) break;
    sent += size_t(n);
  }
  size_t seen = 0;
  auto lastUp = Clock::now();
  while (seen < kBulk) {
    size_t now = rx_of(sim);
    if (now != seen) {
      seen = now;
      lastUp = Clock::now();
    } else if (Clock::now() - lastUp > 3s) {
      break;  // nothing more arrives
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  r.upBytes = seen;
  const double upSecs = std::chrono::duration<double>(lastUp - upStart).count();
  r.up_mbps = upSecs > 0 ? double(seen) / upSecs / 1e6 : 0;
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("  %-16s p50 %8.1f us  p99 %8.1f us (%d)  to app %7.2f MB/s (%zu/%zu)  from app %7.2f MB/s (%zu/%zu)  "
              "CPU/scan %7.1f us\n",
              name, r.p50_us, r.p99_us, r.samples, r.mbps, r.bulkBytes, kBulk, r.up_mbps, r.upBytes, kBulk,
              r.cpu_per_scan_us);
}

struct Spread {
  double median, lo, hi;
};

template <class F>
Spread spread(const std::vector<Result>& rs, F field) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(field(r));
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {m, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  bool withTrace = false, traceReads = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace=idle") == 0) withTrace = true;
    else if (std::strcmp(argv[i], "--trace=live") == 0) withTrace = traceReads = true;
    else args.push_back(argv[i]);
  }
  const int rounds = args.size() > 0 ? std::max(1, std::atoi(args[0])) : 5;
  if (args.size() > 1) kScans = std::max(10, std::atoi(args[1]));
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  // Ours.
  testutil::TempRoot root;
  testutil::LanSim sim(root.path(), {"--channels", "1", "--heartbeat", "1500"});
  if (!sim.ready()) {
    std::fprintf(stderr, "lansim did not start\n");
    return 1;
  }
  testutil::ChildProcess tuvaro({KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
  if (!testutil::wait_until([&] { return std::filesystem::exists(root / "run/tuvaro/KOLVANE-VSP-CONTROL"); })) {
    std::fprintf(stderr, "tuvaro did not start\n");
    return 1;
  }
  const std::string ini = root / "kolvane.ini", log = root / "kolvane.log";
  testutil::write_file(ini, "[kolvane]\nlogfile=" + log + "\nlog_level=2\nlogoptions=flush\n1=COM5\n[1]\nserver=" +
                                sim.address() + "\ncreate_always=1\nsettings=channel=1;encrypt=0\n");
  testutil::ChildProcess kolvane({KOLVANE_BIN_DIR "/kolvane", "-console", "-conf", ini});
  kolvane.close_stdin();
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
  // The anchor, alive at the same time.
  testutil::TempRoot rawRoot;
  testutil::LanSim rawSim(rawRoot.path(), {"--channels", "1", "--raw"});
  if (!rawSim.ready()) return 1;
  const std::string link = rawRoot / "socatpty";
  testutil::ChildProcess socat(
      {"/usr/bin/socat", "pty,link=" + link + ",raw,echo=0", "tcp:127.0.0.1:" + std::to_string(rawSim.port())});
  if (!testutil::wait_until([&] { return std::filesystem::exists(link) && rawSim.clients() == 1; })) {
    std::fprintf(stderr, "socat did not connect\n");
    return 1;
  }
  int rawFd = open_raw(link);
  if (rawFd < 0) return 1;

  std::printf("LAN device, one channel: %d interleaved rounds; 20-byte scans every 1 ms, %d samples; bulk %zu bytes "
              "each way (to the application in 4 KiB frames)\n",
              rounds, kScans, kBulk);
  if (withTrace)
    std::printf("each round also with a trace subscriber on COM5 (%s)\n",
                traceReads ? "reading, lines discarded" : "idle: reads nothing after its first line");
  std::vector<Result> ours, traced, anchor;
  for (int i = 0; i < rounds; ++i) {
    std::printf("round %d\n", i + 1);
    ours.push_back(measure(sim, fd, {kolvane.pid(), tuvaro.pid()}));
    print("kolvane+tuvaro", ours.back());
    if (withTrace) {
      TraceSubscriber sub(root.path(), traceReads);
      if (!sub.ok()) {
        std::fprintf(stderr, "the trace subscription was refused\n");
        return 1;
      }
      traced.push_back(measure(sim, fd, {kolvane.pid(), tuvaro.pid()}));
      print("with trace", traced.back());
      if (traceReads)
        std::printf("  trace subscriber got %zu bytes of lines, %llu records skipped\n", sub.bytes(), sub.skipped());
    }
    anchor.push_back(measure(rawSim, rawFd, {socat.pid()}));
    print("socat (anchor)", anchor.back());
  }
  struct Row {
    const char* name;
    double (*field)(const Result&);
  } rows[] = {
      {"scan p50 us", [](const Result& r) { return r.p50_us; }},
      {"scan p99 us", [](const Result& r) { return r.p99_us; }},
      {"CPU/scan us", [](const Result& r) { return r.cpu_per_scan_us; }},
      {"to app MB/s", [](const Result& r) { return r.mbps; }},
      {"from app MB/s", [](const Result& r) { return r.up_mbps; }},
      {"to app delivered", [](const Result& r) { return double(r.bulkBytes); }},
      {"from app delivered", [](const Result& r) { return double(r.upBytes); }},
  };
  std::printf("medians over %d rounds (min..max)        kolvane+tuvaro                  socat            ratio\n",
              rounds);
  for (const auto& row : rows) {
    Spread a = spread(ours, row.field), b = spread(anchor, row.field);
    std::printf("  %-20s %12.1f (%.1f..%.1f)  %12.1f (%.1f..%.1f)  %6.2f\n", row.name, a.median, a.lo, a.hi, b.median,
                b.lo, b.hi, b.median > 0 ? a.median / b.median : 0.0);
  }
  if (withTrace) {
    std::printf("medians over %d rounds (min..max)        kolvane+tuvaro              with trace     with/without\n",
                rounds);
    for (const auto& row : rows) {
      Spread a = spread(ours, row.field), t = spread(traced, row.field);
      std::printf("  %-20s %12.1f (%.1f..%.1f)  %12.1f (%.1f..%.1f)  %6.2f\n", row.name, a.median, a.lo, a.hi,
                  t.median, t.lo, t.hi, a.median > 0 ? t.median / a.median : 0.0);
    }
  }
  size_t lostOurs = 0, lostSocat = 0, lostTraced = 0;
  for (const auto& r : ours) lostOurs += 2 * kBulk - r.bulkBytes - r.upBytes;
  for (const auto& r : traced) lostTraced += 2 * kBulk - r.bulkBytes - r.upBytes;
  for (const auto& r : anchor) lostSocat += 2 * kBulk - r.bulkBytes - r.upBytes;
  std::printf("bytes not delivered over all rounds: ours %zu, socat %zu (sent %zu each)\n", lostOurs, lostSocat,
              2 * kBulk * size_t(rounds));
  if (withTrace) std::printf("bytes not delivered with a trace subscriber: %zu (sent %zu)\n", lostTraced, 2 * kBulk * size_t(rounds));
  std::printf("targets: to-app throughput >= 0.5 x socat, CPU/scan <= 2 x, p50 <= 1.5 x, zero bytes lost\n");
  std::printf("RSS at the end: kolvane %ld KiB, tuvaro %ld KiB, socat %ld KiB\n", testutil::rss_kib(kolvane.pid()),
              testutil::rss_kib(tuvaro.pid()), testutil::rss_kib(socat.pid()));
  ::close(fd);
  ::close(rawFd);
  kolvane.signal(SIGINT);
  kolvane.wait(30s);
  tuvaro.signal(SIGTERM);
  tuvaro.wait(10s);
  return 0;
}

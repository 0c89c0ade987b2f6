// Latency of one 20-byte scan from the adapter's input report (hidsim) to the
// application's read of dev/COM5, through kolvane and tuvaro, beside the two
// floors measured in the same run: the raw hidsim -> hidraw reader path (the
// same injection, read straight from the node) and a raw PTY write -> read
// (one way). Prints p50 and p99 in microseconds and what the dispatcher adds.
//   ports_latency [samples]
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/daemon/tuvaro_fixture.h"
#include "support/hidsim.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50, p99;
};

// Sorts its own copy, so callers' samples keep their order. No samples give zeros.
Stats stats(std::vector<double> us) {
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  // For 2000 samples, 0.50 picks index 1000 and 0.99 picks index 1980; the bound keeps a q of 1
  // inside the vector.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

double since_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Reads exactly n bytes (bounded by the descriptor's own blocking); false on error.
bool read_exact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    // End of file counts as failure too, so a closed port ends a run instead of looping.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Needed because a terminal in line mode holds input until a line end, and the blocks sent here
// have none: the read would block.
void make_raw(int fd) {
  struct termios t;
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

std::vector<double> raw_pty(int n) {
  int master, slave;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  make_raw(slave);
  std::vector<double> out;
  uint8_t block[20] = {}, buf[20];
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // A failed step ends the loop, and the samples so far are still used.
    if (::write(master, block, sizeof block) != sizeof block || !read_exact(slave, buf, sizeof buf)) break;
    out.push_back(since_us(t0));
  }
  ::close(master);
  ::close(slave);
  return out;
}

// The length must match the 20-byte reads. Extra bytes would stay queued and satisfy the next
// sample's read too early.
const std::string kScan = "text:\"0123456789ABCDEFGHIJ\"";  // 20 bytes

std::vector<double> hidsim_floor(testutil::HidSim& sim, const std::string& root, const std::string& node, int n) {
  int fd = ::open((root + "/dev/" + node).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<double> out;
  uint8_t report[64];
  for (int i = 0; i < n; ++i) {
    // The clock starts before the command, so the exchange with the simulator is included.
    // through_dispatcher() does the same, which lets main() subtract one from the other.
    auto t0 = Clock::now();
    if (sim.command("adapter-data " + node + " " + kScan).rfind("OK", 0) != 0) break;
    // One read is taken as one report, whatever its length, so read_exact() is not used here.
    if (::read(fd, report, sizeof report) <= 0) break;
    out.push_back(since_us(t0));
  }
  ::close(fd);
  return out;
}

std::vector<double> through_dispatcher(testutil::HidSim& sim, const std::string& node, int app, int n) {
  std::vector<double> out;
  uint8_t buf[20];
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (sim.command("adapter-data " + node + " " + kScan).rfind("OK", 0) != 0) break;
    // The next scan is sent only after this one has arrived whole, so scans never queue behind
    // each other.
    if (!read_exact(app, buf, sizeof buf)) break;
    out.push_back(since_us(t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, hence no samples and zero figures.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Console mode, whoever started us.
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  // Declared first so that it is destroyed last, after the simulator and tuvaro that work under
  // it.
  testutil::TempRoot root;
  testutil::HidSim sim(root.path());
  tuvarotest::Tuvaro tuvaro(root);
  if (!sim.ready() || !tuvaro.start()) {
    std::fprintf(stderr, "ports_latency: hidsim or tuvaro did not start\n");
    return 1;
  }
  // Only RU0001 is named in the configuration below; RU0002 is left for the direct read in
  // hidsim_floor().
  std::string served = sim.plug("adapter serial=RU0001");
  std::string direct = sim.plug("adapter serial=RU0002");
  std::string ini = root / "kolvane.ini", log = root / "kolvane.log";
  testutil::write_file(ini, "[kolvane]\nlogfile=" + log + "\nlog_level=2\nlogoptions=flush\npriority=high\n1=COM5\n"
                            "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\nhid_serial_num=RU0001\n");
  // `exec` replaces the shell, so the SIGINT sent at the end reaches kolvane itself. The binary is
  // passed as $0 and the configuration as $1, which avoids quoting them.
  testutil::ChildProcess kolvane(
      {"/bin/sh", "-c", "exec \"$0\" -console -conf \"$1\" >/dev/null 2>&1", KOLVANE_BIN_DIR "/kolvane", ini});
  if (!testutil::wait_until([&] { return testutil::read_file(log).find("is running.") != std::string::npos; },
                            std::chrono::seconds(30))) {
    kolvane.wait(std::chrono::seconds(1));
    std::fprintf(stderr, "ports_latency: kolvane did not start\n%s\n%s\n", testutil::read_file(log).c_str(),
                 kolvane.err().c_str());
    return 1;
  }
  int app = ::open((root / "dev/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (app < 0) {
    std::fprintf(stderr, "ports_latency: cannot open dev/COM5\n");
    return 1;
  }
  make_raw(app);
  // The application's DTR/RTS reach the adapter: from then on device data flows.
  testutil::wait_until([&] { return sim.command("state " + served).find("dtr=1 rts=1") != std::string::npos; });

  through_dispatcher(sim, served, app, 50);  // warm-up
  // The three paths are measured in turn, with kolvane still running during both anchors.
  Stats ours = stats(through_dispatcher(sim, served, app, n));
  Stats floor = stats(hidsim_floor(sim, root.path(), direct, n));
  Stats pty = stats(raw_pty(n));
  ::close(app);
  kolvane.signal(SIGINT);
  kolvane.wait(std::chrono::seconds(60));

  // Stays 0 if the call fails. The first entry is the one-minute average, read after the samples
  // were taken.
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("20-byte scan, %d samples each (microseconds); load average %.1f\n", n, load[0]);
  std::printf("  hidsim -> kolvane -> tuvaro -> read(dev/COM5)  p50 %8.1f  p99 %8.1f\n", ours.p50, ours.p99);
  std::printf("  anchor: hidsim -> read(dev/hidrawN)             p50 %8.1f  p99 %8.1f\n", floor.p50, floor.p99);
  std::printf("  anchor: raw PTY write -> read, one way          p50 %8.1f  p99 %8.1f\n", pty.p50, pty.p99);
  // This subtracts percentiles, not paired samples, so noise can make it negative. A p99 of 180
  // against a floor of 120 adds 60 us, which is 1.50 times a PTY p99 of 40.
  double added50 = ours.p50 - floor.p50, added99 = ours.p99 - floor.p99;
  std::printf("  added by the dispatcher path: p50 %.1f, p99 %.1f = %.2f x the raw PTY one-way p99 (target <= 2)\n",
              added50, added99, pty.p99 > 0 ? added99 / pty.p99 : 0.0);
  return 0;
}

// Latency of one 20-byte scan from the adapter's input report (hidsim) to the
// application's read of dev/COM5, through kolvane and tuvaro, beside the two
// anchors measured in the same run, sample by sample in turn with ours: the
// raw hidsim -> hidraw reader path (the same injection, read straight from a
// second adapter's node, blocking, and by a reader already waiting for it)
// and a raw PTY write -> read (one way). Prints, per
// round and over all rounds, p50 and p99 in microseconds, the p50 the
// dispatcher adds over the raw hidraw read (target <= 50 us), what is left of
// it beyond one raw PTY hop (our path has one behind the daemon), the ratio,
// and the bytes delivered against the bytes sent.
//   ports_latency [samples] [rounds]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// One 20-byte write into a raw PTY and its read on the other side.
struct RawPty {
  int master = -1, slave = -1;
  RawPty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) make_raw(slave);
  }
  ~RawPty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Microseconds, or -1 on failure; `delivered` gains the bytes read.
  double sample(uint64_t& delivered) {
    uint8_t block[20] = {}, buf[20];
    auto t0 = Clock::now();
    if (::write(master, block, sizeof block) != sizeof block || !read_exact(slave, buf, sizeof buf)) return -1;
    const double us = since_us(t0);
    delivered += sizeof buf;
    return us;
  }
};

const std::string kScanText = "0123456789ABCDEFGHIJ";
const std::string kScan = "text:\"" + kScanText + "\"";  // 20 bytes

// The injection read straight from the node: one input report, its
// payload counted when it is the scan.
double hidraw_sample(testutil::HidSim& sim, const std::string& node, int fd, uint64_t& delivered) {
  uint8_t report[64];
  auto t0 = Clock::now();
  if (sim.command("adapter-data " + node + " " + kScan).rfind("OK", 0) != 0) return -1;
  ssize_t r = ::read(fd, report, sizeof report);
  if (r <= 0) return -1;
  const double us = since_us(t0);
  // The node gives the report without its ID (0): line byte, length, payload.
  if (r >= 2 + static_cast<ssize_t>(kScanText.size()) && report[1] == kScanText.size() &&
      std::equal(kScanText.begin(), kScanText.end(), report + 2))
    delivered += kScanText.size();
  return us;
}

// The same node read by a thread that is already waiting in poll() when the
// report comes, as kolvane's device thread waits (and as any reader that
// must also wake on a stop does): the report's arrival wakes it, then it
// reads. The thread waits only while a sample is on, so that the blocking
// anchor above reads the same descriptor undisturbed.
class WaitingReader {
 public:
  explicit WaitingReader(int fd)
      : fd_(fd), go_(::eventfd(0, EFD_CLOEXEC)), ready_(::eventfd(0, EFD_CLOEXEC)), done_(::eventfd(0, EFD_CLOEXEC)),
        quit_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WaitingReader() {
    signal(quit_);
    thread_.join();
    for (int fd : {go_, ready_, done_, quit_}) ::close(fd);
  }
  double sample(testutil::HidSim& sim, const std::string& node, uint64_t& delivered) {
    signal(go_);
    if (!wait(ready_)) return -1;
    auto t0 = Clock::now();
    if (sim.command("adapter-data " + node + " " + kScan).rfind("OK", 0) != 0) return -1;
    if (!wait(done_)) return -1;
    std::lock_guard<std::mutex> guard(mu_);
    if (got_ <= 0) return -1;
    if (got_ >= 2 + static_cast<ssize_t>(kScanText.size()) && report_[1] == kScanText.size() &&
        std::equal(kScanText.begin(), kScanText.end(), report_ + 2))
      delivered += kScanText.size();
    return std::chrono::duration<double, std::micro>(at_ - t0).count();
  }

 private:
  static void signal(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // Waits up to 10 s for `fd` and takes its signal.
  static bool wait(int fd) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    uint64_t v;
    return ::read(fd, &v, sizeof v) == sizeof v;
  }
  void run() {
    for (;;) {
      struct pollfd start[2] = {{go_, POLLIN, 0}, {quit_, POLLIN, 0}};
      if (::poll(start, 2, -1) < 0 || (start[1].revents & POLLIN)) return;
      uint64_t v;
      (void)!::read(go_, &v, sizeof v);
      signal(ready_);
      struct pollfd node[2] = {{fd_, POLLIN, 0}, {quit_, POLLIN, 0}};
      if (::poll(node, 2, -1) < 0 || (node[1].revents & POLLIN)) return;
      {
        std::lock_guard<std::mutex> guard(mu_);
        got_ = ::read(fd_, report_, sizeof report_);
        at_ = Clock::now();
      }
      signal(done_);
    }
  }

  int fd_, go_, ready_, done_, quit_;
  std::thread thread_;
  std::mutex mu_;
  uint8_t report_[64] = {};
  ssize_t got_ = 0;
  Clock::time_point at_{};
};

// The injection read by the application through kolvane and tuvaro.
double dispatcher_sample(testutil::HidSim& sim, const std::string& node, int app, uint64_t& delivered) {
  uint8_t buf[20];
  auto t0 = Clock::now();
  if (sim.command("adapter-data " + node + " " + kScan).rfind("OK", 0) != 0) return -1;
  if (!read_exact(app, buf, sizeof buf)) return -1;
  const double us = since_us(t0);
  if (std::equal(kScanText.begin(), kScanText.end(), buf)) delivered += sizeof buf;
  return us;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const int perRound = std::max(1, n / rounds);
  // Console mode, whoever started us.
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  testutil::TempRoot root;
  testutil::HidSim sim(root.path());
  tuvarotest::Tuvaro tuvaro(root);
  if (!sim.ready() || !tuvaro.start()) {
    std::fprintf(stderr, "ports_latency: hidsim or tuvaro did not start\n");
    return 1;
  }
  std::string served = sim.plug("adapter serial=RU0001");
  std::string direct = sim.plug("adapter serial=RU0002");
  std::string ini = root / "kolvane.ini", log = root / "kolvane.log";
  testutil::write_file(ini, "[kolvane]\nlogfile=" + log + "\nlog_level=2\nlogoptions=flush\npriority=high\n1=COM5\n"
                            "[1]\nhid_vid=0x2f4a\nhid_pid=0x0001\nhid_serial_num=RU0001\n");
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
  int hidraw = ::open((root.path() + "/dev/" + direct).c_str(), O_RDONLY | O_CLOEXEC);
  RawPty pty;
  if (app < 0 || hidraw < 0 || pty.master < 0) {
    std::fprintf(stderr, "ports_latency: cannot open dev/COM5, dev/%s or a PTY\n", direct.c_str());
    return 1;
  }
  make_raw(app);
  // The application's DTR/RTS reach the adapter: from then on device data flows.
  testutil::wait_until([&] { return sim.command("state " + served).find("dtr=1 rts=1") != std::string::npos; });

  uint64_t ignored = 0;
  for (int i = 0; i < 50; ++i) {  // warm-up
    dispatcher_sample(sim, served, app, ignored);
    hidraw_sample(sim, direct, hidraw, ignored);
  }
  // Sample by sample in turn, the order changing each time, so that the
  // box's load falls on both alike.
  std::vector<double> allOurs, allRaw, allPty, allStop, added50, addedStop50;
  uint64_t sentOurs = 0, gotOurs = 0, sentRaw = 0, gotRaw = 0, sentPty = 0, gotPty = 0, sentStop = 0, gotStop = 0;
  WaitingReader waiting(hidraw);
  std::printf("20-byte scan, %d rounds of %d samples each, interleaved (microseconds)\n", rounds, perRound);
  std::printf("  round   ours p50   p99 | hidraw p50   p99 | waiting p50   p99 |  pty p50   p99 | added p50 | over waiting\n");
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    std::vector<double> ours, raw, ptys, stops;
    for (int i = 0; i < perRound && !failed; ++i) {
      double a = -1, b = -1, d = -1;
      sentOurs += kScanText.size();
      sentRaw += kScanText.size();
      sentStop += kScanText.size();
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: a = dispatcher_sample(sim, served, app, gotOurs); break;
          case 1: b = hidraw_sample(sim, direct, hidraw, gotRaw); break;
          default: d = waiting.sample(sim, direct, gotStop); break;
        }
      }
      sentPty += 20;
      double c = pty.sample(gotPty);
      if (a < 0 || b < 0 || c < 0 || d < 0) {
        std::fprintf(stderr, "ports_latency: a sample failed (ours %.0f, hidraw %.0f, waiting %.0f, pty %.0f)\n", a,
                     b, d, c);
        failed = true;
        break;
      }
      ours.push_back(a);
      raw.push_back(b);
      ptys.push_back(c);
      stops.push_back(d);
    }
    Stats so = stats(ours), sr = stats(raw), sp = stats(ptys), ss = stats(stops);
    added50.push_back(so.p50 - sr.p50);
    addedStop50.push_back(so.p50 - ss.p50);
    std::printf("  %5d %10.1f %5.0f | %10.1f %5.0f | %11.1f %5.0f | %8.1f %5.0f | %9.1f | %12.1f\n", r + 1, so.p50,
                so.p99, sr.p50, sr.p99, ss.p50, ss.p99, sp.p50, sp.p99, so.p50 - sr.p50, so.p50 - ss.p50);
    allOurs.insert(allOurs.end(), ours.begin(), ours.end());
    allRaw.insert(allRaw.end(), raw.begin(), raw.end());
    allPty.insert(allPty.end(), ptys.begin(), ptys.end());
    allStop.insert(allStop.end(), stops.begin(), stops.end());
  }
  ::close(app);
  ::close(hidraw);
  kolvane.signal(SIGINT);
  kolvane.wait(std::chrono::seconds(60));

  Stats ours = stats(allOurs), floor = stats(allRaw), ptyAll = stats(allPty), stopAll = stats(allStop);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("all samples; load average %.1f\n", load[0]);
  std::printf("  hidsim -> kolvane -> tuvaro -> read(dev/COM5)  p50 %8.1f  p99 %8.1f\n", ours.p50, ours.p99);
  std::printf("  anchor: hidsim -> read(dev/hidrawN)             p50 %8.1f  p99 %8.1f\n", floor.p50, floor.p99);
  std::printf("  anchor: the same, reader waiting in poll()      p50 %8.1f  p99 %8.1f\n", stopAll.p50, stopAll.p99);
  std::printf("  anchor: raw PTY write -> read, one way          p50 %8.1f  p99 %8.1f\n", ptyAll.p50, ptyAll.p99);
  const auto [lo, hi] = added50.empty() ? std::pair<double, double>{0, 0}
                                        : std::pair<double, double>{*std::min_element(added50.begin(), added50.end()),
                                                                    *std::max_element(added50.begin(), added50.end())};
  std::printf("  p50 added by the dispatcher over the raw hidraw read: %.1f us (rounds' median %.1f, %.1f..%.1f); "
              "target <= 50\n",
              ours.p50 - floor.p50, median(added50), lo, hi);
  // Our path has a PTY hop of its own behind the daemon: what is left once
  // both anchors are taken off is the dispatcher's and the daemon's work.
  std::printf("  p50 left beyond the raw hidraw read and one raw PTY hop: %.1f us\n",
              ours.p50 - floor.p50 - ptyAll.p50);
  // The blocking anchor finds the report there already; a reader that waits
  // for it, as kolvane's does, also pays its arrival: this is the fair floor.
  std::printf("  p50 added over the waiting hidraw reader: %.1f us (rounds' median %.1f); beyond that and one raw PTY "
              "hop: %.1f us\n",
              ours.p50 - stopAll.p50, median(addedStop50), ours.p50 - stopAll.p50 - ptyAll.p50);
  std::printf("  ratio ours / raw hidraw: p50 %.2f, p99 %.2f\n", floor.p50 > 0 ? ours.p50 / floor.p50 : 0.0,
              floor.p99 > 0 ? ours.p99 / floor.p99 : 0.0);
  std::printf("  delivered / sent: ours %llu / %llu, raw hidraw %llu / %llu, waiting hidraw %llu / %llu, raw PTY "
              "%llu / %llu\n",
              static_cast<unsigned long long>(gotOurs), static_cast<unsigned long long>(sentOurs),
              static_cast<unsigned long long>(gotRaw), static_cast<unsigned long long>(sentRaw),
              static_cast<unsigned long long>(gotStop), static_cast<unsigned long long>(sentStop),
              static_cast<unsigned long long>(gotPty), static_cast<unsigned long long>(sentPty));
  return failed ? 1 : 0;
}

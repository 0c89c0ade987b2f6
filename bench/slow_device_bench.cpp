// An application writing to a port whose device is slow: a COM-port device
// (a PTY pair, the bench reading its master at a fixed rate) served by
// kolvane as dev/COM5. The application's write rate must follow the device
// and kolvane's memory must not grow with what the application sends. The
// anchor, in the same run: the same paced reader on a plain PTY.
//   slow_device_bench [MiB=2] [device KB/s=100]      (the full run: 64 100)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/serial/pty_pair.h"
#include "driver/daemon/tuvaro_fixture.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;


uint8_t seq(size_t i) { return static_cast<uint8_t>((i * 31) + (i >> 8) + 7); }

struct Result {
  double seconds = 0;        // until the application's last write returned
  double lastHalfRate = 0;   // bytes/s the application wrote in its second half
  size_t received = 0;
  bool intact = true;
  long rssStart = 0, rssPeak = 0;
};

// Writes `total` sequenced bytes to `app` while a thread reads `device` at
// `rate` bytes/s; `pid` (if any) is sampled for its RSS.
Result run(int app, int device, size_t total, double rate, pid_t pid) {
  Result res;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    auto t0 = Clock::now();
    while (res.received < total) {
      // Paced: never ahead of rate * elapsed.
      double allowed = rate * std::chrono::duration<double>(Clock::now() - t0).count() - static_cast<double>(res.received);
      if (allowed < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{device, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      size_t want = std::min(buf.size(), static_cast<size_t>(allowed));
      ssize_t n = ::read(device, buf.data(), want);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[static_cast<size_t>(i)] != seq(res.received + static_cast<size_t>(i))) res.intact = false;
      res.received += static_cast<size_t>(n);
    }
    done = true;
  });
  if (pid > 0) res.rssStart = res.rssPeak = testutil::rss_kib(pid);
  std::vector<uint8_t> block(65536);
  size_t sent = 0;
  auto t0 = Clock::now();
  Clock::time_point half{};
  while (sent < total) {
    size_t n = std::min(block.size(), total - sent);
    for (size_t i = 0; i < n; ++i) block[i] = seq(sent + i);
    ssize_t w = ::write(app, block.data(), n);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
    if (half == Clock::time_point{} && sent >= total / 2) half = Clock::now();
    if (pid > 0) res.rssPeak = std::max(res.rssPeak, testutil::rss_kib(pid));
  }
  auto end = Clock::now();
  res.seconds = std::chrono::duration<double>(end - t0).count();
  double second = std::chrono::duration<double>(end - half).count();
  res.lastHalfRate = second > 0 ? static_cast<double>(total - total / 2) / second : 0;
  reader.join();
  if (pid > 0) res.rssPeak = std::max(res.rssPeak, testutil::rss_kib(pid));
  return res;
}

void make_raw(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

void print(const char* what, const Result& r, size_t total, double rate) {
  std::printf("  %-34s write %7.2f s, app rate (2nd half) %8.0f B/s = %.2f x device; delivered %zu / %zu%s\n", what,
              r.seconds, r.lastHalfRate, r.lastHalfRate / rate, r.received, total, r.intact ? "" : " CORRUPT");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2) << 20;
  const double rate = (argc > 2 ? std::atof(argv[2]) : 100) * 1000;
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  testutil::TempRoot root;
  tuvarotest::Tuvaro tuvaro(root);
  if (!tuvaro.start()) {
    std::fprintf(stderr, "slow_device_bench: tuvaro did not start\n");
    return 1;
  }
  testutil::PtyPair dev(root, "ttyDEV");
  std::string ini = root / "kolvane.ini", log = root / "kolvane.log";
  testutil::write_file(ini, "[kolvane]\nlogfile=" + log + "\nlog_level=2\nlogoptions=flush\n1=COM5\n"
                            "[1]\ncreate_always=1\nserial=ttyDEV\nserial_settings=115200,N,8,1\ntranslator=none\n");
  testutil::ChildProcess kolvane(
      {"/bin/sh", "-c", "exec \"$0\" -console -conf \"$1\" >/dev/null 2>&1", KOLVANE_BIN_DIR "/kolvane", ini});
  if (!testutil::wait_until([&] { return testutil::read_file(log).find("Device started") != std::string::npos; },
                            std::chrono::seconds(30))) {
    std::fprintf(stderr, "slow_device_bench: kolvane did not start\n%s\n", testutil::read_file(log).c_str());
    return 1;
  }
  int app = ::open((root / "dev/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (app < 0) {
    std::fprintf(stderr, "slow_device_bench: cannot open dev/COM5\n");
    return 1;
  }
  make_raw(app);

  // The anchor first: the same paced device on a plain PTY.
  testutil::TempRoot plainRoot;
  testutil::PtyPair plain(plainRoot, "ttyPLAIN");
  int plainApp = ::open(plain.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  make_raw(plainApp);
  Result anchor = run(plainApp, plain.master(), total, rate, 0);
  ::close(plainApp);
  Result ours = run(app, dev.master(), total, rate, kolvane.pid());
  ::close(app);
  kolvane.signal(SIGINT);
  kolvane.wait(std::chrono::seconds(60));

  std::printf("application -> slow device: %zu MiB at %.0f KB/s (the full run: slow_device_bench 64 100)\n",
              total >> 20, rate / 1000);
  print("anchor: plain PTY, paced reader", anchor, total, rate);
  print("dev/COM5 -> tuvaro -> kolvane -> COM", ours, total, rate);
  std::printf("  kolvane RSS %ld KiB at the start, peak %ld KiB: growth %ld KiB (target <= 2048)\n", ours.rssStart,
              ours.rssPeak, ours.rssPeak - ours.rssStart);
  std::string text = testutil::read_file(log);
  std::printf("  drop lines in kolvane's log: %s\n", text.find("dropped") == std::string::npos ? "none" : "SOME");
  return ours.received == total && ours.intact ? 0 : 2;
}

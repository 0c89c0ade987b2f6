// Latency of one 20-byte block from a back-door write to a pyserial read
// through tuvaro, beside the two things it is built from, measured in the same
// run: a raw PTY write -> read (one way) and one Unix SOCK_SEQPACKET round
// trip. Prints p50 and p99 in microseconds.
//   tuvaro_pty_latency [iterations]
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tuvaro_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50, p99;
};

// Takes the vector by value, so the sort leaves the caller's samples in order of arrival. A
// quantile is the element at the truncated index q * size: with 2000 samples p50 is us[1000] and
// p99 is us[1980].
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

std::vector<double> raw_pty(int n) {
  int master, slave;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  // Without raw mode the slave would be read line by line, and a block of zero bytes holds no
  // newline to complete a line.
  struct termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::vector<double> out;
  uint8_t block[20] = {}, buf[64];
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (::write(master, block, sizeof block) != sizeof block) break;
    size_t got = 0;
    // A PTY is a byte stream without message bounds, so one block may take several reads.
    while (got < sizeof block) {
      ssize_t r = ::read(slave, buf, sizeof buf);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.push_back(since_us(t0));
  }
  ::close(master);
  ::close(slave);
  return out;
}

std::vector<double> socket_round_trip(int n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  // The thread ends when recv returns 0 after the shutdown of sv[0]; the descriptors are closed
  // only after the join, while nothing uses them any more.
  std::thread echo([fd = sv[1]] {
    uint8_t buf[256];
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      ::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
    }
  });
  std::vector<double> out;
  uint8_t msg[60] = {}, buf[256];  // a request header and 20 bytes
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    ::send(sv[0], msg, sizeof msg, MSG_NOSIGNAL);
    if (::recv(sv[0], buf, sizeof buf, 0) <= 0) break;
    out.push_back(since_us(t0));
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return out;
}

std::vector<double> through_tuvaro(int n) {
  using namespace tuvarotest;
  // Locals go in reverse order: the peer and the clients first, then the daemon, and last root, to
  // which the daemon holds a reference.
  testutil::TempRoot root;
  Tuvaro daemon(root);
  if (!daemon.start()) return {};
  auto control = connect(daemon.control_path());
  if (!control || port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, "COM5") != 0) return {};
  auto bd = connect(daemon.backdoor_path("COM5"));
  SerialPeer app;
  if (!bd || app.cmd("open " + (root / "dev/COM5") + " 115200 8 N 1") != "ok") return {};
  std::vector<double> out;
  std::vector<uint8_t> block(20, 'x');
  // Uses send rather than cmd, which would wait for a reply before any block is written. The loop
  // then takes one reply line per block.
  app.send("latency " + std::to_string(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bd->call(kIoctl, IOCTL_BACK_DOOR_WRITE, block, 0);
    std::string line = app.reply();
    long long t1 = 0;
    int got = 0;
    // A timeout text does not parse as two numbers, so it ends the run here; earlier samples are
    // kept.
    if (std::sscanf(line.c_str(), "%lld %d", &t1, &got) != 2 || got != 20) {
      std::fprintf(stderr, "pyserial: %s\n", line.c_str());
      break;
    }
    // t1 is the peer's own time stamp in nanoseconds, so the polling in reply() adds nothing to
    // the sample. The subtraction needs both processes to read the same monotonic clock; a
    // difference of 250000 ns is stored as 250.0 us.
    auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    out.push_back(static_cast<double>(t1 - start_ns) / 1000.0);
  }
  app.reply();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The initialisers run in order, so the measurements never overlap.
  struct Row {
    const char* what;
    std::vector<double> us;
  } rows[] = {
      {"raw PTY write -> read (one way)", raw_pty(n)},
      {"Unix SOCK_SEQPACKET round trip", socket_round_trip(n)},
      {"back-door write -> pyserial read", through_tuvaro(n)},
  };
  std::printf("%-36s %8s %10s %10s\n", "20-byte block", "samples", "p50 us", "p99 us");
  for (auto& r : rows) {
    if (r.us.empty()) {
      std::printf("%-36s failed\n", r.what);
      continue;
    }
    Stats s = stats(r.us);
    std::printf("%-36s %8zu %10.1f %10.1f\n", r.what, r.us.size(), s.p50, s.p99);
  }
  Stats pty = stats(rows[0].us), sock = stats(rows[1].us);
  // The goal is only printed and does not affect the exit code: p99 values of 10 and 15 us give 50
  // us.
  std::printf("goal: p99 <= 2 x (%.1f + %.1f) = %.1f us\n", pty.p99, sock.p99, 2 * (pty.p99 + sock.p99));
  return 0;
}

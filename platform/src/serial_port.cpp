#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {

namespace {

int wake_signal() { return SIGRTMIN + 4; }

// Empty but needed: the default action of a real-time signal ends the process, and an ignored
// signal would not interrupt the ioctl.
void ignore_wake(int) {}

class SystemSerialIo final : public SerialIo {
 public:
  int get_modem(int fd, int& bits) override { return ::ioctl(fd, TIOCMGET, &bits) == 0 ? 0 : errno; }
  int set_modem(int fd, int bits, bool on) override {
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
  }
  int wait_modem(int fd, int bits) override {
    return ::ioctl(fd, TIOCMIWAIT, static_cast<unsigned long>(bits)) == 0 ? 0 : errno;
  }
  void wake(pthread_t thread) override { ::pthread_kill(thread, wake_signal()); }
  int error_counts(int fd, SerialErrorCounts& out) override {
    serial_icounter_struct c{};
    if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return errno;
    out.frame = static_cast<uint32_t>(c.frame);
    out.overrun = static_cast<uint32_t>(c.overrun);
    out.parity = static_cast<uint32_t>(c.parity);
    out.brk = static_cast<uint32_t>(c.brk);
    out.bufOverrun = static_cast<uint32_t>(c.buf_overrun);
    return 0;
  }
  int line_counts(int fd, uint32_t& cts, uint32_t& dsr) override {
    serial_icounter_struct c{};
    if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return errno;
    cts = static_cast<uint32_t>(c.cts);
    dsr = static_cast<uint32_t>(c.dsr);
    return 0;
  }
};

}  // namespace

SerialIo& system_serial_io() {
  static SystemSerialIo io;
  return io;
}

void prepare_wait_thread() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // No SA_RESTART: the interrupted ioctl must return, not resume.
    struct sigaction sa{};
    sa.sa_handler = ignore_wake;
    sigemptyset(&sa.sa_mask);
    ::sigaction(wake_signal(), &sa, nullptr);
  });
  // The handler belongs to the process and is set once, but the signal mask belongs to the thread,
  // so this part runs on each call.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, wake_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int open_serial_port(const std::string& path, UniqueFd& out) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
  // becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno;
  if (!::isatty(fd.get())) return ENOTTY;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
  // flock only holds off programs that also lock; TIOCEXCL makes later opens by ordinary users
  // fail as well.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return errno;
  out = std::move(fd);
  return 0;
}

void release_serial_port(int fd) {
  if (fd < 0) return;
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
}

int flush_serial_port(int fd) { return ::tcflush(fd, TCIOFLUSH) == 0 ? 0 : errno; }

}  // namespace platform

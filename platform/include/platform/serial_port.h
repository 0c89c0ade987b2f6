#pragma once
// Serial lines on termios: exclusive open of a tty, raw line set-up with the
// configured speed and framing, flush, and the modem-line and error-counter
// ioctls. The modem-line calls go through SerialIo, the one seam where a test
// can stand in for hardware that a PTY cannot imitate.
#include <pthread.h>

#include <cerrno>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Modem-line bits of the kernel (TIOCM_*), spelled out here so callers need
// no ioctl headers.
inline constexpr int kModemDtr = 0x002;
inline constexpr int kModemRts = 0x004;
inline constexpr int kModemCts = 0x020;
inline constexpr int kModemCd = 0x040;
inline constexpr int kModemRi = 0x080;
inline constexpr int kModemDsr = 0x100;

// Line errors counted by the driver since it was opened (TIOCGICOUNT).
struct SerialErrorCounts {
  uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

// An errno that says the tty has no such facility (a PTY, some USB bridges),
// as opposed to a failure of one that exists.
inline bool serial_unsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

class SerialIo {
 public:
  virtual ~SerialIo() = default;
  // Each returns 0 or an errno.
  virtual int get_modem(int fd, int& bits) = 0;
  // Raises (on) or clears the output lines in `bits`.
  virtual int set_modem(int fd, int bits, bool on) = 0;
  // Blocks until one of the input lines in `bits` changes (0), wake() is
  // called for the waiting thread (EINTR), or the tty cannot wait (errno).
  virtual int wait_modem(int fd, int bits) = 0;
  // Makes a wait_modem running on `thread` return EINTR. A wake that comes
  // just before the wait starts may be lost: callers repeat it until the
  // thread has left.
  virtual void wake(pthread_t thread) = 0;
  virtual int error_counts(int fd, SerialErrorCounts& out) = 0;
  // How often CTS and DSR changed since the driver was opened (TIOCGICOUNT):
  // a change between a status read and the next wait shows here.
  virtual int line_counts(int fd, uint32_t& cts, uint32_t& dsr) {
    (void)fd;
    cts = dsr = 0;
    return ENOTTY;
  }
};

// The real ioctls. wait_modem is TIOCMIWAIT; wake() sends the thread a
// signal reserved for this (SIGRTMIN + 4) whose handler does nothing, so the
// ioctl ends with EINTR. prepare_wait_thread() must run first on the thread
// that waits: it unblocks that signal there.
SerialIo& system_serial_io();
void prepare_wait_thread();

// Opens `path` (following links) for exclusive use: non-blocking, not as
// controlling terminal, close-on-exec. The node must be a tty (else ENOTTY).
// TIOCEXCL keeps ordinary programs out, and an flock(LOCK_EX) on the node -
// which other instances of this system and pyserial's exclusive mode honour,
// also for root - keeps out those that bypass TIOCEXCL. Held: EBUSY.
// Returns 0 or an errno.
int open_serial_port(const std::string& path, UniqueFd& out);
// Gives up the exclusive claim; the descriptor is closed by its owner.
void release_serial_port(int fd);

// What a settings text may fix; unset fields keep the line's current value.
struct SerialLineConfig {
  std::optional<uint32_t> baud;
  std::optional<char> parity;    // 'N', 'E', 'O', 'M' (mark) or 'S' (space)
  std::optional<int> dataBits;   // 5 to 8
  std::optional<int> stopBits;   // in tenths: 10, 15 or 20
  bool operator==(const SerialLineConfig&) const = default;
};

// Puts the line into raw mode (cfmakeraw: no echo, no line editing, no
// signals, no CR/NL mapping, no XON/XOFF), turns the receiver on and modem
// control of the line off (CREAD, CLOCAL), then applies `config`. Hardware
// flow control stays as the line had it. Returns 0 or an errno.
int configure_serial_line(int fd, const SerialLineConfig& config);
// The control and input flags of a line with `config` applied to its
// current `cflag` and `iflag`: fields `config` leaves unset keep their bits.
// 0 or EINVAL. Pure.
int line_flags_for(const SerialLineConfig& config, uint32_t& cflag, uint32_t& iflag);
// Any rate, also those without a B constant (termios2). 0 or errno.
int set_serial_speed(int fd, uint32_t baud);
// Discards both directions' queued data. 0 or errno.
int flush_serial_port(int fd);

}  // namespace platform

#pragma once
// A pseudo-terminal whose master side a daemon serves: the master is
// non-blocking and in packet mode (every read starts with a status byte, so
// the slave's tcflush shows up as TIOCPKT_FLUSHREAD / FLUSHWRITE). The daemon
// never holds the slave open itself: whenever no application has it open
// (also right after open()), the master reports POLLHUP, which is how the
// last close is seen. Line settings and unread input survive while the master stays open.
//
// The kernel's PTY forces CS8 and clears PARENB on every tcsetattr of the
// slave, so the data bits and the parity enable an application asks for never
// reach the master; PARODD, CMSPAR and CSTOPB do.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// The slave's line settings as the kernel keeps them, with the speeds as
// plain numbers (also for rates that have no B constant). Flag bits and the
// c_cc indices are those of <termios.h>.
struct LineSettings {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint8_t cc[19] = {};
  uint32_t ispeed = 0, ospeed = 0;
  bool operator==(const LineSettings&) const = default;
};

// Status byte of a packet-mode read of the master (TIOCPKT_*).
inline constexpr uint8_t kPtyPacketData = 0x00;
inline constexpr uint8_t kPtyPacketFlushRead = 0x01;   // the slave's input was flushed
inline constexpr uint8_t kPtyPacketFlushWrite = 0x02;  // the slave's output was flushed

class Pty {
 public:
  // Opens a new pair. The slave starts raw (no echo, no line editing, no
  // signals) at 115200 baud, 8 data bits, no parity, 1 stop bit, with
  // CREAD, CLOCAL and HUPCL. On failure returns nothing and sets `error`.
  static std::optional<Pty> open(std::string* error);

  int master() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

  // Reads the slave's current settings through the master; false on failure.
  bool read_settings(LineSettings& out) const;
  // True while no application holds the slave open.
  bool hung_up() const;

 private:
  Pty() = default;
  UniqueFd master_;
  std::string slave_path_;
};

// TCGETS2 on `fd` (lives apart from <termios.h>, whose struct clashes with
// the kernel's).
bool read_line_settings(int fd, LineSettings& out);

}  // namespace platform

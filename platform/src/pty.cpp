/*
 * Opens a pseudo-terminal master in packet mode, sets the slave to raw 8-bit 115200 baud, and
 * reports the slave's line settings and whether anyone holds it open. Everything is done through
 * the master descriptor, and the slave can be opened only after grantpt and unlockpt.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<Pty> Pty::open(std::string* error) {
  auto fail = [&](const char* what) -> std::optional<Pty> {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return std::nullopt;
  };
  Pty p;
  p.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master_) return fail("posix_openpt");
  if (::grantpt(p.master()) != 0) return fail("grantpt");
  if (::unlockpt(p.master()) != 0) return fail("unlockpt");
  char name[128];
  if (::ptsname_r(p.master(), name, sizeof name) != 0) return fail("ptsname_r");
  p.slave_path_ = name;
  int on = 1;
  // In packet mode each read from the master starts with a control byte, which readers must
  // separate from the data.
  if (::ioctl(p.master(), TIOCPKT, &on) != 0) return fail("ioctl(TIOCPKT)");
  int flags = ::fcntl(p.master(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master(), F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl(O_NONBLOCK)");

  // The master's termios requests act on the slave.
  struct termios t;
  if (::tcgetattr(p.master(), &t) != 0) return fail("tcgetattr");
  ::cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) | CS8 | CREAD |
              CLOCAL | HUPCL;
  // With these two values a blocking read on the slave returns as soon as one byte is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  if (::tcsetattr(p.master(), TCSANOW, &t) != 0) return fail("tcsetattr");
  // One open and close of the slave puts the master into the hung-up state
  // that it shows whenever no application holds the slave.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!slave) return fail("open of the slave");
  return p;
}

bool Pty::read_settings(LineSettings& out) const { return read_line_settings(master(), out); }

bool Pty::hung_up() const {
  // The zero timeout makes this a check that does not wait, and poll reports POLLHUP without being
  // asked for it.
  struct pollfd p{master(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

}  // namespace platform

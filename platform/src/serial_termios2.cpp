// Line set-up through TCGETS2/TCSETS2: speeds as plain numbers (BOTHER) where
// there is no B constant, and no libc in between - glibc's tcsetattr reports
// EINVAL when a line (a PTY) keeps none of the changes, although the speed
// and the rest have been taken. Its struct termios2 comes from the kernel
// headers, which cannot share a file with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>

#include "platform/serial_port.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace platform {

namespace {

tcflag_t speed_code(uint32_t baud) {
  static const struct {
    uint32_t baud;
    tcflag_t code;
  } codes[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
               {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
               {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
               {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
               {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
               {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& c : codes)
    if (c.baud == baud) return c.code;
  return BOTHER;
}

void set_speed(struct termios2& t, uint32_t baud) {
  const tcflag_t code = speed_code(baud);
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code | (code << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
}

}  // namespace

int set_serial_speed(int fd, uint32_t baud) {
  if (baud == 0) return EINVAL;
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  set_speed(t, baud);
  return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int line_flags_for(const SerialLineConfig& config, uint32_t& cflag, uint32_t& iflag) {
  tcflag_t c = cflag, i = iflag;
  // The receiver on, modem control off. Data bits, parity and stop bits
  // stay as the line has them unless `config` names them.
  c |= CREAD | CLOCAL;
  if (config.dataBits) {
    c &= ~static_cast<tcflag_t>(CSIZE);
    switch (*config.dataBits) {
      case 5: c |= CS5; break;
      case 6: c |= CS6; break;
      case 7: c |= CS7; break;
      case 8: c |= CS8; break;
      default: return EINVAL;
    }
  }
  if (config.parity) {
    c &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    i &= ~static_cast<tcflag_t>(INPCK);
    switch (*config.parity) {
      case 'N': break;
      case 'E': c |= PARENB; break;
      case 'O': c |= PARENB | PARODD; break;
      case 'M': c |= PARENB | PARODD | CMSPAR; break;
      case 'S': c |= PARENB | CMSPAR; break;
      default: return EINVAL;
    }
    if (*config.parity != 'N') i |= INPCK;
  }
  if (config.stopBits) {
    // 1.5 stop bits is what the hardware sends for "two" at 5 data bits.
    if (*config.stopBits == 10) c &= ~static_cast<tcflag_t>(CSTOPB);
    else if (*config.stopBits == 15 || *config.stopBits == 20) c |= CSTOPB;
    else return EINVAL;
  }
  cflag = c;
  iflag = i;
  return 0;
}

int configure_serial_line(int fd, const SerialLineConfig& config) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  // Raw: what cfmakeraw clears, and XON/XOFF in both directions, which would
  // take 0x11 and 0x13 out of the data.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  uint32_t cflag = t.c_cflag, iflag = t.c_iflag;
  if (int err = line_flags_for(config, cflag, iflag)) return err;
  t.c_cflag = cflag;
  t.c_iflag = iflag;
  if (config.baud) {
    if (*config.baud == 0) return EINVAL;
    set_speed(t, *config.baud);
  }
  return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

}  // namespace platform

// TCGETS2 gives the speeds as numbers; its struct termios2 comes from the
// kernel headers, which cannot share a file with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstring>

#include "platform/pty.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace platform {

bool read_line_settings(int fd, LineSettings& out) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  out.iflag = t.c_iflag;
  out.oflag = t.c_oflag;
  out.cflag = t.c_cflag;
  out.lflag = t.c_lflag;
  static_assert(sizeof out.cc == sizeof t.c_cc);
  std::memcpy(out.cc, t.c_cc, sizeof out.cc);
  out.ispeed = t.c_ispeed;
  out.ospeed = t.c_ospeed;
  return true;
}

}  // namespace platform

/*
 * Creates, connects and accepts Unix sockets of the SEQPACKET type, which keep message boundaries.
 * A failure comes back as an empty UniqueFd with the reason in errno. The listening and accepted
 * sockets are non-blocking, the connecting one blocks.
 */
#include "platform/unix_socket.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero needs a place too: with the 108 bytes of Linux, 107 characters fit. An
  // empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

UniqueFd listen_seqpacket(const std::string& path, unsigned mode, const char* group, int backlog) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return UniqueFd();
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as something other than a socket and is
  // left in place with EEXIST.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }
  // Bound under a side name and renamed when it listens with its mode and
  // group: a client that sees the name can connect, never gets "refused".
  const std::string side = path + "~";
  sockaddr_un side_addr;
  // A path that just fits has no room for the extra character; the socket is then bound under its
  // final name directly.
  const bool via_side = fill_address(side, side_addr);
  const std::string& bound = via_side ? side : path;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // A side socket left by a process killed here.
  if (via_side && ::lstat(side.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(side.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(via_side ? &side_addr : &addr), sizeof addr) != 0)
    return UniqueFd();
  int saved = 0;
  // bind creates the file with the umask applied, so the wanted mode has to be set explicitly, and
  // before listen lets clients in.
  if (::chmod(bound.c_str(), mode) != 0) saved = errno;
  if (!saved && group) {
    if (struct group* g = ::getgrnam(group)) {
      if (::chown(bound.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) saved = errno;
    }
  }
  if (!saved && ::listen(fd.get(), backlog) != 0) saved = errno;
  // The rename moves only the name; the bound socket behind it goes on listening.
  if (!saved && via_side && ::rename(side.c_str(), path.c_str()) != 0) saved = errno;
  if (saved) {
    ::unlink(bound.c_str());
    // The unlink may have changed errno, so the first failure is put back.
    errno = saved;
    return UniqueFd();
  }
  return fd;
}

UniqueFd connect_seqpacket(const std::string& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

UniqueFd accept_client(int listen_fd) {
  // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is asked
  // for again.
  return UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

}  // namespace platform

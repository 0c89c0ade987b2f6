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
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  int saved = 0;
  if (::chmod(path.c_str(), mode) != 0) saved = errno;
  if (!saved && group) {
    if (struct group* g = ::getgrnam(group)) {
      if (::chown(path.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) saved = errno;
    }
  }
  if (!saved && ::listen(fd.get(), backlog) != 0) saved = errno;
  if (saved) {
    ::unlink(path.c_str());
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
  return UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

}  // namespace platform

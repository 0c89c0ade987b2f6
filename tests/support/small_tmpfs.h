#pragma once
// A small tmpfs mounted on a directory of the test's private root, to run a
// file system full on purpose. Mounting needs root (CAP_SYS_ADMIN); without
// it `mounted()` is false and `why_not()` says why, for a GTEST_SKIP. The
// destructor unmounts, so the root can be removed afterwards.
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testutil {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, size_t bytes) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0)
      mounted_ = true;
    else
      why_not_ = std::string("cannot mount a tmpfs on ") + dir + ": " + std::strerror(errno) +
                 (::geteuid() != 0 ? " (needs root)" : "");
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

  // Takes every free byte with one file; true when a write then failed with
  // ENOSPC.
  bool fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char zeros[4096] = {};
    int err = 0;
    for (;;) {
      ssize_t n = ::write(fd, zeros, sizeof zeros);
      if (n < 0) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }
  // Gives the space back.
  void release() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return dir_ + "/filler"; }

  std::string dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testutil

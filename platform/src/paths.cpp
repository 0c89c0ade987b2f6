#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string root_prefix() {
  const char* root = std::getenv("KOLVANE_ROOT");
  std::string prefix = root ? root : "";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string root_path(std::string_view relative) {
  // An absolute path bypasses the prefix. With KOLVANE_ROOT=/tmp/k/, "dev" gives /tmp/k/dev.
  if (!relative.empty() && relative.front() == '/') return std::string(relative);
  return root_prefix() + "/" + std::string(relative);
}

std::string self_exe_path() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string self_exe_dir() {
  std::string exe = self_exe_path();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash);
}

namespace {

// Makes `path` and its missing parents; with `exact`, each folder it makes
// gets `mode` whatever the umask.
bool make_missing(const std::string& path, unsigned mode, bool exact) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_missing(path.substr(0, slash), mode, exact)) return false;
  if (mkdir(path.c_str(), mode) != 0) return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return !exact || chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool make_dirs(const std::string& path, unsigned mode) { return !path.empty() && make_missing(path, mode, false); }

bool make_dirs_exact(const std::string& path, unsigned mode) {
  if (path.empty() || !make_missing(path, mode, true)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 07777) == mode || chmod(path.c_str(), mode) == 0;
}

}  // namespace platform

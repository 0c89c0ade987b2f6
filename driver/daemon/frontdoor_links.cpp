/*
 * Publishes port names as symlinks and keeps a tab-separated record of them on disk. The in-memory
 * map is the source of that record, which is rewritten after every change. remove_stale reads the
 * record and then empties both, so it has to run before the first make, or the new links would be
 * treated as leftovers.
 */
#include "driver/daemon/frontdoor_links.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/paths.h"

namespace tuvaro::daemon {
namespace {

std::string read_link(const std::string& path) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // yields an empty string.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool dialout_gid(gid_t* gid) {
  struct group grp, *found = nullptr;
  std::vector<char> buf(4096);
  // getgrnam_r returns 0 with a null result when the group does not exist, hence both tests.
  if (::getgrnam_r("dialout", &grp, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

FrontDoorLinks::FrontDoorLinks(std::string dev_dir, std::string record_path)
    : dev_dir_(std::move(dev_dir)), record_path_(std::move(record_path)) {}

int FrontDoorLinks::remove_stale() {
  int removed = 0;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::string name = line.substr(0, tab), target = line.substr(tab + 1);
    // Keeps a damaged record from leading to an unlink outside dev_dir_.
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    std::string path = path_of(name);
    if (!target.empty() && read_link(path) == target && ::unlink(path.c_str()) == 0) ++removed;
  }
  links_.clear();
  save();
  return removed;
}

NTSTATUS FrontDoorLinks::make(const std::string& name, const std::string& target) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return STATUS_OBJECT_NAME_INVALID;
  platform::make_dirs(dev_dir_, 0755);
  std::string path = path_of(name);
  struct stat st;
  // lstat looks at the entry itself; stat would follow a dangling link and report nothing there.
  if (::lstat(path.c_str(), &st) == 0) return STATUS_OBJECT_NAME_COLLISION;
  // An entry created since the lstat makes symlink fail with EEXIST, which is reported as the same
  // collision.
  if (::symlink(target.c_str(), path.c_str()) != 0)
    return errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION
           : errno == EACCES || errno == EPERM ? STATUS_ACCESS_DENIED
                                               : STATUS_UNSUCCESSFUL;
  links_[name] = target;
  save();
  gid_t gid;
  // An owner of -1 leaves the owner unchanged and sets only the group.
  if (dialout_gid(&gid)) (void)!::chown(target.c_str(), static_cast<uid_t>(-1), gid);
  (void)!::chmod(target.c_str(), 0660);
  return STATUS_SUCCESS;
}

void FrontDoorLinks::remove(const std::string& name) {
  auto it = links_.find(name);
  if (it == links_.end()) return;
  std::string path = path_of(name);
  if (read_link(path) == it->second) ::unlink(path.c_str());
  links_.erase(it);
  save();
}

// The record is replaced whole (write, then rename) so that a crash leaves
// either the old or the new list.
void FrontDoorLinks::save() const {
  std::string tmp = record_path_ + ".new";
  {
    // The inner block closes and flushes the stream before the rename; if the file cannot be
    // opened, the old record stays.
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    for (const auto& [name, target] : links_) out << name << '\t' << target << '\n';
  }
  std::rename(tmp.c_str(), record_path_.c_str());
}

}  // namespace tuvaro::daemon

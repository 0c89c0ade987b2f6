#pragma once
// The front-door names: `dev/<PORT>` symlinks to a port's PTY slave. The links
// this daemon makes are recorded in a file, so that a later start can remove
// those an earlier run left behind (after a crash) without touching anything
// that is not ours: an existing name that we did not make is a collision, as
// an existing COM link is for the driver.
#include <map>
#include <string>

#include "platform/ntstatus.h"

namespace tuvaro::daemon {

class FrontDoorLinks {
 public:
  // `dev_dir`: where the links go; `record_path`: the file that lists them.
  FrontDoorLinks(std::string dev_dir, std::string record_path);

  // Removes the links of an earlier run that still point where they pointed,
  // then starts an empty record. Returns how many were removed.
  int remove_stale();

  // Makes `dev/<name>` -> `target`. An existing entry of that name (even a
  // dangling link) is left alone and reported as STATUS_OBJECT_NAME_COLLISION.
  // The target is then given mode 0660 and the group "dialout" when that
  // group exists (failures there are not fatal).
  NTSTATUS make(const std::string& name, const std::string& target);

  // Removes the link, if it is still the one we made.
  void remove(const std::string& name);

  std::string path_of(const std::string& name) const { return dev_dir_ + "/" + name; }

 private:
  void save() const;

  std::string dev_dir_;
  std::string record_path_;
  std::map<std::string, std::string> links_;  // name -> target
};

}  // namespace tuvaro::daemon

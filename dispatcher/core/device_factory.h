#pragma once
// The physical device of a port, chosen by its device section.
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/devices/base_dev.h"

class c_config;
class ser_device;

// The device object for `worker` from device section `section`. Null when the
// section names a device kind this build does not have (logged); the port is
// then not built.
std::unique_ptr<devices::BaseDev> create_port_device(ser_device& worker, const c_config& cfg,
                                                     const std::string& section);

// One member of a COM-port group as the `composite` value names it.
struct GroupMember {
  std::string address;   // port name or tty path, as configured
  std::string settings;  // its settings text
  bool writeTarget;      // named by the first item (a port list)
  bool operator==(const GroupMember&) const = default;
};
// The members named by `composite` (items split at ","): an item that starts
// with digits names a port list of the service section, whose ports join with
// "9600,N,8,1" and - when the item is the first one - as write targets; an
// item that starts with a letter or digit names one port by its leading
// letters and digits, and an item that starts with "/" one tty by its path,
// with `serialSettings` (or "9600,N,8,1" when empty). Other items are ignored.
std::vector<GroupMember> composite_members(const c_config& cfg, const std::string& composite,
                                           const std::string& serialSettings);

// The scanner that the console replay feeds (the last Newland port built), or null.
devices::BaseDev* console_replay_device();
// Forgets `dev` as the replay device (called before it is deleted).
void forget_replay_device(const devices::BaseDev* dev);

#pragma once
// Device arrival and removal: a thread of its own watches dev/ with inotify
// for hidraw nodes coming and going (hidsim's links in tests, the kernel's
// nodes on a real system) and starts or stops the port worker bound to the
// node. If inotify's queue overflows, the folder is listed again and the
// difference to the known set is handled as arrivals and removals.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/inotify.h"

class hid_device;

void on_arrival(hid_device& table, const std::string& path);
void on_removal(hid_device& table, const std::string& path);

class DeviceNotifications {
 public:
  using Handler = std::function<void(const std::string& path)>;

  DeviceNotifications() = default;
  ~DeviceNotifications();
  DeviceNotifications(const DeviceNotifications&) = delete;
  DeviceNotifications& operator=(const DeviceNotifications&) = delete;

  // Watches `dir` for hidraw* names; handlers run on the watching thread.
  // The watch is in place when this returns, so no node that appears later
  // is missed. False (with a log line) when it cannot be set up.
  bool start(const std::string& dir, Handler arrival, Handler removal);
  void stop();

 private:
  void run();
  void rescan();

  std::string dir_;
  Handler arrival_, removal_;
  std::set<std::string> known_;  // node paths present, as last seen
  platform::Event stop_;
  std::thread thread_;
  std::unique_ptr<platform::Inotify> inotify_;
};

// The names of dev/ that are hidraw nodes, as full paths.
std::set<std::string> list_hidraw_nodes(const std::string& dir);

#pragma once
// The device table: turns the device sections of the configuration into
// running port workers, keeps them for the life of the service, and starts
// and stops a worker by device path when devices arrive and leave.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/core/device_descriptor.h"
#include "dispatcher/core/ser_device.h"
#include "dispatcher/pluginhost/host_callbacks.h"

class c_config;

// Endpoint name -> the worker owning it, for the plug-in callbacks.
class PortTable : public pluginhost::PluginPortTable {
 public:
  void add(const std::string& name, ser_device* worker);
  void remove_worker(const ser_device* worker);
  pluginhost::PluginPort* find_port(const std::string& name) override;
  ser_device* find(const std::string& name);

 private:
  std::mutex lock_;
  std::map<std::string, ser_device*> ports_;
};
PortTable& port_table();

// Reads every device section (pure apart from the log lines).
std::map<std::string, DeviceDescriptor> read_descriptors(const c_config& cfg);

// The descriptor a device goes to: map order, then the "DEFAULT" product.
const DeviceDescriptor* find_descriptor(const std::map<std::string, DeviceDescriptor>& descriptors, uint16_t vid,
                                        uint16_t pid, const std::string& product, const std::string& serial);

// The endpoint names of a port list: split at ",", exactly as written
// between commas; a comma that starts a name (or follows another) belongs
// to the next name; empty names are dropped.
std::vector<std::string> split_port_names(const std::string& list);

class hid_device {
 public:
  hid_device() = default;
  virtual ~hid_device();
  hid_device(const hid_device&) = delete;
  hid_device& operator=(const hid_device&) = delete;

  void read_config();
  // Builds and starts a worker per present device and create_always
  // section; `cancelled` (optional) is asked before each and ends the
  // building when it answers true.
  int init_devices(const std::function<bool()>& cancelled = {});
  const DeviceDescriptor* find_descriptor(uint16_t vid, uint16_t pid, const std::string& product,
                                          const std::string& serial) const;
  ser_device* find_worker(uint16_t vid, uint16_t pid, const std::string& product, const std::string& serial) const;
  ser_device* find_worker_by_path(const std::string& path) const;
  int start_device(ser_device* worker, const std::string& path);
  int stop_device(const std::string& path);
  void unload_plugins();
  void stop_all();
  void destroy_all();

  // Built during the start-up and destroyed by the stop, after the status
  // replies and the device events have ended: unchanged in between.
  const std::vector<std::unique_ptr<ser_device>>& workers() const { return workers_; }
  const std::map<std::string, DeviceDescriptor>& descriptors() const { return descriptors_; }

 private:
  // The worker built for a section, or null.
  const ser_device* worker_of(const DeviceDescriptor& d) const;
  // A configured worker, or null when the section builds nothing.
  std::unique_ptr<ser_device> make_worker(const DeviceDescriptor& d, const std::string& devicePath);

  std::vector<std::unique_ptr<ser_device>> workers_;
  std::map<std::string, DeviceDescriptor> descriptors_;
};

// The process's device table.
hid_device& device_table();

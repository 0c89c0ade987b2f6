#pragma once
// The host side of PluginHostCallbacks: the functions a plug-in calls to
// inject data towards any port by name and to write to the service log.
//
// They reach the ports through a small port-table interface that the port
// worker implements; they only copy the bytes and queue them, never block on
// the target port, and so may be called from inside any plug-in export.
#include <cstdint>
#include <string>

#include "dispatcher/pluginhost/plugin_api.h"

namespace pluginhost {

// What the callbacks need of a port worker.
class PluginPort {
 public:
  virtual ~PluginPort() = default;

  // The port's worker threads are running.
  virtual bool running() const = 0;

  // Queues `data` as plug-in data for the virtual endpoint `port` (package
  // flags 2, WM_HID_DATA_MSG to HidDataThread, which skips the translator and
  // onReadData). Never waits: beyond the worker's bound of queued plug-in
  // bytes the block is dropped, counted on the endpoint, and 0 returned.
  // Returns 0, or the post's system error code; `thread_id` receives the
  // target thread.
  virtual int post_to_virtual(const std::string& port, std::string data, uint32_t& thread_id) = 0;

  // Queues `data` for the port's device (package flags 3, WM_VSERIAL_DATA_MSG
  // to VSerialDataThread, which writes it without onWriteData). Same results.
  virtual int post_to_device(const std::string& port, std::string data, uint32_t& thread_id) = 0;
};

// The process's port table as the plug-in host sees it.
class PluginPortTable {
 public:
  virtual ~PluginPortTable() = default;
  // The worker that owns the endpoint named exactly `name`, or null.
  virtual PluginPort* find_port(const std::string& name) = 0;
};

// Installs the table the callbacks look ports up in; null: every lookup
// fails. Set during start-up, before any plug-in is initialised.
void set_port_table(PluginPortTable* table);

// The three host functions (each returns 0).
int onVSerialWrite(const char* port, const char* data, int size);
int onDeviceWrite(const char* port, const char* data, int size);
int onPluginLog(unsigned level, const char* text);

// The table handed to PluginInit; valid for the life of the process.
const PluginHostCallbacks* host_callbacks();

}  // namespace pluginhost

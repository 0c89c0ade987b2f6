#pragma once
// c_devplugin: the host-side object that loads one plug-in library for one
// port and forwards the port's blocks and events to it.
//
// Life cycle: unloaded -> loaded (all nine exports resolved) -> initialized
// (PluginInit called) -> unloaded again (PluginUnload, library released).
// Every call into the plug-in except FreeData runs under the instance's
// re-entrant lock; calls arrive from several threads of the port.
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "dispatcher/core/lock.h"
#include "dispatcher/pluginhost/plugin_api.h"
#include "platform/shared_library.h"

// The file a plug-in name refers to: a name with "/" as it stands; a bare
// name next to the kolvane program, else in <KOLVANE_ROOT>/lib/kolvane/plugins,
// else as given, for the loader's own search.
std::string find_plugin_file(const std::string& name);

// What the plug-in did with a block (onReadData / onWriteData).
enum class PluginVerdict {
  pass,      // unchanged
  replaced,  // the block now holds the plug-in's bytes (possibly none)
  drop,      // the plug-in reported size -1
};

class c_devplugin {
 public:
  c_devplugin() = default;
  virtual ~c_devplugin();
  c_devplugin(const c_devplugin&) = delete;
  c_devplugin& operator=(const c_devplugin&) = delete;

  // Trace name of the owning port, put in front of this plug-in's log lines.
  void set_owner(const std::string& trace_name);

  // Version query by file name: load, ask PluginVersion, release. Returns
  // major * 256 + minor, or 0xFFFF when the query failed (logged).
  static uint16_t query_version(const std::string& file);

  // Loads the library and resolves the nine exports; 0, or -1 (logged).
  int load(const std::string& file);

  // The set-up of a port's plug-in: version query, "Loading plugin" line,
  // warning on a version other than 1.4, load. 0 when the plug-in is loaded,
  // -1 when the port runs without it.
  int setup(const std::string& file);

  // PluginInit with the port's `plugin_args`; only when loaded.
  void init(const std::string& args);

  // PluginUnload when initialized, then releases the library.
  void unload();

  bool loaded() const;
  bool initialized() const;
  const std::string& file_name() const { return file_; }
  const std::string& args() const { return args_; }

  // Forwarding: under the lock while initialized; otherwise nothing happens
  // and the result is 0. onReadData / onWriteData set *out = null and
  // *out_size = 0 before the call.
  int onPortOpen(const std::string& port);
  int onPortClose(const std::string& port);
  int onReadData(const std::string& port, const char* data, int size, char** out, int* out_size);
  int onWriteData(const std::string& port, const char* data, int size, char** out, int* out_size);
  int OnEvent(const std::string& port, int event, int value, int extra);
  // Without the lock, as the contract asks.
  int FreeData(char* buffer);

  // One block through onReadData / onWriteData with the buffer rules of the
  // contract: `block` takes the returned bytes and a returned buffer with
  // bytes goes back through FreeData. An empty block never reaches the
  // plug-in.
  PluginVerdict filter_read(const std::string& port, std::string& block);
  PluginVerdict filter_write(const std::string& port, std::string& block);

 private:
  PluginVerdict filter(PluginDataFn c_devplugin::*fn, const std::string& port, std::string& block);
  int call_data(PluginDataFn fn, const std::string& port, const char* data, int size, char** out,
                int* out_size);
  void clear_entry_points();
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  std::string file_;    // library file name as configured
  std::string args_;    // the `plugin_args` text
  platform::SharedLibrary library_;
  PluginPortOpenFn onPortOpen_ = nullptr;
  PluginPortCloseFn onPortClose_ = nullptr;
  PluginDataFn onReadData_ = nullptr;
  PluginDataFn onWriteData_ = nullptr;
  PluginFreeDataFn FreeData_ = nullptr;
  PluginInitFn PluginInit_ = nullptr;
  PluginUnloadFn PluginUnload_ = nullptr;
  PluginVersionFn PluginVersion_ = nullptr;
  PluginEventFn OnEvent_ = nullptr;
  void* handle_ = nullptr;    // the plug-in's context for this port
  bool initialized_ = false;
  mutable mutex lock_;        // serialises the calls into the plug-in
  // FreeData runs outside lock_; this keeps the library mapped while it does.
  mutable std::shared_mutex lifetime_;
  std::string owner_;         // trace name of the owning port
};

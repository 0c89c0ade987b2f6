#pragma once
// The plug-in framework, compiled into every plug-in library. It turns the
// nine flat exports of plugin_api.h into objects.
//
// A plug-in supplies a handler, a manager and one line naming its library:
//
//   class CMyHandler : public CPluginBase {
//    public:
//     using CPluginBase::CPluginBase;
//     void OnReadData(const std::string& port, const std::string& input,
//                     std::string& output) override;   // fill output to replace
//   };
//   class CMyManager : public CPluginManager {
//     CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override {
//       return new (std::nothrow) CMyHandler(host, config);
//     }
//     std::vector<std::string> KnownKeys() const override { return {"out_port"}; }
//   };
//   KOLVANE_PLUGIN_LIBRARY("Mine", CMyManager)
//
// and builds with kolvane_add_plugin(<target> SOURCES ...) from
// plugins/framework/CMakeLists.txt: the framework is linked in, everything is
// hidden, and only the nine exports are visible.
//
// What the framework does:
// - Loading the library creates its one manager and writes
//   "<Name>: DllMain DLL_PROCESS_ATTACH" to the plug-in log; unloading writes
//   "... DLL_PROCESS_DETACH" and destroys it.
// - PluginInit (once per port) re-parses `plugin_args` ("key=value;..."),
//   (re)opens and so truncates the plug-in log named by "log_file" (relative
//   names below KOLVANE_ROOT; none: no log) with the level of "log_level"
//   (0 when absent), logs entries it ignores or does not know, and creates one
//   handler for the port; the handler is the port's `handle`.
// - Every other export is routed to the handler passed as `handle`.
//   onReadData / onWriteData: the handler's `output` starts empty; left empty,
//   the block continues unchanged; filled, it replaces the block. The
//   framework never drops a block.
// - Threads: the host serialises the calls for one port. Handlers of
//   different ports may run at the same time; they share only the manager's
//   configuration (written only inside PluginInit, under the manager's lock)
//   and the log (its own lock). A handler may call the host functions from any
//   of its operations.
// - plugin_log(level, format, ...) writes one time-stamped line to the log
//   when `level` is at most the log's level.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/pluginhost/plugin_api.h"

// The parsed `plugin_args`. Copyable; every handler holds its own copy.
class CPluginConfig {
 public:
  virtual ~CPluginConfig() = default;

  // Splits `text` at every ";"; a piece with "=" gives key (before the first
  // "=") and value (up to the next "=" or the end); a later key replaces an
  // earlier one; nothing is trimmed; a piece without "=" is ignored (and
  // remembered in `ignored`).
  void parse(const std::string& args);

  // The value of `key`, or `fallback` when absent.
  std::string get(const std::string& key, const std::string& fallback = std::string()) const;

  // The leading decimal digits of a value, optionally signed; 0 when absent or
  // not a number.
  int get_int(const std::string& key) const;

  std::string text;                            // the unparsed argument string
  std::map<std::string, std::string> values;   // key -> value, case-sensitive
  std::vector<std::string> ignored;            // non-empty pieces without "="
};

// Base of every per-port handler; every operation does nothing here.
class CPluginBase {
 public:
  CPluginBase(const PluginHostCallbacks* host, const CPluginConfig& config)
      : host(host), config(config) {}
  virtual ~CPluginBase() = default;
  CPluginBase(const CPluginBase&) = delete;
  CPluginBase& operator=(const CPluginBase&) = delete;

  virtual void Init() {}
  virtual void Uninit() {}
  virtual void OnPortOpen(const std::string& /*port*/) {}
  virtual void OnPortClose(const std::string& /*port*/) {}
  virtual void OnReadData(const std::string& /*port*/, const std::string& /*input*/,
                          std::string& /*output*/) {}
  virtual void OnWriteData(const std::string& /*port*/, const std::string& /*input*/,
                           std::string& /*output*/) {}
  virtual void OnEvent(const std::string& /*port*/, int /*event*/, int /*value*/, int /*extra*/) {}

 protected:
  // The host functions, safe with a missing table.
  void VSerialWrite(const std::string& port, const std::string& bytes) const;
  void DeviceWrite(const std::string& port, const std::string& bytes) const;

  const PluginHostCallbacks* host;  // valid until PluginUnload
  CPluginConfig config;             // this port's copy
};

// One per library; receives the nine exports.
class CPluginManager {
 public:
  CPluginManager() = default;
  virtual ~CPluginManager() = default;
  CPluginManager(const CPluginManager&) = delete;
  CPluginManager& operator=(const CPluginManager&) = delete;

  // A new handler holding a copy of `config` and `host`; null on failure.
  virtual CPluginBase* CreatePlugin(const PluginHostCallbacks* host) = 0;

  virtual int HandlePluginInit(const char* args, void** handle_out, const PluginHostCallbacks* host);
  virtual int HandlePluginUnload(void* handle);
  virtual int HandleOnPortOpen(const char* port, void* handle);
  virtual int HandleOnPortClose(const char* port, void* handle);
  virtual int HandleOnReadData(const char* port, void* handle, const char* data, int size, char** out,
                               int* out_size);
  virtual int HandleOnWriteData(const char* port, void* handle, const char* data, int size, char** out,
                                int* out_size);
  virtual int HandleFreeData(char* buffer);
  virtual int HandlePluginVersion(unsigned char* major, unsigned char* minor);
  virtual int HandleOnEvent(const char* port, void* handle, int event, int value, int extra);

  // The keys this plug-in reads besides "log_level" and "log_file"; other
  // keys are reported in the log as unknown.
  virtual std::vector<std::string> KnownKeys() const { return {}; }

 protected:
  CPluginBase* plugin = nullptr;  // the handler made by the latest PluginInit
  CPluginConfig config;           // re-parsed by each PluginInit

 private:
  int HandleData(bool read, const char* port, void* handle, const char* data, int size, char** out,
                 int* out_size);
  void ReportArguments() const;

  std::mutex init_lock_;  // PluginInit of two ports at once
};

// Values longer than this are reported in the log (and kept).
constexpr size_t kPluginArgLongValue = 1023;

// The library's log (one per library, shared by its ports). Open: remembers
// the name, creates or truncates the file, sets the level; a file that cannot
// be opened leaves the log closed. A line is at most 4095 characters.
void plugin_log_open(const std::string& file_name, int max_level);
void plugin_log_close();
void plugin_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool plugin_log_is_open();

// Supplied by each plug-in through KOLVANE_PLUGIN_LIBRARY.
const char* kolvane_plugin_library_name();
CPluginManager* kolvane_plugin_new_manager();

#define KOLVANE_PLUGIN_LIBRARY(name, manager_class)                                      \
  const char* kolvane_plugin_library_name() { return name; }                             \
  CPluginManager* kolvane_plugin_new_manager() { return new (std::nothrow) manager_class; }

/*
 * Plays the host for a plug-in library. LoadedPlugin opens the library and keeps its exports as
 * function pointers; a test hands FakeHost::table() to init, and whatever the plug-in then calls
 * back lands in one static list that take() returns and empties. The whole process shares that
 * list, so a test should call take() before it starts. Handles from init must be unloaded while
 * the LoadedPlugin lives, because its destructor only closes the library.
 */
#pragma once
// A host callback table that records what a plug-in delivers, and a loader of
// the built plug-in libraries through their nine exports.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/pluginhost/plugin_api.h"

namespace testutil {

struct Delivery {
  std::string to;  // "virtual", "device" or "log"
  // Empty for "log" entries, and "(null)" when the plug-in passed a null pointer, which keeps that
  // apart from an empty name.
  std::string port;
  std::string data;
  bool operator==(const Delivery&) const = default;
};

class FakeHost {
 public:
  static std::vector<Delivery> take() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<Delivery> out;
    out.swap(list());
    return out;
  }
  // The table is static, so a plug-in can hold on to the pointer after init. The entries are
  // matched by position and must follow the order of the struct's fields.
  static const PluginHostCallbacks* table() {
    static const PluginHostCallbacks callbacks = {&virtual_write, &device_write, &log};
    return &callbacks;
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Delivery>& list() {
    static std::vector<Delivery> l;
    return l;
  }
  static void add(const char* to, const char* port, std::string data) {
    // Plug-in handlers may run on several threads at once, and all of them append to the same
    // list.
    std::lock_guard<std::mutex> guard(lock());
    list().push_back({to, port ? port : "(null)", std::move(data)});
  }
  static int virtual_write(const char* port, const char* data, int size) {
    add("virtual", port, std::string(data, static_cast<size_t>(size)));
    return 0;
  }
  static int device_write(const char* port, const char* data, int size) {
    add("device", port, std::string(data, static_cast<size_t>(size)));
    return 0;
  }
  static int log(unsigned /*level*/, const char* text) {
    add("log", "", text);
    return 0;
  }
};

// One of the built plug-in libraries, reached only through its exports.
class LoadedPlugin {
 public:
  // RTLD_NOW makes a library with unresolved functions fail here and not at a later call.
  // RTLD_LOCAL keeps its exports out of the global lookup, since every plug-in uses the same
  // names.
  explicit LoadedPlugin(const std::string& file) : lib_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!lib_) return;
    init = reinterpret_cast<PluginInitFn>(dlsym(lib_, "PluginInit"));
    unload = reinterpret_cast<PluginUnloadFn>(dlsym(lib_, "PluginUnload"));
    read = reinterpret_cast<PluginDataFn>(dlsym(lib_, "onReadData"));
    write = reinterpret_cast<PluginDataFn>(dlsym(lib_, "onWriteData"));
    free_data = reinterpret_cast<PluginFreeDataFn>(dlsym(lib_, "FreeData"));
    version = reinterpret_cast<PluginVersionFn>(dlsym(lib_, "PluginVersion"));
    event = reinterpret_cast<PluginEventFn>(dlsym(lib_, "OnEvent"));
    open = reinterpret_cast<PluginPortOpenFn>(dlsym(lib_, "onPortOpen"));
    close = reinterpret_cast<PluginPortCloseFn>(dlsym(lib_, "onPortClose"));
  }
  ~LoadedPlugin() {
    if (lib_) dlclose(lib_);
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool ok() const {
    return lib_ && init && unload && read && write && free_data && version && event && open && close;
  }
  void* symbol(const char* name) const { return lib_ ? dlsym(lib_, name) : nullptr; }

  // The host's side of onReadData: the block after the plug-in.
  std::string pass_read(const char* port, void* handle, const std::string& block) {
    // A plug-in that writes to neither variable leaves them at null and 0, which means unchanged.
    char* out = nullptr;
    int out_size = 0;
    read(port, handle, block.data(), static_cast<int>(block.size()), &out, &out_size);
    // Tested before the pointer, because a dropped block may leave out null and would then look
    // unchanged.
    if (out_size == -1) return "<dropped>";
    if (!out) return block;
    std::string result(out, static_cast<size_t>(out_size));
    // The result is copied before the buffer is given back. A buffer with size 0 stays with the
    // plug-in and must not be freed; the block is then empty.
    if (out_size > 0) free_data(out);
    return result;
  }

  PluginInitFn init = nullptr;
  PluginUnloadFn unload = nullptr;
  PluginDataFn read = nullptr;
  PluginDataFn write = nullptr;
  PluginFreeDataFn free_data = nullptr;
  PluginVersionFn version = nullptr;
  PluginEventFn event = nullptr;
  PluginPortOpenFn open = nullptr;
  PluginPortCloseFn close = nullptr;

 private:
  void* lib_;
};

}  // namespace testutil

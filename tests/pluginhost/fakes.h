/*
 * Gives the host callbacks ports to talk to and reads back what the test plug-in recorded.
 * FakePortTable registers itself as the process's table, so a callback's lookup lands in its map
 * and the resulting post is stored in a FakePort, where posts() returns it. PluginProbe works
 * apart from these: it resolves two exports of the plug-in library and gets the trace and the
 * counters through them.
 */
#pragma once
// A fake port table for the host callbacks and a probe into the test
// plug-in's record of calls.
#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/pluginhost/host_callbacks.h"

namespace testutil {

struct Post {
  std::string to;    // "virtual" or "device"
  std::string port;
  std::string data;
  bool operator==(const Post&) const = default;
};

class FakePort : public pluginhost::PluginPort {
 public:
  bool running() const override { return running_; }
  int post_to_virtual(const std::string& port, std::string data, uint32_t& thread_id) override {
    return post("virtual", port, std::move(data), thread_id);
  }
  int post_to_device(const std::string& port, std::string data, uint32_t& thread_id) override {
    return post("device", port, std::move(data), thread_id);
  }
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return posts_;
  }

  // post() does not look at this flag, so holding back data for a stopped port is left to the
  // caller.
  bool running_ = true;
  int post_error_ = 0;  // what a post reports

 private:
  int post(const char* to, const std::string& port, std::string data, uint32_t& thread_id) {
    // Set before the error check, so that a failed post still gives the caller a thread id to log.
    thread_id = 42;
    if (post_error_ != 0) return post_error_;
    std::lock_guard<std::mutex> guard(lock_);
    posts_.push_back({to, port, std::move(data)});
    return 0;
  }
  std::mutex lock_;
  std::vector<Post> posts_;
};

// Installed as the process's table for the object's lifetime.
class FakePortTable : public pluginhost::PluginPortTable {
 public:
  FakePortTable() { pluginhost::set_port_table(this); }
  // Leaves no table at all instead of restoring an earlier one, so two of these objects must not
  // overlap in time.
  ~FakePortTable() override { pluginhost::set_port_table(nullptr); }
  pluginhost::PluginPort* find_port(const std::string& name) override {
    auto it = ports_.find(name);
    return it == ports_.end() ? nullptr : it->second.get();
  }
  // The reference stays valid while other names are added, but adding the same name again destroys
  // the old port.
  FakePort& add(const std::string& name) {
    auto& p = ports_[name];
    p = std::make_unique<FakePort>();
    return *p;
  }

 private:
  std::map<std::string, std::unique_ptr<FakePort>> ports_;
};

// Holds the test plug-in loaded and reads its record of calls.
class PluginProbe {
 public:
  // A failed load leaves both function pointers null. Check ok() before any other call, because
  // those call through the pointers unchecked.
  explicit PluginProbe(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW)) {
    if (!handle_) return;
    trace_ = reinterpret_cast<TraceFn>(::dlsym(handle_, "TestPluginTrace"));
    reset_ = reinterpret_cast<ResetFn>(::dlsym(handle_, "TestPluginReset"));
    if (reset_) reset_();
  }
  ~PluginProbe() {
    if (handle_) ::dlclose(handle_);
  }
  PluginProbe(const PluginProbe&) = delete;
  PluginProbe& operator=(const PluginProbe&) = delete;

  bool ok() const { return trace_ && reset_; }
  std::string trace() const { return trace_(nullptr, nullptr); }
  int overlaps() const {
    int n = 0;
    trace_(&n, nullptr);
    return n;
  }
  int buffers_out() const {
    int n = 0;
    trace_(nullptr, &n);
    return n;
  }
  void reset() const { reset_(); }

 private:
  using TraceFn = const char* (*)(int*, int*);
  using ResetFn = void (*)();
  void* handle_;
  TraceFn trace_ = nullptr;
  ResetFn reset_ = nullptr;
};

inline std::string bin_path(const std::string& file) { return std::string(KOLVANE_BIN_DIR) + "/" + file; }

}  // namespace testutil

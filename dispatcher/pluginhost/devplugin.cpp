/*
 * Loads a plug-in library, resolves its exports and passes a port's events and data blocks through
 * it. setup checks the version and calls load; init then hands the plug-in its arguments and
 * callback table, and from there until unload the forwarding methods reach it. Two locks guard the
 * state: lock_ is re-entrant and covers the instance's calls into the plug-in, while lifetime_ is
 * held shared by FreeData and exclusively by load and unload. Where both are needed, lock_ is
 * taken first.
 */
#include "dispatcher/pluginhost/devplugin.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>

#include "dispatcher/config/log.h"
#include "dispatcher/pluginhost/host_callbacks.h"
#include "platform/paths.h"

std::string find_plugin_file(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const std::string candidates[] = {
      platform::self_exe_dir() + "/" + name,
      // Installed: <prefix>/sbin/kolvane finds <prefix>/lib/kolvane/plugins.
      platform::self_exe_dir() + "/../lib/kolvane/plugins/" + name,
      platform::root_path("lib/kolvane/plugins/" + name),
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as not found instead of
    // throwing.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return name;
}

c_devplugin::~c_devplugin() { unload(); }

void c_devplugin::set_owner(const std::string& trace_name) {
  ScopedLock guard(lock_);
  owner_ = trace_name;
}

// Formats into a fixed buffer, so text beyond 1023 characters is cut. It takes lock_ to read
// owner_; load and unload already hold that lock when they log, which works only because it is
// re-entrant.
void c_devplugin::log(int level, const char* format, ...) const {
  ScopedLock guard(lock_);
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (owner_.empty()) {
    // The text goes through "%s" so that a percent sign in a file name or loader message is not
    // taken for a format.
    log_write(level, "%s", message);
  } else {
    log_write(level, "%s: %s", owner_.c_str(), message);
  }
}

// Opens the file in a library object of its own, so a version can be asked without disturbing what
// an instance has loaded.
uint16_t c_devplugin::query_version(const std::string& file) {
  platform::SharedLibrary library;
  if (unsigned err = library.open(find_plugin_file(file)); err != 0) {
    log_write(LOG_LEVEL_ERROR, "PluginVersion: Unable to load plugin %s, Error = %u (%s)", file.c_str(),
              err, library.error_text().c_str());
    return 0xFFFF;
  }
  unsigned err = 0;
  auto version = reinterpret_cast<PluginVersionFn>(library.symbol("PluginVersion", &err));
  if (!version) {
    log_write(LOG_LEVEL_ERROR, "PluginVersion: Unable to find plugin function \"PluginVersion\", Error = %u",
              err);
    return 0xFFFF;
  }
  unsigned char major = 0, minor = 0;
  version(&major, &minor);
  // Version 1.4 gives (1 << 8) | 4 = 0x0104 = 260. A plug-in reporting 255.255 gives 0xFFFF, the
  // same value as a failed query.
  return static_cast<uint16_t>((major << 8) | minor);
}

int c_devplugin::load(const std::string& file) {
  // Has to come before lifetime_ is taken below: unload locks that mutex itself, and a thread must
  // not lock a shared_mutex it already holds.
  unload();
  ScopedLock guard(lock_);
  std::unique_lock<std::shared_mutex> alive(lifetime_);
  file_ = file;
  if (unsigned err = library_.open(find_plugin_file(file)); err != 0) {
    log(LOG_LEVEL_ERROR, "Unable to load plugin %s, Error = %u (%s)", file.c_str(), err,
        library_.error_text().c_str());
    return -1;
  }
  // All nine are required; the first one missing ends the load.
  unsigned err = 0;
  // Casts the symbol to the type of the member it fills, so the compiler cannot notice a name
  // paired with the wrong member.
  auto resolve = [&](const char* name, auto& entry) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(library_.symbol(name, &err));
    if (!entry) log(LOG_LEVEL_ERROR, "Unable to find plugin function \"%s\", Error = %u", name, err);
    return entry != nullptr;
  };
  const bool complete = resolve("onPortOpen", onPortOpen_) && resolve("onPortClose", onPortClose_) &&
                        resolve("onReadData", onReadData_) && resolve("onWriteData", onWriteData_) &&
                        resolve("FreeData", FreeData_) && resolve("PluginInit", PluginInit_) &&
                        resolve("PluginUnload", PluginUnload_) &&
                        resolve("PluginVersion", PluginVersion_) && resolve("OnEvent", OnEvent_);
  if (!complete) {
    // An incomplete library is never used; keep nothing of it.
    clear_entry_points();
    library_.close();
    return -1;
  }
  return 0;
}

int c_devplugin::setup(const std::string& file) {
  if (file.empty()) return -1;
  const uint16_t version = query_version(file);
  if (version == 0xFFFF) return -1;
  const int major = version >> 8, minor = version & 0xFF;
  log(LOG_LEVEL_NOTIFY, "Loading plugin \"%s\" ver.: %d.%d", file.c_str(), major, minor);
  // A mismatch only warns: a plug-in reporting 1.3 (0x0103) is still loaded.
  if (version != PLUGIN_VERSION) {
    log(LOG_LEVEL_WARN, "Wrong plugin version : PluginVersion:%d.%d", major, minor);
  }
  if (load(file) != 0) {
    log(LOG_LEVEL_ERROR, "Opening plugin %s failed.", file.c_str());
    return -1;
  }
  return 0;
}

// The arguments are stored even when nothing is loaded. A second call on an initialized plug-in
// replaces args_ but does not run PluginInit again.
void c_devplugin::init(const std::string& args) {
  ScopedLock guard(lock_);
  args_ = args;
  if (!library_.is_open() || initialized_) return;
  PluginInit_(args_.c_str(), &handle_, pluginhost::host_callbacks());
  // Set only after PluginInit has returned, so a forwarding call made on this thread during
  // PluginInit still returns 0.
  initialized_ = true;
}

// Works from any state, which load and the destructor rely on: PluginUnload runs only after init,
// and the remaining steps just reset the object.
void c_devplugin::unload() {
  ScopedLock guard(lock_);
  if (initialized_) {
    log(LOG_LEVEL_NOTIFY, "Unloading plugin..");
    // Called before lifetime_ is taken, so FreeData calls can still get through while the plug-in
    // shuts down.
    PluginUnload_(handle_);
    log(LOG_LEVEL_NOTIFY, "Plugin unloaded.");
  }
  // A library that was loaded but never initialised is released as well.
  std::unique_lock<std::shared_mutex> alive(lifetime_);
  // The exclusive lock has waited for running FreeData calls. Clearing the pointers while it is
  // held makes later ones return 0 instead of jumping into a closed library.
  clear_entry_points();
  handle_ = nullptr;
  initialized_ = false;
  library_.close();
}

void c_devplugin::clear_entry_points() {
  onPortOpen_ = nullptr;
  onPortClose_ = nullptr;
  onReadData_ = nullptr;
  onWriteData_ = nullptr;
  FreeData_ = nullptr;
  PluginInit_ = nullptr;
  PluginUnload_ = nullptr;
  PluginVersion_ = nullptr;
  OnEvent_ = nullptr;
}

bool c_devplugin::loaded() const {
  ScopedLock guard(lock_);
  return library_.is_open();
}

bool c_devplugin::initialized() const {
  ScopedLock guard(lock_);
  return initialized_;
}

// Testing initialized_ is enough here and in the other locked forwarders: load accepts only a
// complete set of entry points, and unload clears pointers and flag together under lock_.
int c_devplugin::onPortOpen(const std::string& port) {
  ScopedLock guard(lock_);
  return initialized_ ? onPortOpen_(port.c_str(), handle_) : 0;
}

int c_devplugin::onPortClose(const std::string& port) {
  ScopedLock guard(lock_);
  return initialized_ ? onPortClose_(port.c_str(), handle_) : 0;
}

// Expects the caller to hold lock_ and to have checked initialized_. Resetting both outputs first
// is what lets filter recognise a plug-in that left them untouched.
int c_devplugin::call_data(PluginDataFn fn, const std::string& port, const char* data, int size,
                           char** out, int* out_size) {
  *out = nullptr;
  *out_size = 0;
  return fn(port.c_str(), handle_, data, size, out, out_size);
}

int c_devplugin::onReadData(const std::string& port, const char* data, int size, char** out,
                            int* out_size) {
  ScopedLock guard(lock_);
  if (!initialized_) return 0;
  return call_data(onReadData_, port, data, size, out, out_size);
}

int c_devplugin::onWriteData(const std::string& port, const char* data, int size, char** out,
                             int* out_size) {
  ScopedLock guard(lock_);
  if (!initialized_) return 0;
  return call_data(onWriteData_, port, data, size, out, out_size);
}

int c_devplugin::OnEvent(const std::string& port, int event, int value, int extra) {
  ScopedLock guard(lock_);
  return initialized_ ? OnEvent_(port.c_str(), handle_, event, value, extra) : 0;
}

// Tests the pointer rather than initialized_, because that flag is guarded by lock_, which is not
// taken here.
int c_devplugin::FreeData(char* buffer) {
  std::shared_lock<std::shared_mutex> alive(lifetime_);
  return FreeData_ ? FreeData_(buffer) : 0;
}

// Takes a pointer to member, not the entry point itself, so the entry is read under lock_ after
// the initialized_ check. A value fetched earlier could belong to a library unloaded since.
PluginVerdict c_devplugin::filter(PluginDataFn c_devplugin::*fn, const std::string& port,
                                  std::string& block) {
  // The plug-in interface carries sizes as int, so a larger block passes unchanged instead of
  // having its size cut by the cast below.
  if (block.empty() || block.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return PluginVerdict::pass;
  }
  char* out = nullptr;
  int out_size = 0;
  {
    ScopedLock guard(lock_);
    if (!initialized_) return PluginVerdict::pass;
    call_data(this->*fn, port, block.data(), static_cast<int>(block.size()), &out, &out_size);
  }
  // Tested before out, so a drop counts whether or not a buffer came back. Otherwise a null buffer
  // leaves the block alone, a buffer with size 5 replaces it by those 5 bytes, and one with size 0
  // empties it.
  if (out_size == -1) return PluginVerdict::drop;
  if (out == nullptr) return PluginVerdict::pass;
  if (out_size > 0) {
    // The copy has to precede FreeData, after which the buffer is no longer ours to read.
    block.assign(out, static_cast<size_t>(out_size));
    FreeData(out);
  } else {
    block.clear();  // no bytes (a buffer of size 0 stays the plug-in's)
  }
  return PluginVerdict::replaced;
}

PluginVerdict c_devplugin::filter_read(const std::string& port, std::string& block) {
  return filter(&c_devplugin::onReadData_, port, block);
}

PluginVerdict c_devplugin::filter_write(const std::string& port, std::string& block) {
  return filter(&c_devplugin::onWriteData_, port, block);
}

/*
 * Routes the calls of the exports to per-port handlers and lets handlers call back into the host.
 * HandlePluginInit parses the arguments, opens the log, creates a handler and gives it out as an
 * opaque handle; the other calls get that handle back and cast it to CPluginBase. HandleData
 * converts raw buffers to strings and the handler's output back to a buffer, which the caller
 * later returns through HandleFreeData. HandlePluginUnload deletes the handler, after which its
 * handle must not be used again.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "plugins/framework/plugin_framework.h"

namespace {

const char kRule[] =
    "================================================================================";
static_assert(sizeof kRule == 81);

// Host functions take an int size; longer blocks go in pieces.
template <typename Fn>
void send_in_pieces(Fn fn, const std::string& port, const std::string& bytes) {
  // Below INT_MAX, so the cast to int cannot overflow: 2684354560 bytes go out as two pieces of
  // 1073741824 and one of 536870912. An empty string makes no call.
  constexpr size_t kMax = 1u << 30;
  for (size_t at = 0; at < bytes.size(); at += kMax) {
    const size_t n = std::min(kMax, bytes.size() - at);
    fn(port.c_str(), bytes.data() + at, static_cast<int>(n));
  }
}

// Building a std::string from a null pointer or printing one with %s is undefined, so null becomes
// an empty text.
const char* safe(const char* text) { return text ? text : ""; }

}  // namespace

void CPluginBase::VSerialWrite(const std::string& port, const std::string& bytes) const {
  if (!host || !host->onVSerialWrite) {
    plugin_log(0, "No host function to deliver %zu bytes to port \"%s\"", bytes.size(), port.c_str());
    return;
  }
  send_in_pieces(host->onVSerialWrite, port, bytes);
}

void CPluginBase::DeviceWrite(const std::string& port, const std::string& bytes) const {
  if (!host || !host->onDeviceWrite) {
    plugin_log(0, "No host function to send %zu bytes to the device of port \"%s\"", bytes.size(),
               port.c_str());
    return;
  }
  send_in_pieces(host->onDeviceWrite, port, bytes);
}

void CPluginManager::ReportArguments() const {
  for (const auto& piece : config.ignored)
    plugin_log(0, "plugin_args: entry \"%s\" has no \"=\" and is ignored", piece.c_str());
  const auto known = KnownKeys();
  for (const auto& [key, value] : config.values) {
    if (key.empty()) {
      plugin_log(0, "plugin_args: entry \"=%s\" has an empty key and is ignored", value.c_str());
      continue;
    }
    // Unknown keys are reported but stay in config.values, so a handler can still read them
    // through its copy.
    if (key != "log_level" && key != "log_file" && std::find(known.begin(), known.end(), key) == known.end())
      plugin_log(0, "plugin_args: unknown key \"%s\" is ignored", key.c_str());
    if (value.size() > kPluginArgLongValue)
      plugin_log(0, "plugin_args: the value of \"%s\" is %zu bytes long", key.c_str(), value.size());
  }
}

int CPluginManager::HandlePluginInit(const char* args, void** handle_out, const PluginHostCallbacks* host) {
  // Held until Init has returned, because CreatePlugin copies config and a second port's call
  // would re-parse it meanwhile. The mutex is not recursive, so Init must not lead back into this
  // method.
  std::lock_guard<std::mutex> guard(init_lock_);
  config.parse(safe(args));
  plugin_log_open(config.get("log_file"), config.get_int("log_level"));
  plugin_log(0, "%s", kRule);
  plugin_log(0, "Start of Logging");
  plugin_log(1, "HandlePluginInit %s", config.text.c_str());
  ReportArguments();
  plugin = CreatePlugin(host);
  // Leaves as a CPluginBase pointer, the type that the other methods cast the handle back to. It
  // is stored before Init runs, so the caller has it even if Init throws.
  if (handle_out) *handle_out = plugin;
  if (plugin) {
    plugin->Init();
  } else {
    plugin_log(0, "HandlePluginInit: no handler could be created; the port's data passes unchanged");
  }
  return 0;
}

int CPluginManager::HandlePluginUnload(void* handle) {
  plugin_log(1, "HandlePluginUnload");
  if (auto* handler = static_cast<CPluginBase*>(handle)) {
    // Uninit comes before the delete, while the derived part of the object still exists.
    handler->Uninit();
    delete handler;
    std::lock_guard<std::mutex> guard(init_lock_);
    if (plugin == handler) plugin = nullptr;
  }
  plugin_log(0, "End of Logging");
  plugin_log(0, "%s", kRule);
  plugin_log_close();
  return 0;
}

int CPluginManager::HandleOnPortOpen(const char* port, void* handle) {
  plugin_log(1, "HandleOnPortOpen %s", safe(port));
  if (auto* handler = static_cast<CPluginBase*>(handle)) handler->OnPortOpen(safe(port));
  return 0;
}

int CPluginManager::HandleOnPortClose(const char* port, void* handle) {
  plugin_log(1, "HandleOnPortClose %s", safe(port));
  if (auto* handler = static_cast<CPluginBase*>(handle)) handler->OnPortClose(safe(port));
  return 0;
}

int CPluginManager::HandleData(bool read, const char* port, void* handle, const char* data, int size,
                               char** out, int* out_size) {
  plugin_log(1, read ? "HandleOnReadData %s" : "HandleOnWriteData %s", safe(port));
  auto* handler = static_cast<CPluginBase*>(handle);
  if (!handler) return 0;
  // A null pointer or a size of zero or less gives an empty input; a negative size cast to size_t
  // would be huge. The handler is called even then.
  const std::string input = data && size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
  std::string output;
  if (read) {
    handler->OnReadData(safe(port), input, output);
  } else {
    handler->OnWriteData(safe(port), input, output);
  }
  // Checked after the call, so a handler's side effects happen even when the caller takes no
  // result.
  if (!out || !out_size) return 0;
  *out = nullptr;
  *out_size = 0;
  if (output.empty()) return 0;
  if (output.size() > static_cast<size_t>(INT_MAX)) {
    plugin_log(0, "%s: a result of %zu bytes is too large; the block passes unchanged",
               read ? "HandleOnReadData" : "HandleOnWriteData", output.size());
    return 0;
  }
  // The caller owns this buffer and hands it back through FreeData; the array new here must match
  // the delete[] in HandleFreeData.
  char* buffer = new (std::nothrow) char[output.size()];
  if (!buffer) {
    plugin_log(0, "%s: no memory for %zu bytes; the block passes unchanged",
               read ? "HandleOnReadData" : "HandleOnWriteData", output.size());
    return 0;
  }
  std::memcpy(buffer, output.data(), output.size());
  *out = buffer;
  *out_size = static_cast<int>(output.size());
  return 0;
}

int CPluginManager::HandleOnReadData(const char* port, void* handle, const char* data, int size, char** out,
                                     int* out_size) {
  return HandleData(true, port, handle, data, size, out, out_size);
}

int CPluginManager::HandleOnWriteData(const char* port, void* handle, const char* data, int size, char** out,
                                      int* out_size) {
  return HandleData(false, port, handle, data, size, out, out_size);
}

int CPluginManager::HandleFreeData(char* buffer) {
  plugin_log(3, "HandleFreeData");
  delete[] buffer;
  return 0;
}

int CPluginManager::HandlePluginVersion(unsigned char* major, unsigned char* minor) {
  // The 1.4 is fixed text, not built from the two macros, so a version change has to touch both.
  plugin_log(3, "HandlePluginVersion -> returned 1.4");
  if (major) *major = PLUGIN_VERSION_MAJOR;
  if (minor) *minor = PLUGIN_VERSION_MINOR;
  return 0;
}

int CPluginManager::HandleOnEvent(const char* port, void* handle, int event, int value, int extra) {
  if (auto* handler = static_cast<CPluginBase*>(handle)) handler->OnEvent(safe(port), event, value, extra);
  return 0;
}

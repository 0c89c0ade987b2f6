// The nine exports and the library's load and unload hooks. Every export
// forwards to the library's one manager; without a manager it does nothing.
// No exception leaves an export.
#include <exception>

#include "plugins/framework/plugin_framework.h"

namespace {

// Constant-initialised so that the null is in place before library_attach runs and no later
// initialiser overwrites the manager.
constinit CPluginManager* g_manager = nullptr;

// Runs one export's call on the manager. An exception is logged under the export's name and
// becomes 0, the same value as without a manager, so the result alone does not show a failure.
template <typename Call>
int guarded(const char* what, Call call) {
  if (!g_manager) return 0;
  try {
    return call(*g_manager);
  } catch (const std::exception& e) {
    plugin_log(0, "%s: %s", what, e.what());
  } catch (...) {
    plugin_log(0, "%s: unexpected exception", what);
  }
  return 0;
}

// Runs while the library is being loaded, before the host can look up an export. A failed
// allocation leaves g_manager null, which guarded tolerates.
__attribute__((constructor)) void library_attach() {
  plugin_log(1, "%s: DllMain DLL_PROCESS_ATTACH", kolvane_plugin_library_name());
  g_manager = kolvane_plugin_new_manager();
}

// Deleting the manager does not delete handlers: it keeps just a plain pointer to the latest one,
// so PluginUnload has to end each handler before the library goes.
__attribute__((destructor)) void library_detach() {
  plugin_log(1, "%s: DllMain DLL_PROCESS_DETACH", kolvane_plugin_library_name());
  delete g_manager;
  g_manager = nullptr;
}

}  // namespace

extern "C" {

int onPortOpen(const char* port, void* handle) {
  return guarded("onPortOpen", [&](CPluginManager& m) { return m.HandleOnPortOpen(port, handle); });
}

int onPortClose(const char* port, void* handle) {
  return guarded("onPortClose", [&](CPluginManager& m) { return m.HandleOnPortClose(port, handle); });
}

// The lambda captures these arguments by reference, which holds because guarded finishes the call
// before it returns.
int onReadData(const char* port, void* handle, const char* data, int size, char** out, int* out_size) {
  return guarded("onReadData",
                 [&](CPluginManager& m) { return m.HandleOnReadData(port, handle, data, size, out, out_size); });
}

int onWriteData(const char* port, void* handle, const char* data, int size, char** out, int* out_size) {
  return guarded("onWriteData",
                 [&](CPluginManager& m) { return m.HandleOnWriteData(port, handle, data, size, out, out_size); });
}

int FreeData(char* buffer) {
  return guarded("FreeData", [&](CPluginManager& m) { return m.HandleFreeData(buffer); });
}

int PluginInit(const char* args, void** handle_out, const PluginHostCallbacks* host) {
  return guarded("PluginInit", [&](CPluginManager& m) { return m.HandlePluginInit(args, handle_out, host); });
}

int PluginUnload(void* handle) {
  return guarded("PluginUnload", [&](CPluginManager& m) { return m.HandlePluginUnload(handle); });
}

int PluginVersion(unsigned char* major, unsigned char* minor) {
  return guarded("PluginVersion", [&](CPluginManager& m) { return m.HandlePluginVersion(major, minor); });
}

int OnEvent(const char* port, void* handle, int event, int value, int extra) {
  return guarded("OnEvent",
                 [&](CPluginManager& m) { return m.HandleOnEvent(port, handle, event, value, extra); });
}

}  // extern "C"

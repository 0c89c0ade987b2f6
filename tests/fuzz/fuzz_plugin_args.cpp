// `plugin_args` as an administrator writes them: split into entries, read
// back as text and numbers, and handed to a plug-in manager the way
// PluginInit does (without a log file, so nothing is written).
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "plugins/framework/plugin_framework.h"

namespace {

class Manager : public CPluginManager {
 public:
  CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override { return new (std::nothrow) CPluginBase(host, config); }
  std::vector<std::string> KnownKeys() const override { return {"out_port"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string args(reinterpret_cast<const char*>(data), size);
  CPluginConfig config;
  config.parse(args);
  if (config.text != args) __builtin_trap();
  for (const auto& [key, value] : config.values) {
    if (config.get(key, "\x01") != value) __builtin_trap();
    (void)config.get_int(key);
  }
  Manager manager;
  void* handle = nullptr;
  manager.HandlePluginInit((args + ";log_file=").c_str(), &handle, nullptr);
  manager.HandlePluginUnload(handle);
  return 0;
}

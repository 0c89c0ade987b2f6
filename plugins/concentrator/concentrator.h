#pragma once
// Ombrix: copies every block a port's device delivers into the virtual port
// named by "out_port"; the block also continues unchanged to its own port.
#include "plugins/framework/plugin_framework.h"

class CDefaultConcentrator : public CPluginBase {
 public:
  using CPluginBase::CPluginBase;
  void Init() override;
  void OnReadData(const std::string& port, const std::string& input, std::string& output) override;
};

class CPluginManagerConcentrator : public CPluginManager {
 public:
  CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override;
  std::vector<std::string> KnownKeys() const override { return {"out_port"}; }
};

#include "plugins/concentrator/concentrator.h"

#include <new>

void CDefaultConcentrator::Init() {
  // The host reports each failed delivery in the service log; say once here why.
  if (config.get("out_port").empty())
    plugin_log(0, "out_port is not set: the copies go to a port without a name and the host rejects them");
}

void CDefaultConcentrator::OnReadData(const std::string& /*port*/, const std::string& input,
                                      std::string& /*output*/) {
  VSerialWrite(config.get("out_port"), input);
}

CPluginBase* CPluginManagerConcentrator::CreatePlugin(const PluginHostCallbacks* host) {
  return new (std::nothrow) CDefaultConcentrator(host, config);
}

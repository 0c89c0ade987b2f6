#pragma once
// State shared by the service host: one instance for the process.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/event.h"

namespace devices {
class BaseDev;
}

struct ProcessState {
  static constexpr size_t kMaxServiceName = 127;

  bool consoleMode = false;              // "-console": console mode everywhere
  std::atomic<bool> vspReady{false};     // the virtual-port API is initialised
  std::atomic<bool> stopping{false};     // a console stop has been started
  std::string configPath = "kolvane.ini";  // file handed to c_config::read
  std::string serviceName = "kolvane";   // at most kMaxServiceName characters
  platform::Event stopEvent{true, false};  // manual reset: ends the service's wait
  std::atomic<uint32_t> exitCode{0};     // exit code reported when the service stops
  std::string dumpStatusText;            // crash-dump set-up failure text, if any
  devices::BaseDev* replayDevice = nullptr;  // console replay target
  uint32_t replayCounter = 0;            // number of the next replay file

  const char* modeName() const { return consoleMode ? "console-mode" : "service-mode"; }
  // Longer names are cut so they never overrun the service name.
  void setServiceName(const std::string& name) { serviceName = name.substr(0, kMaxServiceName); }
};

ProcessState& process_state();

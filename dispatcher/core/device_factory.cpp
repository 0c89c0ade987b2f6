#include "dispatcher/core/device_factory.h"

#include <cstdio>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/ser_device.h"
#include "dispatcher/devices/hid_pos_dev.h"
#include "dispatcher/devices/orvan_rud_uzi_dev.h"
#include "dispatcher/lan/orvan_tcp_dev.h"
#include "dispatcher/lan/passphrase.h"

namespace {

std::atomic<devices::BaseDev*> g_replay{nullptr};

// The HID trace name "%x/%x" before the device is opened (the open reads it
// again from the device itself).
std::string hid_trace_name(const ser_device& worker) {
  const DeviceDescriptor& d = worker.descriptor;
  char text[32];
  std::snprintf(text, sizeof text, "%x/%x", d.vendorIds.empty() ? 0u : d.vendorIds[0],
                d.productIds.empty() ? 0u : d.productIds[0]);
  return text;
}

void not_available(const ser_device& worker, const char* key, const char* kind) {
  log_write(LOG_LEVEL_ERROR, "Port %s (dev#%i): the %s device (`%s`) is not available in this build; section skipped",
            worker.name.c_str(), worker.index, kind, key);
}

}  // namespace

devices::BaseDev* console_replay_device() { return g_replay.load(); }

std::unique_ptr<devices::BaseDev> create_port_device(ser_device& worker, const c_config& cfg,
                                                     const std::string& section) {
  const DeviceDescriptor& d = worker.descriptor;
  if (!d.composite.empty()) {
    not_available(worker, "composite", "COM-port group");
    return nullptr;
  }
  if (!d.serial.empty()) {
    not_available(worker, "serial", "COM-port");
    return nullptr;
  }
  if (!d.server.empty()) {
    // One channel of a LAN device; ports of the same server share its
    // connection. The passphrase is read (and its file checked) here, at
    // start-up.
    auto dev = std::make_unique<devices::Device<devices::OrvanTcpDevice>>(d.server, d.server, &worker);
    std::string passphrase;
    if (crypto::LoadPassphrase(cfg, section, passphrase)) dev->SetPassphrase(passphrase);
    dev->Configure(cfg.get_string(section, "settings"));
    return dev;
  }
  const std::string hardware = text::to_lower(cfg.get_string(section, "hardware"));
  const std::string trace = hid_trace_name(worker);
  if (hardware == "newland_bg") {
    auto dev = std::make_unique<devices::Device<devices::NewlandHidDev>>(worker.devicePath, trace, &worker);
    g_replay = dev.get();
    return dev;
  }
  if (hardware == "xenon_bg") {
    auto dev = std::make_unique<devices::Device<devices::XenonHidDev>>(worker.devicePath, trace, &worker);
    dev->Configure(cfg.get_string(section, "settings"));
    return dev;
  }
  return std::make_unique<devices::Device<devices::OrvanRudUziDev>>(worker.devicePath, trace, &worker);
}

void forget_replay_device(const devices::BaseDev* dev) {
  devices::BaseDev* expected = const_cast<devices::BaseDev*>(dev);
  g_replay.compare_exchange_strong(expected, nullptr);
}

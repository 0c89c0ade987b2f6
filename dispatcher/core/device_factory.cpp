#include "dispatcher/core/device_factory.h"

#include <cctype>
#include <cstdio>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/ser_device.h"
#include "dispatcher/devices/dev_mux.h"
#include "dispatcher/devices/hid_pos_dev.h"
#include "dispatcher/devices/orvan_rud_uzi_dev.h"
#include "dispatcher/devices/ser_dev.h"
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

}  // namespace

std::vector<GroupMember> composite_members(const c_config& cfg, const std::string& composite,
                                           const std::string& serialSettings) {
  std::vector<GroupMember> members;
  bool first = true;
  for (const std::string& raw : text::split(composite, ',')) {
    const std::string item = text::trim(raw);
    if (item.empty()) continue;
    const bool isFirst = first;
    first = false;
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (std::isdigit(static_cast<unsigned char>(item[0]))) {
      // A port list of the service section: its ports, default settings.
      size_t n = 0;
      while (n < item.size() && std::isdigit(static_cast<unsigned char>(item[n]))) ++n;
      for (const std::string& name : text::split(cfg.get_string(kServiceSection, item.substr(0, n)), ',')) {
        const std::string port = text::trim(name);
        if (!port.empty()) members.push_back({port, devices::SerDev::kDefaultSettings, isFirst});
      }
    } else if (alnum(item[0]) || item[0] == '/') {
      // A port by name (its leading letters and digits), or a tty by path.
      size_t n = item[0] == '/' ? item.size() : 0;
      while (n < item.size() && alnum(item[n])) ++n;
      members.push_back(
          {item.substr(0, n), serialSettings.empty() ? devices::SerDev::kDefaultSettings : serialSettings, false});
    }
  }
  return members;
}

devices::BaseDev* console_replay_device() { return g_replay.load(); }

std::unique_ptr<devices::BaseDev> create_port_device(ser_device& worker, const c_config& cfg,
                                                     const std::string& section) {
  const DeviceDescriptor& d = worker.descriptor;
  // Port names are paths here: the devices get them as configured (the
  // descriptor keeps the upper-cased text for comparisons).
  if (!d.composite.empty()) {
    using Group = devices::DevMux<devices::SerDev>;
    auto group = std::make_unique<devices::Device<Group>>("composite", "composite", &worker);
    const std::string composite = text::trim(cfg.get_string(section, "composite"));
    for (const GroupMember& m : composite_members(cfg, composite, cfg.get_string(section, "serial_settings"))) {
      devices::SerDev port(m.address, m.address);
      port.SetSettings(m.settings);
      group->AddChild(port, m.writeTarget);
    }
    return group;
  }
  if (!d.serial.empty()) {
    const std::string address = text::trim(cfg.get_string(section, "serial"));
    auto port = std::make_unique<devices::Device<devices::SerDev>>(address, address, &worker);
    // The translator's name tells the port whether to frame what it receives.
    port->SetSettings(cfg.get_string(section, "serial_settings") + ";" +
                      text::to_lower(cfg.get_string(section, "translator")));
    return port;
  }
  if (!d.server.empty()) {
    // One channel of a LAN device; ports of the same server share its
    // connection. The passphrase is read (and its file checked) here, at
    // start-up.
    auto dev = std::make_unique<devices::Device<devices::OrvanTcpDevice>>(d.server, d.server, &worker);
    std::string passphrase;
    if (crypto::LoadPassphrase(cfg, section, passphrase)) dev->SetPassphrase(passphrase);
    dev->SetSection(section);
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

#pragma once
// The global settings the ports read: set once by the start-up before any
// port is built, read-only afterwards.
#include <string>

struct PortSettings {
  int vsp_timer = 0;                     // coalescing period of endpoint writes, ms; 0 off
  bool delete_vcom_on_shutdown = true;   // endpoints delete their port at shut-down
  std::string dev_type = "usbserial";    // device family: "usbserial" or "usbkeyboard"
};

PortSettings& port_settings();

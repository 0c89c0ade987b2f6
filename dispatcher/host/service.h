#pragma once
// Start-up and shut-down of the dispatcher, the same in console and service
// mode apart from the status reports.
#include <string>

// Brings the dispatcher up and returns when it is to stop.
void ServiceStart();
// Takes the ports down; runs on the thread of the stop request.
void ServiceStop();

// The start banner and the version lines (also written after a log rotation).
void write_banner();
void write_versions();
// The configuration dump: every section in file order, keys in byte order.
void write_config_dump();

// The global settings read by ServiceStart.
struct GlobalSettings {
  int vsp_timer = 0;
  int log_level = 3;
  int max_log_size = 0;
  std::string dev_type = "usbserial";
  bool delete_vcom_on_shutdown = true;
};
const GlobalSettings& global_settings();

// The program's version text: "a, b, c, d".
std::string program_version_text();

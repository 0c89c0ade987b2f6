#pragma once
// Start-up and shut-down of the dispatcher, the same in console and service
// mode apart from the status reports.
#include <cstdint>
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

// Steps of the service's own life (service_steps.cpp).
// A status report in service mode; nothing in console mode.
void report_service_state(uint32_t state);
// The stop event made ready, and the registry key of the port registration.
void prepare_stop_and_registry();
// The virtual-port API start: message callback, the start-up inventory of
// the virtual ports, then vspReady.
void start_vsp_api();
// Console: keys (with the replay key); service: the stop event.
void wait_for_stop();
// Ends the service's wait.
void signal_stop_event();
// The watchdog pings only while every port worker's threads run (on) or
// without regard to the ports (off).
void watch_port_workers(bool on);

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

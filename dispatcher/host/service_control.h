#pragma once
// The service side on systemd: the installer and remover behind "-install"
// and "-remove" (a unit file plus systemctl), the service run under systemd
// (status reports as sd_notify messages, SIGTERM as the stop control) and the
// watchdog.
#include <cstdint>
#include <functional>
#include <string>

constexpr const char* kServiceDisplayName = "KOLVANE Dispatcher";
constexpr const char* kServiceDescription = "Orvan KOLVANE allows use of virtual serial devices.";

enum ServiceStartType { START_UNDEFINED = 0, START_MANUAL = 1, START_DISABLED = 2, START_AUTOMATIC = 3 };
enum ServiceStateCode : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};
enum ServiceControlCode : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_DEVICEEVENT = 11,
};

// What the unit depends on besides the start type.
struct UnitSettings {
  std::string exec_path;    // the program
  std::string config_path;  // "-conf" value; empty: none
  int start_type = START_MANUAL;
  std::string root;         // KOLVANE_ROOT prefix, "" for "/"
  std::string log_dir;      // folder of the configured log file; empty: none
};
// The unit file's text.
std::string unit_text(const UnitSettings& settings);
// The folder of the log file the configuration at `config_path` names, ""
// without one; also "" (with `refused` saying why) when that folder is not
// absolute, is "/" or is KOLVANE_ROOT itself: the unit never opens those for
// writing.
std::string configured_log_dir(const std::string& config_path, std::string* refused = nullptr);

// "-install" and "-remove": their lines on the console; the result is the
// process exit code (install: 1 no own path, 2 not created, 3 no access to
// the unit folder; remove: 1 did not stop, 2 not deleted, 3 not installed,
// 4 no access to the unit folder).
int service_install(int start_type, const std::string& config_path);
int service_remove();

// "<strerror text> (0x<code>)" for an errno value.
std::string error_text(int code);

// Runs the service under systemd: returns when it has stopped.
void ServiceMain(int argc, const char* const* argv);
// ServiceMain with the name of the unit systemd started us as.
int run_under_systemd();
uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data, void* context);
// The start-up is done and waits for the stop: a stop that came earlier
// runs now.
void accept_service_controls();
// A status report to systemd; false when it could not be sent.
bool ReportStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms);

// The watchdog pings systemd only while this answers true; the port workers'
// owner installs it (no probe: alive).
void set_service_alive_probe(std::function<bool()> probe);

#include "dispatcher/host/service.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/secrets.h"
#include "dispatcher/config/text.h"
#include "dispatcher/core/device_table.h"
#include "dispatcher/core/port_settings.h"
#include "dispatcher/core/vsp_comm.h"
#include "dispatcher/host/config_pipe.h"
#include "dispatcher/core/timer.h"
#include "dispatcher/host/lifecycle.h"
#include "dispatcher/host/notifications.h"
#include "dispatcher/host/process_state.h"
#include "dispatcher/host/service_control.h"
#include "dispatcher/host/test_hooks.h"
#include "kolvane_version.h"
#include "platform/paths.h"
#include "platform/version_info.h"

namespace {

GlobalSettings g_settings;

// Plug-in interface version written in the banner.
constexpr int kPluginVersionMajor = 1;
constexpr int kPluginVersionMinor = 4;

// Fills a local copy and assigns it whole at the end. That puts delete_vcom_on_shutdown back to
// its default of true, so ServiceStart() must read that key after this call.
void read_global_settings() {
  c_config& cfg = config();
  GlobalSettings s;
  s.vsp_timer = cfg.get_int(kServiceSection, "vsp_timer");
  log_options(cfg.get_string(kServiceSection, "logoptions"));
  int32_t v = 3;
  text::scan_int(cfg.get_string(kServiceSection, "log_level"), v);
  s.log_level = v;
  v = 0;
  text::scan_int(cfg.get_string(kServiceSection, "max_log_size"), v);
  s.max_log_size = v;
  log_set_level(s.log_level);
  log_set_max_size(s.max_log_size);

  // Compared in lower case, so "UsbKeyboard" is accepted. An empty value becomes "usbserial"
  // silently, any other unknown word with a warning.
  std::string dev_type = text::to_lower(cfg.get_string(kServiceSection, "dev_type"));
  if (dev_type.empty()) dev_type = "usbserial";
  if (dev_type != "usbserial" && dev_type != "usbkeyboard") {
    log_write(LOG_LEVEL_WARN, "Undefined device type \"%s\", assume \"usbserial\"", dev_type.c_str());
    dev_type = "usbserial";
  }
  s.dev_type = dev_type;
  g_settings = s;
}

// high -> nice -10, realtime -> nice -20 (never SCHED_FIFO: a retry loop at
// real-time priority can stall the machine), idle -> SCHED_IDLE.
bool set_priority_class(const std::string& priority) {
  if (priority == "idle") {
    struct sched_param param{};
    return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  }
  int nice_value = priority == "high" ? -10 : -20;
  return setpriority(PRIO_PROCESS, 0, nice_value) == 0;
}

void log_busy_ports() {
  std::string line = "Busy ports:";
  std::string dev = platform::root_path("dev");
  DIR* dir = opendir(dev.c_str());
  // A missing folder is logged as an empty list; other failures to open it are logged as errors.
  if (!dir && errno == ENOENT) {
    log_write(LOG_LEVEL_SYSTEM, "%s", line.c_str());  // no device folder: no ports
    return;
  }
  if (!dir) {
    log_write(LOG_LEVEL_ERROR, "Failed in call to QueryDosDevice, GetLastError:%d", errno);
    return;
  }
  while (struct dirent* e = readdir(dir)) {
    // The length test asks for something after the prefix: "COM3" is listed, a bare "COM" is not.
    if (std::strlen(e->d_name) > 3 && std::strncmp(e->d_name, "COM", 3) == 0) {
      line += ' ';
      line += e->d_name;
    }
  }
  closedir(dir);
  log_write(LOG_LEVEL_SYSTEM, "%s", line.c_str());
}

// The settings every port reads, handed over before any port is built.
void apply_port_settings() {
  PortSettings& ports = port_settings();
  ports.vsp_timer = g_settings.vsp_timer;
  ports.delete_vcom_on_shutdown = g_settings.delete_vcom_on_shutdown;
  ports.dev_type = g_settings.dev_type;
}

// Builds and starts the ports of the configuration; a stop asked for
// meanwhile ends the building.
void start_ports() {
  pluginhost::set_port_table(&port_table());
  hid_device& table = device_table();
  table.read_config();
  table.init_devices([] { return lifecycle().stop_requested(); });
}

cm_interface g_configPipe;
DeviceNotifications g_notifications;

// The watch on dev/ is set up before the enumeration, so a device plugged
// in between is not missed; its events wait until the start-up is over,
// and one the enumeration has served already is dropped then.
void start_notifications() {
  hid_device& table = device_table();
  g_notifications.start(
      platform::root_path("dev"),
      [&table](const std::string& path) { lifecycle().run_device_event([&] { on_arrival(table, path); }); },
      [&table](const std::string& path) { lifecycle().run_device_event([&] { on_removal(table, path); }); });
}

}  // namespace

const GlobalSettings& global_settings() { return g_settings; }

std::string program_version_text() {
  // From the program's own version note, as the build stamped it.
  platform::VersionReader reader;
  if (reader.read_version() != 0) return "0, 0, 0, 0";
  const auto& v = reader.file_version();
  return std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " + std::to_string(v[3]);
}

// Also called by the log's rotation hook, so it takes all it prints from stored state and can be
// run again at any time after the settings are read.
void write_banner() {
  ProcessState& ps = process_state();
  log_write(LOG_LEVEL_SYSTEM, "Kolvane [%s] [%s] v.{%s} Build : %s %s", ps.modeName(),
            g_settings.dev_type.c_str(), program_version_text().c_str(), __DATE__, __TIME__);
  log_write(LOG_LEVEL_SYSTEM, "Plugin Version:%d.%d", kPluginVersionMajor, kPluginVersionMinor);
  log_write(LOG_LEVEL_SYSTEM, "Config: \"%s\"", ps.configPath.c_str());
  if (!ps.consoleMode) log_write(LOG_LEVEL_SYSTEM, "SvcName: \"%s\"", ps.serviceName.c_str());
  if (!ps.dumpStatusText.empty())
    log_write(LOG_LEVEL_ERROR, "Minidump subsystem error: %s", ps.dumpStatusText.c_str());
}

void write_config_dump() {
  c_config& cfg = config();
  log_write(LOG_LEVEL_NOTIFY, "%s", "");
  log_write(LOG_LEVEL_NOTIFY, "** Configuration >>");
  for (const std::string& section : cfg.section_names()) {
    log_write(LOG_LEVEL_NOTIFY, "    [%s]", section.c_str());
    // Values pass through secrets::dump_value() together with their key, which decides what text
    // reaches the log; print none of them directly.
    for (const auto& [key, value] : cfg.get_section(section))
      log_write(LOG_LEVEL_NOTIFY, "      %s = %s", key.c_str(), secrets::dump_value(key, value).c_str());
  }
  log_write(LOG_LEVEL_NOTIFY, "** Configuration <<");
  log_write(LOG_LEVEL_NOTIFY, "%s", "");
}

void ServiceStart() {
  ProcessState& ps = process_state();
  c_config& cfg = config();

  read_global_settings();
  log_set_rotation_hook([] {
    write_banner();
    write_versions();
  });
  write_banner();

  log_write(LOG_LEVEL_NOTIFY, "Timer resolution set to %i ms.", set_timer_resolution(1));

  g_settings.delete_vcom_on_shutdown = cfg.get_bool(kServiceSection, "delete_vcom_on_shutdown", true);

  if (!set_priority_class(text::to_lower(cfg.get_string(kServiceSection, "priority"))))
    log_write(LOG_LEVEL_ERROR, "Unable to set priority class on self");

  apply_port_settings();

  report_service_state(SERVICE_START_PENDING);
  write_config_dump();
  prepare_stop_and_registry();
  report_service_state(SERVICE_RUNNING);
  start_vsp_api();
  write_versions();
  log_busy_ports();
  ServiceLifecycle& life = lifecycle();
  // A stop asked for during the start-up cuts it short: nothing more is
  // built, and the stop runs once the start-up is over.
  if (!life.stop_requested()) {
    start_notifications();
    start_ports();
    watch_port_workers(true);
  }
  if (!life.stop_requested()) {
    g_configPipe.start();
    log_write(LOG_LEVEL_SYSTEM, "Kolvane [%s] is running.", ps.modeName());
  }
  life.set_running();
  if (test_hooks().after_start && !life.stop_requested()) test_hooks().after_start();

  wait_for_stop();
  log_close();
}

void ServiceStop() {
  ProcessState& ps = process_state();
  log_write(LOG_LEVEL_SYSTEM, "ServiceStop() : Stopping ...");
  report_service_state(SERVICE_STOP_PENDING);
  watch_port_workers(false);
  hid_device& table = device_table();
  log_write(LOG_LEVEL_SYSTEM, "Unloading plugins...");
  table.unload_plugins();
  log_write(LOG_LEVEL_SYSTEM, "Stopping devices...");
  table.stop_all();
  report_service_state(SERVICE_STOP_PENDING);
  g_notifications.stop();
  // The pipe's replies read the workers: no reply runs once they go.
  g_configPipe.stop();
  log_write(LOG_LEVEL_SYSTEM, "Destroying devices...");
  table.destroy_all();
  log_write(LOG_LEVEL_SYSTEM, "***** KOLVANE [%s] end*******************", ps.modeName());
  report_service_state(SERVICE_STOP_PENDING);
  lifecycle().set_stopped();
  signal_stop_event();
}

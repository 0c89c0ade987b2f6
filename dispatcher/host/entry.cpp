#include "dispatcher/host/entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/host/command_line.h"
#include "dispatcher/host/config_check.h"
#include "dispatcher/host/console.h"
#include "dispatcher/host/crash_dump.h"
#include "dispatcher/host/eventlog.h"
#include "dispatcher/host/lifecycle.h"
#include "dispatcher/host/maintenance.h"
#include "dispatcher/host/process_state.h"
#include "dispatcher/host/service.h"
#include "dispatcher/host/service_control.h"
#include "platform/version_info.h"
#include "platform/winerror.h"

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe; every caller shares the one object.
ProcessState& process_state() {
  static ProcessState state;
  return state;
}

namespace {

constexpr const char* kIndent = "                            ";     // 28 blanks
constexpr const char* kIndentWide = "                               ";  // 31 blanks

// True when a service manager started us (systemd sets these for its units).
bool under_service_manager() {
  // Only the presence of a variable counts; one set to an empty value is enough.
  return std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
}

int run_console() {
  ProcessState& ps = process_state();
  ps.consoleMode = true;
  log_set_console(true);
  ConsoleHost console;
  if (!console.ok()) log_write(LOG_LEVEL_ERROR, "Unable to set ConsoleControlHandler\n");
  read_configuration();
  ServiceStart();
  // Claiming the stop keeps a Ctrl+C during this shut-down from starting a
  // second one beside it.
  if (lifecycle().claim_stop()) ServiceStop();
  return 0;
}

int run_service_dispatcher() {
  print_usage(stdout);
  print_dispatcher_notice(stdout);
  // Standard output is fully buffered when it is not a terminal; without the flush the text could
  // stay unseen for as long as the service runs.
  std::fflush(stdout);
  if (under_service_manager()) return run_under_systemd();
  // The service side runs only when systemd started us; from a prompt the
  // dispatcher call fails as it would without a service control manager.
  AddToMessageLog("StartServiceCtrlDispatcher failed.", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return 0;
}

}  // namespace

void read_configuration() {
  c_config& cfg = config();
  cfg.read(process_state().configPath);
  log_filters_init();
  log_set_open_failure_hook([](const std::string& name, const std::string& reason) {
    host_notice("cannot open the log file \"" + name + "\": " + reason + "; nothing is logged");
  });
  log_set_write_state_hook([](const LogWriteState& st) {
    if (st.failing)
      host_notice("cannot write the log file \"" + st.name + "\": " + st.reason +
                  "; log lines are lost until it can be written again");
    else
      host_notice("the log file \"" + st.name + "\" is written again");
  });
  // The error is an errno value: ENOENT gives "not found", while EACCES, for example, gives
  // "cannot be read: " and the system's text. Neither ends the run.
  if (int err = cfg.read_error()) {
    std::string why = err == ENOENT ? "not found" : std::string("cannot be read: ") + std::strerror(err);
    host_notice("configuration file \"" + cfg.path() + "\" " + why + "; running with the defaults");
  }
  // Checked after a failed read as well, so one start can give both notices.
  if (cfg.get_string(kServiceSection, "logfile").empty())
    host_notice("no logfile in section [" + std::string(kServiceSection) + "] of \"" + cfg.path() +
                "\": nothing is logged");
}

void print_usage(FILE* out) {
  const char* name = "kolvane";
  std::fprintf(out, "%s -install <svc-name>\n", name);
  std::fprintf(out, "%sInstall the service using specified <svc-name>\n", kIndent);
  std::fprintf(out, "%s('kolvane' by default)\n", kIndent);
  std::fprintf(out, "%s -<start-type>\n", name);
  std::fprintf(out, "%s\"start-type\" can be one of the following:\n", kIndent);
  std::fprintf(out, "%smanual (default), automatic, disabled\n", kIndentWide);
  std::fprintf(out, "%s -conf <config-file>\n", name);
  std::fprintf(out, "%sUse the specified configuration file\n", kIndent);
  std::fprintf(out, "%s -remove <svc-name>\n", name);
  std::fprintf(out, "%sRemove the service using specified <svc-name>\n", kIndent);
  std::fprintf(out, "%s('kolvane' by default)\n", kIndent);
  std::fprintf(out, "%s -delete-vcoms <vcoms>\n", name);
  std::fprintf(out, "%sRemove specified virtual COM ports\n", kIndent);
  std::fprintf(out, "%sseparated by comma\n", kIndent);
  std::fprintf(out, "%s -delete-all-vcoms\n", name);
  std::fprintf(out, "%sRemove ALL virtual COM ports\n", kIndent);
  std::fprintf(out, "\n");
}

void print_dispatcher_notice(FILE* out) {
  std::fprintf(out, "\n");
  std::fprintf(out, "StartServiceCtrlDispatcher being called.\n");
  std::fprintf(out, "This may take several seconds.  Please wait.\n");
}

int kolvane_main(int argc, const char* const* argv) {
  ProcessState& ps = process_state();
  // "--version" alone; anywhere else it stays an unknown option, ignored.
  if (argc == 2 && std::string(argv[1]) == "--version") return platform::print_program_version("kolvane");

  CrashDumpModule& crash = crash_module();
  if (crash.status_code() != CRASH_E_OK) ps.dumpStatusText = crash.status_text();

  ps.setServiceName("kolvane");
  CommandLine cmd(argc, argv);

  if (cmd.count("-conf") > 0) ps.configPath = cmd.value("-conf", 0);
  // Reads the configuration as the service would, reports, and changes nothing.
  if (cmd.has("-check")) return config_check(ps.configPath, stdout);

  ServiceStartType start_type = START_UNDEFINED;
  if (cmd.has("-automatic")) start_type = START_AUTOMATIC;
  else if (cmd.has("-disabled")) start_type = START_DISABLED;
  else if (cmd.has("-manual")) start_type = START_MANUAL;

  if (cmd.has("-install")) {
    if (start_type == START_UNDEFINED) {
      std::printf("Note: start-type is undefined or misspelled, using MANUAL\n");
      start_type = START_MANUAL;
    }
    if (cmd.count("-install") > 0) ps.setServiceName(cmd.value("-install", 0));
    return service_install(start_type, ps.configPath == "kolvane.ini" ? "" : ps.configPath);
  }
  if (cmd.has("-remove")) {
    if (cmd.count("-remove") > 0) ps.setServiceName(cmd.value("-remove", 0));
    return service_remove();
  }
  if (cmd.has("-delete-vcoms")) {
    std::vector<std::string> values;
    for (int i = 0; i < cmd.count("-delete-vcoms"); ++i) values.push_back(cmd.value("-delete-vcoms", static_cast<size_t>(i)));
    return delete_vcoms(values);
  }
  if (cmd.has("-delete-all-vcoms")) return delete_all_vcoms();

  if (cmd.has("-console")) return run_console();
  return run_service_dispatcher();
}

/*
 * Sends host messages to syslog under the service name or, for notices in console mode, to
 * standard error. Each call opens and closes the log itself, so a changed service name applies
 * from the next message.
 */
#include "dispatcher/host/eventlog.h"

#include <syslog.h>

#include <cstdio>

#include "dispatcher/host/process_state.h"

void AddToMessageLog(const std::string& text, int error) {
  ProcessState& ps = process_state();
  ps.exitCode = static_cast<uint32_t>(error);
  // openlog keeps the ident pointer: keep the text alive until closelog.
  std::string ident = ps.serviceName;
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s error: %d: %s", ps.serviceName.c_str(), error, text.c_str());
  closelog();
}

void host_notice(const std::string& text) {
  ProcessState& ps = process_state();
  if (ps.consoleMode) {
    std::fprintf(stderr, "kolvane: %s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  std::string ident = ps.serviceName;
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  // The fixed format keeps a percent sign in the text, such as in a file name, from being read as
  // a conversion.
  syslog(LOG_WARNING, "%s", text.c_str());
  closelog();
}

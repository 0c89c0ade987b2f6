#pragma once
// Failures of the service host that must reach the administrator even without
// a log file go to the system log (syslog, ident = service name, LOG_ERR).
#include <string>

// Stores `error` as the process exit code and writes one error record:
// "<svc> error: <code>" and `text`.
void AddToMessageLog(const std::string& text, int error);

// One line for the administrator about the set-up (a configuration file not
// found, a log that cannot be opened): on standard error in console mode, in
// the system log (LOG_WARNING) in service mode.
void host_notice(const std::string& text);

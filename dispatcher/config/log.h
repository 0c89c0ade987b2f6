#pragma once
// The dispatcher's text log: one line per event, rotated by size into one
// ".bak", filtered by text, echoed on the console in console mode. Any thread
// may log; one process-wide re-entrant lock serialises writers.
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/signal_safe.h"

enum log_level_t {
  LOG_LEVEL_ERROR = 0,
  LOG_LEVEL_SYSTEM = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_NOTIFY = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_UNDEF = 5,
};

void log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_write_v(int level, const char* format, va_list args);
void log_dump(int level, const void* data, size_t length, const char* title_format, ...)
    __attribute__((format(printf, 4, 5)));

// Parses the value of `logoptions` ("flush", "force_close").
void log_options(const std::string& options);
// Fills the filter list from the service section's "filter_log_" keys.
void log_filters_init();
// Closes the file if it is open; a later line opens it again.
void log_close();

// Configured level and rotation size (set by the start-up from the file).
void log_set_level(int level);
int log_get_level();
void log_set_max_size(long long bytes);

// Console mode echoes every line on stdout.
void log_set_console(bool on);

// Lines written right after "Logfile rotated" (the start banner and version
// lines). The start-up installs it; it is called with the log lock held and
// may call log_write.
void log_set_rotation_hook(std::function<void()> hook);

// Told once per log name that cannot be opened (or is not a regular file),
// with the system's reason; called outside the log lock. The line itself is
// dropped as usual.
using LogOpenFailureHook = std::function<void(const std::string& name, const std::string& reason)>;
void log_set_open_failure_hook(LogOpenFailureHook hook);

// Told when writing to the open log file starts failing (a full disk; the
// system's reason) and again when a line gets through afterwards; not per
// failed line. Called outside the log lock. The lines in between are lost;
// the first line written again is preceded by one that says so.
struct LogWriteState {
  std::string name;    // the log file
  bool failing;        // true: writes fail from now on; false: they work again
  std::string reason;  // why they fail
};
using LogWriteStateHook = std::function<void(const LogWriteState& state)>;
void log_set_write_state_hook(LogWriteStateHook hook);

// Builds the hexadecimal dump text of `length` bytes (79 characters a row plus
// a line feed).
std::string log_dump_text(const void* data, size_t length);

// For the crash handler: appends one line (time stamp, level, `message`) to
// the log file and echoes it in console mode, using only async-signal-safe
// calls. The line does not wait for the log's lock, so it also gets out when
// the crashing thread holds it; filters and rotation are left out.
void log_write_signal_safe(int level, const char* message);
// The local time as the log writes it, computed without locks (for the crash
// report's file name).
platform::CivilTime log_signal_safe_now(int* milliseconds = nullptr);

// Resets the whole log state (tests only).
void log_reset_for_tests();

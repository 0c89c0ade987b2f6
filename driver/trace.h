#pragma once
// The driver's debug trace: lines "Vsp:" + text, and ">>>>>Routine()" /
// "<<<<<Routine()" around the main routines. Off by default; a daemon or a
// test switches it on for diagnosis by installing a sink. Formatting happens
// only while a sink is installed.
#include <atomic>
#include <functional>
#include <string_view>

namespace tuvaro {

using TraceSink = std::function<void(std::string_view line)>;

// Installs `sink` (an empty function switches the trace off).
void set_trace_sink(TraceSink sink);
// A sink that writes each line to stderr.
TraceSink stderr_trace_sink();

namespace detail {
extern std::atomic<bool> g_trace_on;
void trace_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

inline bool trace_enabled() { return detail::g_trace_on.load(std::memory_order_relaxed); }

// Entry and exit lines of a routine.
class TraceRoutine {
 public:
  explicit TraceRoutine(const char* name);
  ~TraceRoutine();
  TraceRoutine(const TraceRoutine&) = delete;
  TraceRoutine& operator=(const TraceRoutine&) = delete;

 private:
  const char* name_;
};

}  // namespace tuvaro

#define VSP_TRACE(...)                                          \
  do {                                                          \
    if (::tuvaro::trace_enabled()) ::tuvaro::detail::trace_line(__VA_ARGS__); \
  } while (0)

/*
 * Formats trace text and passes each line to one process-wide sink. A mutex guards the sink, while
 * a relaxed atomic flag lets callers skip the work when none is installed.
 */
#include "driver/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tuvaro {
namespace detail {

std::atomic<bool> g_trace_on{false};

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
TraceSink& sink() {
  static TraceSink s;
  return s;
}
}  // namespace

void trace_line(const char* fmt, ...) {
  // Longer text is cut to 1023 characters.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = "Vsp:";
  line += text;
  // Held during the sink call, so a sink must not trace or replace itself.
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (sink()) sink()(line);
}

}  // namespace detail

void set_trace_sink(TraceSink s) {
  std::lock_guard<std::mutex> lock(detail::sink_mutex());
  detail::sink() = std::move(s);
  detail::g_trace_on.store(static_cast<bool>(detail::sink()), std::memory_order_relaxed);
}

TraceSink stderr_trace_sink() {
  return [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
}

TraceRoutine::TraceRoutine(const char* name) : name_(name) { VSP_TRACE(">>>>>%s()", name_); }
TraceRoutine::~TraceRoutine() { VSP_TRACE("<<<<<%s()", name_); }

}  // namespace tuvaro

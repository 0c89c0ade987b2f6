#pragma once
// The trace base of every message thread and every device: each trace line
// goes to the log with the object's trace name in front.
#include <cstdarg>
#include <cstddef>
#include <string>

#include "dispatcher/core/lock.h"

namespace tools {

class Traceable {
 public:
  Traceable();  // named "unnamed"
  explicit Traceable(const std::string& name);
  // Copies take the name only, never the lock.
  Traceable(const Traceable& other);
  Traceable& operator=(const Traceable& other);
  virtual ~Traceable() = default;

  virtual void vtrace(int level, const char* format, va_list args);
  virtual void trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual void traceError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void traceWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void traceDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Hex dump of `data` at level 4, when the configured level reaches `level`.
  virtual void traceDump(int level, const char* title, const void* data, size_t length);

  void setTraceName(const std::string& name);
  std::string traceName() const;

 private:
  mutable mutex lock_;     // guards traceName_
  std::string traceName_;  // prefix of every trace line
};

// The format a trace line is logged with: `name` + ": " + `format`, cut to
// 508 characters plus "..." when longer. A '%' in the name is doubled so that
// the name is printed as it stands; a cut never leaves half a conversion.
std::string trace_format(const std::string& name, const char* format);

// The text traceDump logs: per 16 bytes a line break, two spaces, the offset
// in four hex digits, two spaces, 16 cells of "xx " (or three spaces past the
// end) and the row's bytes as characters ('.' for control and high bytes).
std::string trace_dump_text(const void* data, size_t length);

}  // namespace tools

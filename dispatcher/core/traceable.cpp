/*
 * Puts an object's trace name in front of each log line and renders byte blocks as hex text. The
 * trace functions hand their argument list to vtrace(), which drops lines above the configured
 * level, builds the prefixed format with trace_format() under the name's lock and passes it on
 * with the untouched arguments. The name may change from another thread, so it is read and written
 * under that lock.
 */
#include "dispatcher/core/traceable.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dispatcher/config/log.h"

namespace tools {

namespace {

// The prefixed format is built in a 512-byte area: 508 characters, "..."
// and the terminator.
constexpr size_t kFormatLimit = 508;

// Length of the longest prefix of `text` that does not end inside a
// conversion ("%%" counts as a complete one).
size_t complete_conversions(const std::string& text) {
  // For "x %5d" the scan ends at 5 and the whole text stays; cut to "x %5" it runs out inside the
  // conversion and returns 2, the position of the '%'.
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < text.size() && text[i] == '%') {
      ++i;
      continue;
    }
    // Flags, width, precision and length modifiers, then the conversion.
    while (i < text.size() && std::strchr("-+ #0123456789.*'hlLqjzt", text[i])) ++i;
    if (i >= text.size()) return start;
    ++i;
  }
  return text.size();
}

}  // namespace

Traceable::Traceable() : traceName_("unnamed") {}

Traceable::Traceable(const std::string& name) : traceName_(name) {}

Traceable::Traceable(const Traceable& other) : traceName_(other.traceName()) {}

Traceable& Traceable::operator=(const Traceable& other) {
  // The other object's lock is released before our own is taken, so two threads assigning a pair
  // of objects to each other cannot deadlock.
  std::string name = other.traceName();
  ScopedLock guard(lock_);
  traceName_ = std::move(name);
  return *this;
}

void Traceable::setTraceName(const std::string& name) {
  ScopedLock guard(lock_);
  traceName_ = name;
}

std::string Traceable::traceName() const {
  ScopedLock guard(lock_);
  return traceName_;
}

std::string trace_format(const std::string& name, const char* format) {
  if (name.empty()) return format;
  std::string out;
  out.reserve(name.size() + 2 + std::strlen(format));
  for (char c : name) {
    out += c;
    // The result is used as a printf format: a name "a%b" becomes "a%%b" and consumes no argument.
    if (c == '%') out += '%';
  }
  out += ": ";
  out += format;
  if (out.size() > kFormatLimit) {
    out.resize(kFormatLimit);
    // Half a conversion at the cut would make printf misread the arguments; arguments whose
    // conversions were cut off are simply ignored.
    out.resize(complete_conversions(out));
    out += "...";
  }
  return out;
}

void Traceable::vtrace(int level, const char* format, va_list args) {
  // Lines above the configured level cost only this comparison.
  if (level > log_get_level()) return;
  std::string prefixed;
  {
    ScopedLock guard(lock_);
    prefixed = trace_format(traceName_, format);
  }
  log_write_v(level, prefixed.c_str(), args);
}

void Traceable::trace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(level, format, args);
  va_end(args);
}

void Traceable::traceError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(LOG_LEVEL_ERROR, format, args);
  va_end(args);
}

void Traceable::traceWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(LOG_LEVEL_WARN, format, args);
  va_end(args);
}

void Traceable::traceDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(LOG_LEVEL_NOTIFY, format, args);
  va_end(args);
}

std::string trace_dump_text(const void* data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((length + 15) / 16 * 72);
  for (size_t row = 0; row < length; row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "\n  %04zx  ", row);
    out += offset;
    // A short last row is padded to keep the text column aligned: 20 bytes give rows 0000 and
    // 0010, the second with 4 cells and 12 blanks.
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < length) {
        out += kHex[bytes[row + i] >> 4];
        out += kHex[bytes[row + i] & 0xF];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    for (size_t i = row; i < length && i < row + 16; ++i) {
      unsigned char c = bytes[i];
      out += (c < 0x20 || c >= 0x7F) ? '.' : static_cast<char>(c);
    }
  }
  return out;
}

void Traceable::traceDump(int level, const char* title, const void* data, size_t length) {
  if (log_get_level() < level) return;
  trace(LOG_LEVEL_DEBUG, "%s", title);
  std::string text = trace_dump_text(data, length);
  // Passed as an argument, so a '%' among the dumped characters is harmless and the format limit
  // does not cut the dump.
  trace(LOG_LEVEL_DEBUG, "%s", text.c_str());
}

}  // namespace tools

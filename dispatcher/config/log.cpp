#include "dispatcher/config/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/text.h"
#include "platform/paths.h"
#include "platform/signal_safe.h"

namespace {

constexpr size_t kMaxMessage = 1023;

const char* const kLevelNames[] = {"ERROR ", "SYSTEM", "WARN  ", "NOTIFY", "DEBUG ", "UNDEF "};

struct LogState {
  std::recursive_mutex lock;           // serialises all writers
  std::atomic<int> level{LOG_LEVEL_NOTIFY};  // highest level written
  long long max_size = 0;              // rotation threshold; <= 0: never
  bool flush = false;                  // flush after every line
  bool force_close = false;            // close after every line
  bool console = false;                // echo on stdout
  bool rotating = false;               // the rotation is writing its own lines
  std::vector<std::string> filters;    // suppression texts
  FILE* file = nullptr;                // current log file
  std::function<void()> rotation_hook; // banner and version lines
};

LogState& state() {
  static LogState s;
  return s;
}

// Plain copies of what a crash line needs, so that a signal handler reads
// them without the lock or the heap: the log file's path ("" when none), the
// console echo, the level, and the local time's offset from UTC.
char g_crash_path[4096];
std::atomic<bool> g_crash_console{false};
std::atomic<int> g_crash_level{LOG_LEVEL_NOTIFY};
long local_utc_offset() {
  time_t now = time(nullptr);
  struct tm tm;
  return localtime_r(&now, &tm) ? tm.tm_gmtoff : 0;
}
std::atomic<long> g_crash_utc_offset{local_utc_offset()};  // refreshed by every time stamp

void publish_path(const std::string& name) {
  size_t n = name.size() < sizeof g_crash_path - 1 ? name.size() : sizeof g_crash_path - 1;
  std::memcpy(g_crash_path, name.data(), n);
  g_crash_path[n] = '\0';
}

std::string log_file_name() {
  std::string name = config().get_string(kServiceSection, "logfile");
  if (name.empty()) return name;
  return platform::root_path(name);
}

void open_if_needed(LogState& s, const std::string& name) {
  if (s.file || name.empty()) return;
  s.file = std::fopen(name.c_str(), "a");
  if (s.file) {
    std::fseek(s.file, 0, SEEK_END);
    publish_path(name);
  }
}

void close_file(LogState& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

void rotate_if_needed(LogState& s, const std::string& name) {
  if (s.rotating || s.max_size <= 0 || !s.file) return;
  long size = std::ftell(s.file);
  if (size <= s.max_size) return;
  close_file(s);
  std::string bak = name + ".bak";
  std::remove(bak.c_str());
  std::rename(name.c_str(), bak.c_str());
  s.file = std::fopen(name.c_str(), "w");
  s.rotating = true;  // the lines below must not rotate again
  log_write(LOG_LEVEL_SYSTEM, "Logfile rotated");
  if (s.rotation_hook) s.rotation_hook();
  s.rotating = false;
}

std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  g_crash_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "[%m/%d/%Y %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d] ", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

// Control bytes 1..29 become "<n>" so that a line stays one line.
void append_escaped(std::string& out, const char* msg) {
  for (const char* p = msg; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 1 && c <= 29) {
      out += '<';
      out += std::to_string(c);
      out += '>';
    } else {
      out += static_cast<char>(c);
    }
  }
}

void write_console(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void log_write(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_write_v(level, format, args);
  va_end(args);
}

void log_write_v(int level, const char* format, va_list args) {
  LogState& s = state();
  if (level > s.level) return;
  if (level > LOG_LEVEL_UNDEF) level = LOG_LEVEL_UNDEF;
  if (level < 0) level = LOG_LEVEL_ERROR;

  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::string name = log_file_name();
  if (!name.empty()) {
    open_if_needed(s, name);
    rotate_if_needed(s, name);
  }

  char message[kMaxMessage + 1];
  std::vsnprintf(message, sizeof message, format, args);

  std::string line = timestamp();
  line += kLevelNames[level];
  line += ':';
  append_escaped(line, message);
  line += '\n';

  if (!s.file) return;
  bool filtered = false;
  for (const auto& f : s.filters)
    if (line.find(f) != std::string::npos) filtered = true;
  if (!filtered) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    if (s.flush) std::fflush(s.file);
    if (s.console) write_console(line);
  }
  if (s.force_close) close_file(s);
}

std::string log_dump_text(const void* data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((length + 15) / 16 * 80);
  for (size_t row = 0; row < length; row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%010zx:", row);
    out += offset;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += " |";
      out += ' ';
      if (row + i < length) {
        out += kHex[bytes[row + i] >> 4];
        out += kHex[bytes[row + i] & 0xF];
      } else {
        out += "  ";
      }
    }
    out += "  ";
    for (size_t i = 0; i < 16; ++i) {
      if (row + i >= length) {
        out += ' ';
        continue;
      }
      unsigned char c = bytes[row + i];
      out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    out += '\n';
  }
  return out;
}

void log_dump(int level, const void* data, size_t length, const char* title_format, ...) {
  LogState& s = state();
  if (level > s.level) return;
  std::string dump = log_dump_text(data, length);
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    va_list args;
    va_start(args, title_format);
    log_write_v(level, title_format, args);
    va_end(args);

    std::string name = log_file_name();
    open_if_needed(s, name);
    if (s.file) {
      std::fwrite(dump.data(), 1, dump.size(), s.file);
      if (s.flush) std::fflush(s.file);
      if (s.force_close) close_file(s);
    }
  }
  if (s.console) write_console(dump);
}

void log_options(const std::string& options) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (const std::string& item : text::split(options, ',')) {
    std::string low = text::to_lower(item);
    if (low == "flush") s.flush = true;
    if (low == "force_close") s.force_close = true;
  }
}

void log_filters_init() {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.filters.clear();
  for (const auto& [key, value] : config().get_section(kServiceSection))
    if (key.find("filter_log_") != std::string::npos) s.filters.push_back(value);
}

void log_close() {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  close_file(s);
}

void log_set_level(int level) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.level = level;
  g_crash_level = level;
}

int log_get_level() { return state().level; }

void log_set_max_size(long long bytes) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.max_size = bytes;
}

void log_set_console(bool on) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.console = on;
  g_crash_console = on;
}

void log_set_rotation_hook(std::function<void()> hook) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.rotation_hook = std::move(hook);
}

void log_reset_for_tests() {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  close_file(s);
  s.level = LOG_LEVEL_NOTIFY;
  s.max_size = 0;
  s.flush = s.force_close = s.console = s.rotating = false;
  s.filters.clear();
  s.rotation_hook = nullptr;
  g_crash_path[0] = '\0';
  g_crash_console = false;
  g_crash_level = LOG_LEVEL_NOTIFY;
}

platform::CivilTime log_signal_safe_now(int* milliseconds) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (milliseconds) *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
  return platform::civil_time(static_cast<int64_t>(ts.tv_sec) + g_crash_utc_offset.load(std::memory_order_relaxed));
}

void log_write_signal_safe(int level, const char* message) {
  if (level > g_crash_level.load(std::memory_order_relaxed)) return;
  if (level < 0) level = LOG_LEVEL_ERROR;
  if (level > LOG_LEVEL_UNDEF) level = LOG_LEVEL_UNDEF;
  int ms = 0;
  platform::CivilTime t = log_signal_safe_now(&ms);
  platform::SignalSafeText<kMaxMessage + 64> line;
  line.ch('[').dec(t.month, 2).ch('/').dec(t.day, 2).ch('/').dec(t.year, 4).ch(' ');
  line.dec(t.hour, 2).ch(':').dec(t.minute, 2).ch(':').dec(t.second, 2).ch('.').dec(ms, 3).str("] ");
  line.str(kLevelNames[level]).ch(':').str(message).ch('\n');
  if (g_crash_path[0]) {
    int fd = ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      platform::write_all_signal_safe(fd, line.c_str(), line.size());
      ::close(fd);
    }
  }
  if (g_crash_console.load(std::memory_order_relaxed))
    platform::write_all_signal_safe(STDOUT_FILENO, line.c_str(), line.size());
}

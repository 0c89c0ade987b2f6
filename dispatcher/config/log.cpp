#include "dispatcher/config/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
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
  LogOpenFailureHook open_failure_hook;  // told once about a log that cannot be opened
  std::string reported_name;           // the log name already reported
  std::string pending_name, pending_reason;  // to report once the lock is released
  LogWriteStateHook write_state_hook;  // told when writing starts failing and when it works again
  bool write_failing = false;          // the last write to the file failed (disk full, I/O error)
  std::string failing_reason;          // why, for the line that marks the gap
  std::vector<LogWriteState> pending_writes;  // changes of write_failing not yet reported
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

// Depth of this thread's log calls holding the lock (the rotation and the
// dump write lines from inside one).
thread_local int t_depth = 0;
struct Nested {
  Nested() { ++t_depth; }
  ~Nested() { --t_depth; }
};

std::string log_file_name() {
  std::string name = config().get_string(kServiceSection, "logfile");
  if (name.empty()) return name;
  return platform::root_path(name);
}

// A file whose last line was cut (a full disk, or a process killed between
// two writes of one line) gets a line feed first, so the next line stands on
// its own.
// The log is opened write-only, so its last byte is read through a second,
// read-only descriptor (skipped when the file cannot be read).
void end_cut_line(int fd, const std::string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return;
  int rfd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (rfd < 0) return;
  char last = '\n';
  if (::pread(rfd, &last, 1, st.st_size - 1) == 1 && last != '\n') (void)!::write(fd, "\n", 1);
  ::close(rfd);
}

// Opens the log for appending (or empty). The open itself must not block: a
// FIFO without a reader would hold every writer at the log lock. Only a
// regular file is written; anything else counts as a file that cannot be
// opened.
FILE* open_log(LogState& s, const std::string& name, bool empty) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(name.c_str(), flags, 0666);
  std::string reason;
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) reason = "not a regular file";
    else if (empty && ftruncate(fd, 0) != 0) reason = std::strerror(errno);
  }
  FILE* f = nullptr;
  if (reason.empty()) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!empty) end_cut_line(fd, name);
    f = ::fdopen(fd, "a");
    if (!f) reason = std::strerror(errno);
  }
  if (!f) {
    if (fd >= 0) ::close(fd);
    if (name != s.reported_name) {
      s.reported_name = name;
      s.pending_name = name;
      s.pending_reason = reason;
    }
    return nullptr;
  }
  std::fseek(f, 0, SEEK_END);
  return f;
}

void open_if_needed(LogState& s, const std::string& name) {
  if (s.file || name.empty()) return;
  s.file = open_log(s, name, false);
  if (s.file) publish_path(name);
}

// Hands a pending open failure or change of the write state to its hook,
// outside the log lock (the hooks write to a terminal or the system log,
// which may block).
void report_pending(LogState& s) {
  if (t_depth > 0) return;  // the outermost call reports
  std::string name, reason;
  LogOpenFailureHook open_hook;
  std::vector<LogWriteState> writes;
  LogWriteStateHook write_hook;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.pending_name.empty() && s.pending_writes.empty()) return;
    name.swap(s.pending_name);
    reason.swap(s.pending_reason);
    open_hook = s.open_failure_hook;
    writes.swap(s.pending_writes);
    write_hook = s.write_state_hook;
  }
  if (!name.empty() && open_hook) open_hook(name, reason);
  if (write_hook)
    for (const LogWriteState& w : writes) write_hook(w);
}

void close_file(LogState& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

std::string timestamp();

void note_write_state(LogState& s, const std::string& name, bool failing, const std::string& reason) {
  s.write_failing = failing;
  s.pending_writes.push_back(LogWriteState{name, failing, reason});
}

// Writes `text` to the open file. While writes fail (a full disk) every
// line is flushed at once, so that the first one to get through is known:
// it is preceded by a line that marks the gap. A failed write closes the
// file, dropping what stdio still buffered; the next line opens it again at
// its real end. Each change of state is told once, not each failed line.
void write_text(LogState& s, const std::string& name, const std::string& text) {
  const bool failing = s.write_failing;
  std::string marked;
  if (failing && s.level >= LOG_LEVEL_WARN) {
    std::string reason = s.failing_reason;
    marked = timestamp() + kLevelNames[LOG_LEVEL_WARN] + ":Log lines were lost: the log file could not be written (" +
             reason + ")\n";
  }
  marked += text;
  std::clearerr(s.file);
  errno = 0;
  bool ok = std::fwrite(marked.data(), 1, marked.size(), s.file) == marked.size();
  if (ok && (s.flush || s.force_close || failing)) ok = std::fflush(s.file) == 0;
  if (ok && !std::ferror(s.file)) {
    if (failing) note_write_state(s, name, false, {});
    return;
  }
  int err = errno ? errno : EIO;
  close_file(s);
  if (!failing) {
    s.failing_reason = std::strerror(err);
    note_write_state(s, name, true, s.failing_reason);
  }
}

void rotate_if_needed(LogState& s, const std::string& name) {
  if (s.rotating || s.max_size <= 0 || !s.file) return;
  long size = std::ftell(s.file);
  if (size <= s.max_size) return;
  close_file(s);
  std::string bak = name + ".bak";
  std::remove(bak.c_str());
  std::rename(name.c_str(), bak.c_str());
  s.file = open_log(s, name, true);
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

void write_line_locked(LogState& s, int level, const char* format, va_list args) {
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Nested nested;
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
    write_text(s, name, line);
    if (s.console) write_console(line);
  }
  if (s.force_close) close_file(s);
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
  write_line_locked(s, level, format, args);
  report_pending(s);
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
    Nested nested;
    va_list args;
    va_start(args, title_format);
    log_write_v(level, title_format, args);
    va_end(args);

    std::string name = log_file_name();
    open_if_needed(s, name);
    if (s.file) {
      write_text(s, name, dump);
      if (s.force_close) close_file(s);
    }
  }
  report_pending(s);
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

void log_set_open_failure_hook(LogOpenFailureHook hook) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.open_failure_hook = std::move(hook);
}

void log_set_write_state_hook(LogWriteStateHook hook) {
  LogState& s = state();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.write_state_hook = std::move(hook);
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
  s.open_failure_hook = nullptr;
  s.reported_name.clear();
  s.pending_name.clear();
  s.pending_reason.clear();
  s.write_state_hook = nullptr;
  s.write_failing = false;
  s.pending_writes.clear();
  s.failing_reason.clear();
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

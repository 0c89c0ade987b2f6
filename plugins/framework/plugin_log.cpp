#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/paths.h"
#include "plugins/framework/plugin_framework.h"

namespace {

// Constant-initialised and never destroyed, so the library's load and unload
// hooks may log whatever order the run-time runs its initialisers in.
struct PluginLog {
  std::mutex lock;
  FILE* file = nullptr;
  char name[4096] = {};
  int max_level = 3;
};
constinit PluginLog g_log;

// The plug-ins run as root: their log never follows a link or opens a device
// or FIFO planted at its name, and only a regular file is emptied.
FILE* open_log_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 ||
      ::fcntl(fd, F_SETFL, O_WRONLY) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

void plugin_log_open(const std::string& file_name, int max_level) {
  std::lock_guard<std::mutex> guard(g_log.lock);
  std::snprintf(g_log.name, sizeof g_log.name, "%s", file_name.c_str());
  if (g_log.file) {
    std::fclose(g_log.file);
    g_log.file = nullptr;
  }
  g_log.max_level = max_level;
  if (file_name.empty()) return;
  g_log.file = open_log_file(platform::root_path(file_name));
}

void plugin_log_close() {
  std::lock_guard<std::mutex> guard(g_log.lock);
  if (g_log.file) std::fclose(g_log.file);
  g_log.file = nullptr;
}

bool plugin_log_is_open() {
  std::lock_guard<std::mutex> guard(g_log.lock);
  return g_log.file != nullptr;
}

void plugin_log(int level, const char* format, ...) {
  std::lock_guard<std::mutex> guard(g_log.lock);
  if (level > g_log.max_level || !g_log.file) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "[%m/%d/%Y %H:%M:%S", &local);
  char line[4096];
  // The bracket opened in stamp closes here: 42000 microseconds give ".042] ". With a four-digit
  // year the prefix is 26 characters, which leaves 4069 for the message.
  int used = std::snprintf(line, sizeof line, "%s.%03d] ", stamp, static_cast<int>(now.tv_usec / 1000));
  if (used < 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
  va_end(args);
  std::fputs(line, g_log.file);
  // Written separately, so a message that was cut still ends its line.
  std::fputc('\n', g_log.file);
  std::fflush(g_log.file);
}

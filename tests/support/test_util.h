#pragma once
// Helpers shared by the tests: a private KOLVANE_ROOT that is removed
// afterwards, and bounded waits for a condition (never fixed sleeps).
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

// Called in a forked child before exec: the child gets `sig` when the test
// process ends, also when a sanitizer aborts the test before any destructor
// runs (a simulator left behind holds ctest's output pipe, and ctest waits
// for it until its time limit). The signal is tied to the forking thread:
// fork from a thread that outlives the child (the test's own).
inline void end_with_parent(pid_t parent, int sig) {
  ::prctl(PR_SET_PDEATHSIG, sig);
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
}

// A fresh directory under /tmp, set as KOLVANE_ROOT for the test's lifetime.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolvane-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
    const char* old = std::getenv("KOLVANE_ROOT");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("KOLVANE_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) ::setenv("KOLVANE_ROOT", old_.c_str(), 1);
    else ::unsetenv("KOLVANE_ROOT");
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How often `part` stands in `text` (occurrences that do not overlap).
inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Some thread of process `pid` whose name starts with `prefix` sleeps in a
// futex wait (a condition or an event, not a poll).
inline bool thread_waits_in_futex(int pid, const std::string& prefix) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (read_file(task.path() / "comm").rfind(prefix, 0) != 0) continue;
    std::istringstream syscall(read_file(task.path() / "syscall"));
    long number = -1;
    if ((syscall >> number) && number == SYS_futex) return true;
  }
  return false;
}

// Whether a process's RSS says how much memory it holds: AddressSanitizer
// keeps freed blocks in its quarantine and ThreadSanitizer's allocator and
// shadow grow with every thread's history, so there the figure only grows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssTellsHeldMemory = false;
#else
inline constexpr bool kRssTellsHeldMemory = true;
#endif

// Resident set size of process `pid` in KiB (VmRSS), or -1.
inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      break;
    }
    std::getline(in, key);
  }
  return value;
}

}  // namespace testutil

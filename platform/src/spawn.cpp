/*
 * Finds a program, starts it with posix_spawn and waits for it up to a time limit, collecting its
 * standard output if asked. Reading the output and waiting for the end share one deadline. A child
 * that outlasts it is left running and its pid goes into a process-wide set, which the next spawn
 * goes through to collect those that have ended.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Children that outlived their time limit; reaped once they end.
std::mutex g_stragglers_mu;
std::set<pid_t> g_stragglers;

// waitpid gives 0 for a child still running, which stays in the set. ECHILD means there is nothing
// left to collect, so that pid is dropped too.
void reap_stragglers() {
  std::lock_guard<std::mutex> lock(g_stragglers_mu);
  for (auto it = g_stragglers.begin(); it != g_stragglers.end();) {
    int st;
    pid_t r = ::waitpid(*it, &st, WNOHANG);
    it = (r == *it || (r < 0 && errno == ECHILD)) ? g_stragglers.erase(it) : std::next(it);
  }
}

// Follows the shell's convention: exit code 3 stays 3, an end by signal 9 becomes 137.
int decode_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// A name with a slash is taken as it is, without a search. Otherwise dirs come before PATH, and
// the first executable match wins; an empty string means none was found.
std::string find_executable(const std::string& name, const std::vector<std::string>& dirs) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  for (const auto& d : dirs)
    if (!d.empty() && executable(d + "/" + name)) return d + "/" + name;
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p(path);
  size_t start = 0;
  // For "/usr/bin:/bin" the entries start at 0 and 9; after the last one start is 14, past the
  // size of 13, and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty PATH entry would mean the current directory; not trusted here.
    if (!dir.empty() && dir[0] == '/' && executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

SpawnResult spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return spawn_and_capture(argv, timeout, nullptr);
}

SpawnResult spawn_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              std::string* out) {
  SpawnResult res;
  reap_stragglers();
  if (argv.empty()) {
    res.error = EINVAL;
    return res;
  }
  // A path with a slash is not checked here; posix_spawn reports what is wrong with it.
  std::string prog = argv[0].find('/') == std::string::npos ? find_executable(argv[0]) : argv[0];
  if (prog.empty()) {
    res.error = ENOENT;
    return res;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The child sees the path that was found as its own name. The pointers refer to argv and prog,
  // which both outlive the spawn call.
  args[0] = prog.data();
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end-of-file from its standard input at once and cannot take the caller's.
  // Standard error stays the caller's.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  UniqueFd out_read, out_write;
  if (out) {
    int p[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor
    // 1 does not carry the flag and stays open.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.error = errno;
      posix_spawn_file_actions_destroy(&fa);
      return res;
    }
    out_read.reset(p[0]);
    out_write.reset(p[1]);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before reading, or the pipe would not report end-of-file when
  // the child closes its side.
  out_write.reset();
  if (rc != 0) {
    res.error = rc;
    return res;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (out) {
    // Until the program closes its output or the time is up.
    char buf[4096];
    for (;;) {
      struct pollfd p{out_read.get(), POLLIN, 0};
      // Worked out anew each round, so a program that trickles output cannot stretch the limit.
      // Less than one millisecond left rounds down to 0 and ends the reading.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      int n = ::poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t r = ::read(out_read.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out->append(buf, static_cast<size_t>(r));
    }
    // The wait below gets only what the reading left over: of 1000 ms with the output closed after
    // 300, about 700 remain.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeout = left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  int st = 0;
  // A pidfd becomes readable when the process ends, which gives the wait a time limit that waitpid
  // alone does not have.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    struct pollfd p{pidfd.get(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    if (n > 0 && ::waitpid(pid, &st, 0) == pid) {
      res.exited = true;
      res.status = decode_status(st);
      return res;
    }
  } else if (::waitpid(pid, &st, 0) == pid) {  // no pidfd: wait without limit
    res.exited = true;
    res.status = decode_status(st);
    return res;
  }
  std::lock_guard<std::mutex> lock(g_stragglers_mu);
  g_stragglers.insert(pid);
  return res;
}

}  // namespace platform

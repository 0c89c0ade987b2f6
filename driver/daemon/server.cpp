#include "driver/daemon/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "portapi/transport/vsp_wire.h"

namespace tuvaro::daemon {
namespace {

constexpr int kFinalFlushMs = 2000;

// Works on one level only: subdirectories stay. lstat looks at a link itself, so a symlink to a
// directory is unlinked and its target is untouched.
void remove_contents(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

// loop_thread_ is taken here and on_completion() compares against it, so constructing on another
// thread would misroute completions. rx_buf_ holds the largest legal request.
Server::Server(Options options)
    : options_(options),
      run_dir_(platform::root_path("run/tuvaro")),
      frontdoor_(platform::root_path("dev"), platform::root_path("run/tuvaro.frontdoors")),
      loop_thread_(std::this_thread::get_id()),
      rx_buf_(sizeof(vspwire::RequestHeader) + vspwire::kMaxPayload) {}

Server::~Server() { unload(); }

void Server::log(const std::string& line) {
  if (options_.syslog) ::syslog(LOG_ERR, "%s", line.c_str());
  else std::fprintf(stderr, "tuvaro: %s\n", line.c_str());
}

bool Server::start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (!loop_.valid() || !inotify_.valid()) return fail(std::string("epoll/inotify: ") + std::strerror(errno));
  std::string run = platform::root_path("run");
  if (!platform::make_dirs(run, 0755)) return fail("cannot create " + run + ": " + std::strerror(errno));
  std::string lock_path = platform::root_path("run/tuvaro.lock");
  lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd_) return fail("cannot open " + lock_path + ": " + std::strerror(errno));
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0)
    return fail("another tuvaro already serves " + run_dir_ + " (" + lock_path + " is locked)");
  // The lock file names the daemon's process, for tools and tests.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_fd_.get(), 0) == 0) (void)!::pwrite(lock_fd_.get(), pid.data(), pid.size(), 0);

  // Only root (the daemon's user) may reach the driver's devices.
  if (!platform::make_dirs(run_dir_, 0700) || ::chmod(run_dir_.c_str(), 0700) != 0)
    return fail("cannot create " + run_dir_ + ": " + std::strerror(errno));
  remove_contents(run_dir_);  // sockets and links of an earlier run
  int stale = frontdoor_.remove_stale();
  if (stale > 0) log("removed " + std::to_string(stale) + " stale front-door link(s) of an earlier run");

  if (!prepare_lines_dir(error)) return false;

  std::string control = run_dir_ + "/" + dravik::kControlDeviceName;
  if (listen_socket(control, control_listen_) != STATUS_SUCCESS)
    return fail("cannot listen on " + control + ": " + std::strerror(errno));
  int cfd = control_listen_.get();
  loop_.add(cfd, EPOLLIN, [this, cfd](uint32_t) { on_accept(cfd, dravik::kControlDeviceName); });
  loop_.add(inotify_.fd(), EPOLLIN, [this](uint32_t) { on_inotify(); });
  settings_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!settings_timer_) return fail(std::string("timerfd: ") + std::strerror(errno));
  loop_.add(settings_timer_.get(), EPOLLIN, [this](uint32_t) { on_settings_timer(); });
  hello_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!hello_timer_) return fail(std::string("timerfd: ") + std::strerror(errno));
  loop_.add(hello_timer_.get(), EPOLLIN, [this](uint32_t) { on_hello_timer(); });
  loop_.set_after_events([this] {
    drain_completions();
    resume_data_channels();
    serve_deferred();
    close_marked();
  });

  Driver::Options opts;
  opts.registry = options_.registry;
  opts.links = this;
  driver_ = std::make_unique<Driver>(opts, [this](RequestPtr r) { on_completion(std::move(r)); });
  NTSTATUS st = driver_->DriverEntry();
  if (!platform::nt_success(st)) {
    char b[64];
    std::snprintf(b, sizeof b, "DriverEntry failed, status 0x%08X", static_cast<uint32_t>(st));
    return fail(b);
  }
  return true;
}

void Server::watch_signals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  signal_fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signal_fd_) loop_.add(signal_fd_.get(), EPOLLIN, [this](uint32_t) { on_signal(); });
}

void Server::on_signal() {
  struct signalfd_siginfo si;
  while (::read(signal_fd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) stop();
}

// Completions queued on the loop thread do not wake the loop, so those left by start() would
// otherwise wait for some unrelated event.
void Server::run() {
  drain_completions();
  loop_.run();
}

void Server::stop() { loop_.stop(); }

// Runs once: a second call, such as the destructor's after main's, returns at the first test.
void Server::unload() {
  if (!driver_ || stopping_) return;
  stopping_ = true;
  driver_->VspUnload();
  drain_completions();
  // Give every peer a bounded chance to take its last replies.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalFlushMs);
  // The deadline is shared by all connections: if the first peer takes 1500 ms, the others have
  // 500 ms left together. flush() returns true on a full socket, so poll waits for room.
  for (auto& [id, c] : connections_) {
    while (!c->out.empty() && flush(*c) && !c->out.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p{c->fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
  }
  // The ids are copied because close_connection() erases from the map. The driver is released
  // afterwards, as closing a handle still dispatches to it.
  std::vector<uint64_t> ids;
  for (auto& [id, c] : connections_) ids.push_back(id);
  for (uint64_t id : ids) close_connection(id);
  if (control_listen_) {
    loop_.remove(control_listen_.get());
    control_listen_.reset();
    ::unlink((run_dir_ + "/" + dravik::kControlDeviceName).c_str());
  }
  driver_.reset();
  ports_.clear();
}

// --- PTY events ---

void Server::on_inotify() {
  inotify_.read_events([this](int wd, uint32_t mask, std::string_view) {
    if (mask & IN_Q_OVERFLOW) {  // events were lost: ask every PTY instead
      log("inotify queue overflow; rechecking every front door");
      for (auto& [name, p] : ports_)
        if (p->bridge) p->bridge->recheck();
      return;
    }
    // An event may still be queued for a watch that is gone, so an unknown descriptor is ignored.
    auto it = watches_.find(wd);
    if (it != watches_.end() && it->second->bridge) it->second->bridge->on_slave_event(mask);
  });
}

// The first open bridge arms the timer. 100 ms gives 0 s and 100000000 ns; 1500 ms gives 1 s and
// 500000000 ns. it_value must not be zero, which would disarm it.
void Server::bridge_opened() {
  if (open_bridges_++ == 0) {
    struct itimerspec t{};
    t.it_interval.tv_sec = options_.settings_poll_ms / 1000;
    t.it_interval.tv_nsec = static_cast<long>(options_.settings_poll_ms % 1000) * 1000000L;
    t.it_value = t.it_interval;
    ::timerfd_settime(settings_timer_.get(), 0, &t, nullptr);
  }
}

void Server::bridge_closed() {
  if (open_bridges_ > 0 && --open_bridges_ == 0) {
    struct itimerspec off{};
    ::timerfd_settime(settings_timer_.get(), 0, &off, nullptr);
  }
}

// The read clears the timer's readiness. The count is ignored, so several missed ticks cost one
// poll.
void Server::on_settings_timer() {
  uint64_t expirations;
  (void)!::read(settings_timer_.get(), &expirations, sizeof expirations);
  for (auto& [name, p] : ports_)
    if (p->bridge) p->bridge->poll_settings();
}

}  // namespace tuvaro::daemon

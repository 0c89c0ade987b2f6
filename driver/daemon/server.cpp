#include "driver/daemon/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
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

constexpr size_t kMaxQueuedReply = 1u << 20;  // stop reading a connection beyond this
constexpr int kMessagesPerWakeup = 32;        // fairness between connections
constexpr int kFinalFlushMs = 2000;

bool allowed_major(uint32_t major) {
  switch (static_cast<MajorFunction>(major)) {
    case MajorFunction::Read:
    case MajorFunction::Write:
    case MajorFunction::QueryInformation:
    case MajorFunction::SetInformation:
    case MajorFunction::FlushBuffers:
    case MajorFunction::DeviceControl:
    case MajorFunction::Cleanup:
      return major <= 0xFF;
    default:
      return false;
  }
}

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

  std::string control = run_dir_ + "/" + dravik::kControlDeviceName;
  if (listen_socket(control, control_listen_) != STATUS_SUCCESS)
    return fail("cannot listen on " + control + ": " + std::strerror(errno));
  int cfd = control_listen_.get();
  loop_.add(cfd, EPOLLIN, [this, cfd](uint32_t) { on_accept(cfd, dravik::kControlDeviceName); });
  loop_.add(inotify_.fd(), EPOLLIN, [this](uint32_t) { on_inotify(); });
  settings_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!settings_timer_) return fail(std::string("timerfd: ") + std::strerror(errno));
  loop_.add(settings_timer_.get(), EPOLLIN, [this](uint32_t) { on_settings_timer(); });
  loop_.set_after_events([this] {
    drain_completions();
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

void Server::run() {
  drain_completions();
  loop_.run();
}

void Server::stop() { loop_.stop(); }

void Server::unload() {
  if (!driver_ || stopping_) return;
  stopping_ = true;
  driver_->VspUnload();
  drain_completions();
  // Give every peer a bounded chance to take its last replies.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinalFlushMs);
  for (auto& [id, c] : connections_) {
    while (!c->out.empty() && flush(*c) && !c->out.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p{c->fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
  }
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

// --- ports: the driver's names outside the driver ---

NTSTATUS Server::listen_socket(const std::string& path, platform::UniqueFd& out) {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return STATUS_INSUFFICIENT_RESOURCES;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == EADDRINUSE ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
  if (::listen(fd.get(), 64) != 0) {
    ::unlink(path.c_str());
    return STATUS_UNSUCCESSFUL;
  }
  out = std::move(fd);
  return STATUS_SUCCESS;
}

NTSTATUS Server::create_port_links(const std::string& name) {
  if (ports_.count(name)) return STATUS_OBJECT_NAME_COLLISION;
  auto port = std::make_unique<Port>();
  port->name = name;
  std::string error;
  auto pty = platform::Pty::open(&error);
  if (!pty) {
    log(name + ": cannot create its PTY: " + error);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->socket_path = run_dir_ + "/" + name;
  port->backdoor_path = run_dir_ + "/BackDoor." + name;
  NTSTATUS st = listen_socket(port->socket_path, port->listen);
  if (st != STATUS_SUCCESS) {
    log(name + ": cannot listen on " + port->socket_path + ": " + std::strerror(errno));
    return st;
  }
  auto undo_socket = [&] {
    ::unlink(port->socket_path.c_str());
    ::unlink(port->backdoor_path.c_str());
  };
  if (::symlink(name.c_str(), port->backdoor_path.c_str()) != 0) {
    st = errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
    ::unlink(port->socket_path.c_str());
    return st;
  }
  st = frontdoor_.make(name, pty->slave_path());
  if (st != STATUS_SUCCESS) {
    if (st == STATUS_OBJECT_NAME_COLLISION) log(name + ": " + frontdoor_.path_of(name) + " exists and is not ours");
    undo_socket();
    return st;
  }
  port->watch = inotify_.add_watch(pty->slave_path(), IN_OPEN);  // closes: the master hangs up
  if (port->watch < 0) {
    log(name + ": inotify on " + pty->slave_path() + ": " + std::strerror(errno));
    frontdoor_.remove(name);
    undo_socket();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  port->bridge = std::make_unique<PtyBridge>(name, std::move(*pty), *this, loop_);
  int lfd = port->listen.get();
  loop_.add(lfd, EPOLLIN, [this, lfd, name](uint32_t) { on_accept(lfd, name); });
  watches_[port->watch] = port.get();
  ports_[name] = std::move(port);
  return STATUS_SUCCESS;
}

void Server::delete_port_links(const std::string& name) {
  auto it = ports_.find(name);
  if (it == ports_.end()) return;
  Port& p = *it->second;
  // What the deletion cancelled goes out before the connections are closed.
  drain_completions();
  loop_.remove(p.listen.get());
  p.listen.reset();
  ::unlink(p.socket_path.c_str());
  ::unlink(p.backdoor_path.c_str());
  frontdoor_.remove(name);
  inotify_.remove_watch(p.watch);
  watches_.erase(p.watch);
  PtyBridge* bridge = p.bridge.get();
  p.bridge.reset();
  for (auto i = pending_.begin(); i != pending_.end();)
    i = i->second.bridge == bridge ? pending_.erase(i) : std::next(i);
  ports_.erase(it);
  for (auto& [id, c] : connections_)
    if (c->device_name == name && !c->close_after_flush) {
      c->close_after_flush = true;
      if (flush(*c) && c->out.empty()) to_close_.push_back(id);
      else update_connection_interest(*c);
    }
  if (!stopping_) close_marked();
}

// --- connections ---

void Server::pause_accepting(int listen_fd) {
  loop_.modify(listen_fd, 0);
  paused_listeners_.push_back(listen_fd);
}

void Server::on_accept(int listen_fd, const std::string& device_name) {
  for (int i = 0; i < 16; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log("out of descriptors, not accepting until a connection closes");
        pause_accepting(listen_fd);
      }
      return;
    }
    auto c = std::make_unique<Connection>();
    c->id = new_id();
    c->fd.reset(fd);
    c->device_name = device_name;
    uint64_t id = c->id;
    loop_.add(fd, EPOLLIN, [this, id](uint32_t ev) { on_connection(id, ev); });
    connections_[id] = std::move(c);
  }
}

void Server::on_connection(uint64_t id, uint32_t events) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if ((events & EPOLLOUT) && !flush(c)) {
    close_connection(id);
    return;
  }
  if (events & EPOLLIN) {
    for (int i = 0; i < kMessagesPerWakeup && c.reading && !c.close_after_flush; ++i) {
      ssize_t n = ::recv(c.fd.get(), rx_buf_.data(), rx_buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) {  // the peer closed (or failed): the handle's close
        close_connection(id);
        return;
      }
      size_t got = std::min(static_cast<size_t>(n), rx_buf_.size());
      bool truncated = static_cast<size_t>(n) > rx_buf_.size();
      if (!c.device) {
        if (!handle_hello(c, rx_buf_.data(), got)) break;
      } else {
        handle_request(c, rx_buf_.data(), got, truncated);
      }
      if (c.out_bytes > kMaxQueuedReply) c.reading = false;
    }
  } else if (events & (EPOLLHUP | EPOLLERR)) {
    close_connection(id);
    return;
  }
  if (c.close_after_flush && c.out.empty()) {
    close_connection(id);
    return;
  }
  update_connection_interest(c);
}

bool Server::handle_hello(Connection& c, const uint8_t* data, size_t n) {
  vspwire::Hello hello{};
  uint32_t status = STATUS_SUCCESS;
  if (n != sizeof hello) {
    status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  } else {
    std::memcpy(&hello, data, sizeof hello);
    if (hello.magic != vspwire::kMagic || hello.version != vspwire::kVersion)
      status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  }
  DevicePtr dev;
  if (status == STATUS_SUCCESS) {
    dev = driver_->find_device(c.device_name);
    if (!dev) status = static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND);
  }
  if (status == STATUS_SUCCESS) {
    RequestPtr done = call(dev, make_request(MajorFunction::Create, new_id(), c.id));
    status = static_cast<uint32_t>(done ? done->status : STATUS_UNSUCCESSFUL);
  }
  vspwire::Welcome w{vspwire::kMagic, vspwire::kVersion, status};
  std::vector<uint8_t> msg(sizeof w);
  std::memcpy(msg.data(), &w, sizeof w);
  queue_message(c, std::move(msg));
  if (status == STATUS_SUCCESS) {
    c.device = dev;
    return true;
  }
  c.close_after_flush = true;
  return false;
}

void Server::handle_request(Connection& c, const uint8_t* data, size_t n, bool truncated) {
  std::optional<vspwire::Request> req;
  if (!truncated) req = vspwire::decode_request(std::span<const uint8_t>(data, n));
  if (!req) {
    // Answer what can be told apart, so that its waiter does not hang.
    if (n >= sizeof(vspwire::RequestHeader)) {
      vspwire::RequestHeader h;
      std::memcpy(&h, data, sizeof h);
      if (h.major != vspwire::kOpCancel) reply(c, h.id, static_cast<uint32_t>(STATUS_INVALID_PARAMETER), 0, {});
    }
    return;
  }
  const vspwire::RequestHeader& h = req->header;
  if (h.major == vspwire::kOpCancel) {
    auto it = c.inflight.find(h.target);
    if (it != c.inflight.end()) driver_->cancel(c.device, it->second);
    return;
  }
  if (!allowed_major(h.major)) {
    // Create and close are the connection itself.
    reply(c, h.id, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST), 0, {});
    return;
  }
  const uint32_t in = static_cast<uint32_t>(req->input.size());
  const uint32_t out = std::min(h.output_length, vspwire::kMaxPayload);
  RequestPtr r = make_request(static_cast<MajorFunction>(h.major), new_id(), c.id);
  r->control_code = h.control_code;
  r->info_class = h.info_class;
  r->input_length = in;
  r->output_length = out;
  r->buffer.assign(std::max(in, out), 0);
  if (in) std::memcpy(r->buffer.data(), req->input.data(), in);
  r->null_buffer = (h.flags & vspwire::kFlagNullBuffer) != 0;
  pending_[r->id] = Pending{c.id, h.id, nullptr};
  c.inflight[h.id] = r->id;
  driver_->dispatch(c.device, std::move(r));
}

void Server::reply(Connection& c, uint64_t client_id, uint32_t status, uint32_t information,
                   std::span<const uint8_t> output) {
  queue_message(c, vspwire::encode_reply(client_id, status, information, output));
}

void Server::queue_message(Connection& c, std::vector<uint8_t> msg) {
  if (c.fd.valid() && c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(msg.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      to_close_.push_back(c.id);
      return;
    }
  }
  c.out_bytes += msg.size();
  c.out.push_back(std::move(msg));
  update_connection_interest(c);
}

bool Server::flush(Connection& c) {
  while (!c.out.empty()) {
    auto& m = c.out.front();
    ssize_t n = ::send(c.fd.get(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return false;
    }
    c.out_bytes -= m.size();
    c.out.pop_front();
  }
  if (!c.reading && c.out_bytes < kMaxQueuedReply / 2) c.reading = true;
  return true;
}

void Server::update_connection_interest(Connection& c) {
  if (!loop_.watching(c.fd.get())) return;
  uint32_t ev = (c.reading && !c.close_after_flush ? static_cast<uint32_t>(EPOLLIN) : 0u) |
                (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  loop_.modify(c.fd.get(), ev);
}

void Server::close_connection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  connections_.erase(it);
  loop_.remove(c->fd.get());
  if (c->device) {
    // The handle's cleanup and close: what it left pending is cancelled.
    driver_->cancel_file(c->device, c->id);
    call(c->device, make_request(MajorFunction::Close, new_id(), c->id));
  }
  for (int fd : paused_listeners_) loop_.modify(fd, EPOLLIN);
  paused_listeners_.clear();
}

void Server::close_marked() {
  std::vector<uint64_t> ids;
  ids.swap(to_close_);
  for (uint64_t id : ids) close_connection(id);
}

// --- completions ---

void Server::on_completion(RequestPtr r) {
  const bool on_loop = std::this_thread::get_id() == loop_thread_;
  if (on_loop && sync_id_ != 0 && r->id == sync_id_) {
    sync_result_ = std::move(r);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(completed_mu_);
    completed_.push_back(std::move(r));
  }
  if (!on_loop) loop_.wake();
}

RequestPtr Server::call(const DevicePtr& dev, RequestPtr r) {
  if (!driver_) return nullptr;
  uint64_t saved_id = sync_id_;
  RequestPtr saved = std::move(sync_result_);
  sync_id_ = r->id;
  driver_->dispatch(dev, std::move(r));
  RequestPtr done = std::move(sync_result_);
  sync_id_ = saved_id;
  sync_result_ = std::move(saved);
  return done;
}

void Server::submit(const DevicePtr& dev, RequestPtr r, PtyBridge* bridge) {
  if (!driver_) return;
  pending_[r->id] = Pending{0, 0, bridge};
  driver_->dispatch(dev, std::move(r));
}

void Server::cancel_file(const DevicePtr& dev, uint64_t file) {
  if (driver_) driver_->cancel_file(dev, file);
}

uint32_t Server::take_rx(const DevicePtr& dev, uint8_t* dst, uint32_t max) {
  return driver_ ? driver_->front_door_read(dev, dst, max) : 0;
}

DevicePtr Server::device(const std::string& name) { return driver_ ? driver_->find_device(name) : nullptr; }

void Server::drain_completions() {
  for (;;) {
    std::vector<RequestPtr> batch;
    {
      std::lock_guard<std::mutex> lock(completed_mu_);
      batch.swap(completed_);
    }
    if (batch.empty()) return;
    for (auto& r : batch) {
      auto p = pending_.find(r->id);
      if (p == pending_.end()) continue;  // a discarded call, or its handle is gone
      Pending dest = p->second;
      pending_.erase(p);
      if (dest.bridge) {
        dest.bridge->on_complete(std::move(r));
        continue;
      }
      auto ci = connections_.find(dest.connection);
      if (ci == connections_.end()) continue;
      Connection& c = *ci->second;
      auto in = c.inflight.find(dest.client_id);
      if (in != c.inflight.end() && in->second == r->id) c.inflight.erase(in);
      size_t n = 0;
      if (r->major == MajorFunction::Read || r->major == MajorFunction::DeviceControl ||
          r->major == MajorFunction::QueryInformation)
        n = std::min<size_t>({r->information, r->buffer.size(), r->output_length});
      reply(c, dest.client_id, static_cast<uint32_t>(r->status), r->information,
            std::span<const uint8_t>(r->buffer.data(), n));
    }
  }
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
    auto it = watches_.find(wd);
    if (it != watches_.end() && it->second->bridge) it->second->bridge->on_slave_event(mask);
  });
}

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

void Server::on_settings_timer() {
  uint64_t expirations;
  (void)!::read(settings_timer_.get(), &expirations, sizeof expirations);
  for (auto& [name, p] : ports_)
    if (p->bridge) p->bridge->poll_settings();
}

}  // namespace tuvaro::daemon

#include "dispatcher/host/config_pipe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "dispatcher/config/log.h"
#include "dispatcher/host/trace_serve.h"
#include "kolvane_version.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

constexpr char kConfigPipe[] = "\\\\.\\pipe\\KOLVANE_CONFIG";
constexpr char kStatusRequest[] = "STATUS";
constexpr char kTraceRequest[] = "TRACE ";

void put_text(std::string& out, size_t at, const std::string& text, size_t width) {
  // Longer text is cut at width without a terminator; shorter text leaves the zero bytes already
  // in the buffer as padding.
  std::memcpy(&out[at], text.data(), std::min(text.size(), width));
}

// Status fields are tab-separated; keep tabs and line breaks out of them.
std::string field(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// Sends one message, waiting at most timeoutMs for room: 0 or errno.
int send_message(int fd, const std::string& message, int timeoutMs, int stopFd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // These are message sockets, so a send takes the whole message or nothing and no partial write
    // has to be resumed. MSG_NOSIGNAL turns a departed client into an errno instead of a SIGPIPE
    // that would end the process.
    if (::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    int wait = platform::remaining_ms(timeoutMs, deadline);
    if (wait == 0) return ETIMEDOUT;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    ::poll(fds, 2, wait);
    // The result of poll is not needed: after a time-out or a signal the loop tries the send
    // again, and the deadline check ends it.
    if (fds[1].revents & POLLIN) return ECANCELED;
  }
}

// How long a reply waits for its client to close after end-of-file. Short:
// a client that keeps the connection open holds a reply slot this long.
constexpr int kDrainMs = 250;

// Ends a reply without losing it: closing a socket whose client bytes lie
// unread makes the kernel reset the connection, and the client's read then
// fails before it sees the reply. So the reply is followed by end-of-file and
// whatever the client sends is read and discarded until it closes, the
// deadline passes or the service stops. Bytes that come after that find the
// socket closed; the client's write fails but its reply stays readable.
void finish_reply(int fd, int timeoutMs, int stopFd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char sink[512];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n > 0) continue;
    int wait = platform::remaining_ms(timeoutMs, deadline);
    if (wait == 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace

std::string build_config_reply(const uint8_t version[4], const std::vector<ConfigRecord>& records) {
  std::string out(kConfigHeader + kConfigRecord * records.size(), '\0');
  std::memcpy(&out[0], version, 4);
  uint32_t count = static_cast<uint32_t>(records.size());
  // The count goes out lowest byte first, whatever the host's byte order: 258 records give 02 01
  // 00 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  size_t at = kConfigHeader;
  for (const auto& r : records) {
    put_text(out, at, r.name, 6);
    put_text(out, at + 6, r.devicePath, 100);
    out[at + 106] = r.running ? 1 : 0;
    at += kConfigRecord;
  }
  return out;
}

std::string build_status_reply(const std::vector<PortCounters>& ports) {
  std::string out = "KOLVANE-STATUS 1\n";
  for (const auto& p : ports) {
    out += field(p.port) + '\t' + field(p.kind) + '\t' + field(p.worker) + '\t' + (p.workerRunning ? "1" : "0") +
           '\t' + field(p.devicePath) + '\t' + (p.appOpen ? "1" : "0") + '\t' + std::to_string(p.bytesToApp) +
           '\t' + std::to_string(p.bytesToDevice) + '\t' + std::to_string(p.dropped) + '\t' +
           std::to_string(p.deviceErrors) + '\t' + field(p.lastError) + '\t' + std::to_string(p.held) + '\n';
  }
  return out;
}

const uint8_t* cm_interface::version() {
  static const uint8_t v[4] = {KOLVANE_VERSION_MAJOR, KOLVANE_VERSION_MINOR, KOLVANE_VERSION_PATCH,
                               KOLVANE_VERSION_BUILD};
  return v;
}

const char* cm_interface::version_text() { return KOLVANE_VERSION_TEXT; }

// The macros expand when this source file is compiled, so the time is that of this file, not of
// the last link.
const char* cm_interface::build_time() { return __DATE__ " " __TIME__; }

// Destroying a std::thread that is still joinable would terminate the process, so the threads are
// joined first.
cm_interface::~cm_interface() { stop(); }

int cm_interface::start() {
  if (listener_.joinable()) return 0;
  stop_.reset();
  // The sockets exist once start-up goes on, so a client that comes right
  // after "is running." finds them.
  const std::string configPath = platform::root_path("run/kolvane/pipe/KOLVANE_CONFIG");
  const std::string statusPath = platform::root_path("run/kolvane/pipe/KOLVANE_STATUS");
  // Anyone reaches the status socket, whatever the service's umask.
  platform::make_dirs_exact(platform::root_path("run/kolvane/pipe"), 0755);
  platform::UniqueFd config = platform::listen_seqpacket(configPath, 0666);
  if (!config) {
    log_write(LOG_LEVEL_ERROR, "Unable to create pipe \"%s\", Error = %d", kConfigPipe, errno);
    return 0;  // the pipe is missing for this run; the ports are served all the same
  }
  platform::UniqueFd status = platform::listen_seqpacket(statusPath, 0666);
  if (!status)
    log_write(LOG_LEVEL_WARN, "Unable to create the status socket \"%s\": %s", statusPath.c_str(),
              std::strerror(errno));
  try {
    listener_ = std::thread([this, c = std::move(config), s = std::move(status)]() mutable {
      config_thread(std::move(c), std::move(s));
    });
  } catch (const std::system_error& e) {
    log_write(LOG_LEVEL_ERROR, "Unable to start config_thread, GLE = %i", e.code().value());
    return 1;
  }
  return 0;
}

void cm_interface::stop() {
  stop_.set();
  // The listener is joined before the final reap so that no new reply can be added while the rest
  // are collected.
  if (listener_.joinable()) listener_.join();
  reap(true);
}

void cm_interface::reap(bool all) {
  std::list<Reply> finished;
  {
    std::lock_guard<std::mutex> guard(repliesLock_);
    for (auto it = replies_.begin(); it != replies_.end();) {
      auto next = std::next(it);
      // Splicing moves the list node without copying it, so the Reply pointer held by a running
      // thread stays valid. The joins follow after the lock is released.
      if (all || it->done) finished.splice(finished.end(), replies_, it);
      it = next;
    }
  }
  for (auto& r : finished)
    if (r.thread.joinable()) r.thread.join();
}

void cm_interface::config_thread(platform::UniqueFd config, platform::UniqueFd status) {
  const std::string configPath = platform::root_path("run/kolvane/pipe/KOLVANE_CONFIG");
  const std::string statusPath = platform::root_path("run/kolvane/pipe/KOLVANE_STATUS");
  bool busyLogged = false;
  while (!stop_.is_set()) {
    reap(false);
    size_t running;
    {
      std::lock_guard<std::mutex> guard(repliesLock_);
      running = replies_.size();
    }
    pollfd fds[3] = {{stop_.fd(), POLLIN, 0}, {config.get(), POLLIN, 0}, {status.get(), POLLIN, 0}};
    // Without a status socket its slot is left out of the poll. At the reply limit only the stop
    // event remains in the set.
    nfds_t n = status ? 3 : 2;
    if (running >= kMaxReplies) {
      // Clients wait in the backlog until a reply ends.
      if (!busyLogged) log_write(LOG_LEVEL_WARN, "Configuration pipe: %zu clients at once, others wait", running);
      busyLogged = true;
      n = 1;
    }
    // A finished reply thread signals no descriptor, so at the limit the loop wakes every 50 ms to
    // reap. Below it, finished threads wait for the next wake-up to be joined.
    if (::poll(fds, n, running >= kMaxReplies ? 50 : -1) < 0 && errno != EINTR) break;
    if (stop_.is_set()) break;
    for (nfds_t i = 1; i < n; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      platform::UniqueFd client = platform::accept_client(fds[i].fd);
      if (!client) continue;
      busyLogged = false;
      std::lock_guard<std::mutex> guard(repliesLock_);
      // The entry is made first because the thread needs its address; if the thread cannot start,
      // pop_back removes that same entry.
      Reply& r = replies_.emplace_back();
      try {
        r.thread = std::thread(
            [this, fd = client.release(), isStatus = i == 2, self = &r]() mutable {
              serve(platform::UniqueFd(fd), isStatus, self);
            });
      } catch (const std::system_error&) {
        log_write(LOG_LEVEL_ERROR, "CreateThread failed");
        replies_.pop_back();
      }
    }
  }
  ::unlink(configPath.c_str());
  if (status) ::unlink(statusPath.c_str());
}

namespace {

// Anyone may connect to the status socket: a loop of empty connections must
// not push the log out. One line a minute at most, with the count of the
// refusals it did not report.
constexpr uint64_t kNotLogged = ~uint64_t{0};
constexpr std::chrono::seconds kRefusalReportInterval{60};

uint64_t refused_status_clients() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last{};
  static bool reported = false;
  static uint64_t quiet = 0;
  std::lock_guard<std::mutex> lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (reported && now - last < kRefusalReportInterval) {
    ++quiet;
    return kNotLogged;
  }
  reported = true;
  last = now;
  uint64_t n = quiet;
  quiet = 0;
  return n;
}

}  // namespace

void cm_interface::serve(platform::UniqueFd client, bool status, Reply* self) {
  std::string message;
  if (status) {
    // One request, one reply; anything but the request word is refused.
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    char request[128];
    ssize_t n = -1;
    if (::poll(fds, 2, kReplyTimeoutMs) > 0 && (fds[0].revents & POLLIN))
      n = ::recv(client.get(), request, sizeof request, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(std::strlen(kStatusRequest)) &&
        std::memcmp(request, kStatusRequest, n) == 0) {
      message = build_status_reply(port_counters());
    } else if (n > 6 && std::memcmp(request, kTraceRequest, 6) == 0) {
      serve_trace(client.get(), std::string(request + 6, static_cast<size_t>(n - 6)), stop_.fd());
      self->done = true;
      return;
    } else {
      if (uint64_t quiet = refused_status_clients(); quiet != kNotLogged) {
        if (quiet == 0) log_write(LOG_LEVEL_WARN, "Status socket: a client sent no valid request, disconnected");
        else
          log_write(LOG_LEVEL_WARN,
                    "Status socket: a client sent no valid request, disconnected (%llu more since the last report)",
                    static_cast<unsigned long long>(quiet));
      }
      self->done = true;
      return;
    }
  } else {
    message = build_config_reply(version(), config_records());
  }
  if (int err = send_message(client.get(), message, kReplyTimeoutMs, stop_.fd()); err != 0 && err != ECANCELED)
    log_write(LOG_LEVEL_ERROR, "NPI:Unable to write info to pipe, GLE=%i", err);
  else if (err == 0)
    finish_reply(client.get(), kDrainMs, stop_.fd());
  self->done = true;
}

// Connections: a connection to a device socket is a handle; its messages are
// requests, its replies go back by id.
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/daemon/server.h"

#include <dravik/vsprequests.h>

#include "portapi/transport/vsp_wire.h"

namespace tuvaro::daemon {
namespace {

constexpr size_t kMaxQueuedReply = 1u << 20;  // stop reading a connection beyond this
constexpr int kMessagesPerWakeup = 32;        // fairness between connections
// A connection that has not said Hello by then is closed: idle sockets must
// not hold the daemon's descriptors.
constexpr std::chrono::seconds kHelloDeadline{2};
// Connections one user other than root may hold open at a time. The side
// doors are open to the group dialout; root's (the dispatcher's) are never
// refused.
constexpr size_t kMaxConnectionsPerUser = 128;

bool allowed_major(uint32_t major) {
  switch (static_cast<MajorFunction>(major)) {
    case MajorFunction::Read:
    case MajorFunction::Write:
    case MajorFunction::QueryInformation:
    case MajorFunction::SetInformation:
    case MajorFunction::FlushBuffers:
    case MajorFunction::DeviceControl:
    case MajorFunction::Cleanup:
      // Tests the full 32-bit value, so that 0x103 is refused even if the cast to the enum drops
      // its high bits.
      return major <= 0xFF;
    default:
      return false;
  }
}

}  // namespace

// A waiting connection keeps the listener readable, so leaving EPOLLIN on would spin the loop
// while no descriptor can be had. The listener stays registered, and close_connection() turns it
// on again.
void Server::pause_accepting(int listen_fd) {
  loop_.modify(listen_fd, 0);
  paused_listeners_.push_back(listen_fd);
}

namespace {

// One message into `buf` (its length, as recv with MSG_TRUNC), and the first
// descriptor passed with it into `passed` (any others are closed).
ssize_t recv_with_fd(int fd, std::vector<uint8_t>& buf, platform::UniqueFd& passed) {
  struct iovec iov = {buf.data(), buf.size()};
  union {
    char space[CMSG_SPACE(4 * sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.space;
  msg.msg_controllen = sizeof control.space;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (!passed) passed.reset(got);
      else ::close(got);
    }
  }
  return n;
}

}  // namespace

void Server::on_accept(int listen_fd, const std::string& device_name, bool side) {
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
    c->side = side;
    if (!admit(*c)) continue;
    uint64_t id = c->id;
    loop_.add(fd, EPOLLIN, [this, id](uint32_t ev) { on_connection(id, ev); });
    connections_[id] = std::move(c);
    hello_deadlines_.emplace_back(std::chrono::steady_clock::now() + kHelloDeadline, id);
    if (hello_deadlines_.size() == 1) arm_hello_timer();
  }
}

// Records the peer's credentials and counts it against its user's cap.
bool Server::admit(Connection& c) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  c.uid = cred.uid;
  c.pid = cred.pid;
  if (c.uid == 0) return true;
  size_t& n = connections_by_uid_[c.uid];
  if (n >= kMaxConnectionsPerUser) {
    bool& refusing = refusing_uid_[c.uid];
    if (!refusing)
      log("user " + std::to_string(c.uid) + " (process " + std::to_string(c.pid) + ") holds " + std::to_string(n) +
          " connections; refusing more until some close");
    refusing = true;
    return false;
  }
  ++n;
  return true;
}

void Server::forget_peer(const Connection& c) {
  if (c.uid == 0 || c.uid == static_cast<uid_t>(-1)) return;
  auto it = connections_by_uid_.find(c.uid);
  if (it == connections_by_uid_.end()) return;
  const size_t left = --it->second;
  if (left == 0) connections_by_uid_.erase(it);
  if (left < kMaxConnectionsPerUser / 2) refusing_uid_.erase(c.uid);
}

void Server::arm_hello_timer() {
  // Connections that said Hello (or are gone) at the front wait for nothing.
  while (!hello_deadlines_.empty()) {
    auto it = connections_.find(hello_deadlines_.front().second);
    if (it != connections_.end() && !it->second->device && !it->second->close_after_flush) break;
    hello_deadlines_.pop_front();
  }
  struct itimerspec t{};
  if (!hello_deadlines_.empty()) {
    auto left = hello_deadlines_.front().first - std::chrono::steady_clock::now();
    auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 1);
    t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(hello_timer_.get(), 0, &t, nullptr);
}

void Server::on_hello_timer() {
  uint64_t expirations;
  (void)!::read(hello_timer_.get(), &expirations, sizeof expirations);
  const auto now = std::chrono::steady_clock::now();
  while (!hello_deadlines_.empty() && hello_deadlines_.front().first <= now) {
    uint64_t id = hello_deadlines_.front().second;
    hello_deadlines_.pop_front();
    auto it = connections_.find(id);
    if (it != connections_.end() && !it->second->device && !it->second->close_after_flush) close_connection(id);
  }
  arm_hello_timer();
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
      // A side door's Hello carries the caller's slave descriptor, a data
      // channel request its socket.
      platform::UniqueFd passed;
      ssize_t n = !c.side || !c.device ? recv_with_fd(c.fd.get(), rx_buf_, passed)
                                       : ::recv(c.fd.get(), rx_buf_.data(), rx_buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) {  // the peer closed (or failed): the handle's close
        close_connection(id);
        return;
      }
      size_t got = std::min(static_cast<size_t>(n), rx_buf_.size());
      bool truncated = static_cast<size_t>(n) > rx_buf_.size();
      if (!c.device) {
        const bool welcomed = handle_hello(c, rx_buf_.data(), got, passed.get());
        // Deadlines met need no wake-up: an idle daemon stays asleep.
        if (!hello_deadlines_.empty() && hello_deadlines_.front().second == id) arm_hello_timer();
        if (!welcomed) break;
      } else if (c.side) {
        std::optional<vspwire::Request> req;
        if (!truncated) req = vspwire::decode_request(std::span<const uint8_t>(rx_buf_.data(), got));
        if (req) handle_side_request(c, *req);
        else handle_request(c, rx_buf_.data(), got, truncated);  // answers what can be answered
      } else {
        handle_request(c, rx_buf_.data(), got, truncated, std::move(passed));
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

bool Server::handle_hello(Connection& c, const uint8_t* data, size_t n, int passed_fd) {
  vspwire::Hello hello{};
  uint32_t status = STATUS_SUCCESS;
  if (n != sizeof hello) {
    status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  } else {
    std::memcpy(&hello, data, sizeof hello);
    if (hello.magic != vspwire::kMagic || hello.version != vspwire::kVersion)
      status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  }
  if (status == STATUS_SUCCESS && c.side) return handle_side_hello(c, passed_fd);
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

void Server::handle_request(Connection& c, const uint8_t* data, size_t n, bool truncated,
                            platform::UniqueFd passed) {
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
  const bool ioctl = h.major == static_cast<uint32_t>(MajorFunction::DeviceControl);
  if (ioctl && h.control_code == IOCTL_BACK_DOOR_DATA_CHANNEL && options_.data_channels) {
    // The daemon's own request: the driver never sees the socket.
    NTSTATUS st = in != 0 || h.output_length != 0 ? STATUS_INVALID_PARAMETER : open_data_channel(c, std::move(passed));
    reply(c, h.id, static_cast<uint32_t>(st), 0, {});
    return;
  }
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
  const bool into_rxq = ioctl && h.control_code == IOCTL_BACK_DOOR_WRITE;
  uint32_t lines = 0;
  const bool sets_lines = ioctl && h.control_code == IOCTL_BACK_SET_MODEM_STATUS && in == 4;
  if (sets_lines) std::memcpy(&lines, req->input.data(), 4);
  NTSTATUS st = driver_->dispatch(c.device, std::move(r));
  if (sets_lines && st == STATUS_SUCCESS) modem_status_set(c.device_name, lines);
  // What the back door wrote is in RxQ now (the rest of a write that pends is never inserted).
  if (into_rxq) {
    auto p = ports_.find(c.device_name);
    if (p != ports_.end() && p->second->bridge) p->second->bridge->on_rx();
  }
}

void Server::reply(Connection& c, uint64_t client_id, uint32_t status, uint32_t information,
                   std::span<const uint8_t> output) {
  queue_message(c, vspwire::encode_reply(client_id, status, information, output));
}

// Sends directly only when nothing is queued, otherwise the message would overtake earlier ones. A
// failed send only marks the connection, because callers still hold a reference to it;
// close_marked() closes it after the events.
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

// Returns false only when the peer failed. True with messages left means the socket is full, and
// the rest waits for EPOLLOUT.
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
  if (ev == c.interest) return;  // one request answered at once changes nothing
  c.interest = ev;
  loop_.modify(c.fd.get(), ev);
}

void Server::close_connection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  connections_.erase(it);
  loop_.remove(c->fd.get());
  forget_peer(*c);
  if (c->side) {
    side_closed(*c);
  } else if (c->device) {
    if (auto p = ports_.find(c->device_name); p != ports_.end() && p->second->channel_owner == c->id)
      close_data_channel(*p->second);
    // The handle's cleanup and close: what it left pending is cancelled.
    driver_->cancel_file(c->device, c->id);
    call(c->device, make_request(MajorFunction::Close, new_id(), c->id));
  }
  for (int fd : paused_listeners_) loop_.modify(fd, EPOLLIN);
  paused_listeners_.clear();
}

// Swapping lets closings mark further connections while this list is walked. An id marked twice is
// harmless, since the second close finds no connection.
void Server::close_marked() {
  std::vector<uint64_t> ids;
  ids.swap(to_close_);
  for (uint64_t id : ids) close_connection(id);
}

}  // namespace tuvaro::daemon

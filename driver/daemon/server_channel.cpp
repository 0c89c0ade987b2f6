// The back door's data channel: a stream socket whose bytes go into RxQ as
// back-door writes that never pend. A block costs the daemon one read and the
// writer one send, without a reply; a full RxQ stops the reads, so the socket
// fills and holds its writer, as a full receive buffer holds a real line.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "driver/daemon/server.h"

namespace tuvaro::daemon {
namespace {

constexpr uint32_t kChannelChunk = 64 * 1024;  // one read from the channel at most
constexpr int kChannelReadsPerWakeup = 4;      // fairness with the other ports

bool is_unix_stream(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  int listening = 0;
  len = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && !listening;
}

}  // namespace

NTSTATUS Server::open_data_channel(Connection& c, platform::UniqueFd fd) {
  if (c.side || !c.device) return STATUS_INVALID_DEVICE_REQUEST;
  auto it = ports_.find(c.device_name);
  if (it == ports_.end()) return STATUS_INVALID_DEVICE_REQUEST;  // the control device
  if (!fd || !is_unix_stream(fd.get())) return STATUS_INVALID_PARAMETER;
  Port& p = *it->second;
  close_data_channel(p);
  const std::string name = p.name;
  const int raw = fd.get();
  if (!loop_.add(raw, EPOLLIN, [this, name](uint32_t) { on_data_channel(name); })) return STATUS_INSUFFICIENT_RESOURCES;
  p.channel = std::move(fd);
  p.channel_owner = c.id;
  p.channel_device = c.device;
  p.channel_paused = false;
  return STATUS_SUCCESS;
}

void Server::close_data_channel(Port& p) {
  if (!p.channel) return;
  loop_.remove(p.channel.get());
  p.channel.reset();
  p.channel_owner = 0;
  p.channel_device.reset();
  if (p.channel_paused) {
    p.channel_paused = false;
    std::erase(paused_channels_, p.name);
  }
}

void Server::on_data_channel(const std::string& port_name) {
  auto it = ports_.find(port_name);
  if (it == ports_.end() || !it->second->channel) return;
  Port& p = *it->second;
  for (int i = 0; i < kChannelReadsPerWakeup; ++i) {
    const uint32_t room = driver_->rx_room(p.channel_device);
    if (room == 0) {
      // Full: the bytes stay in the socket until the application reads.
      loop_.modify(p.channel.get(), 0);
      p.channel_paused = true;
      paused_channels_.push_back(p.name);
      return;
    }
    const uint32_t want = std::min({room, kChannelChunk, static_cast<uint32_t>(rx_buf_.size())});
    ssize_t n = ::recv(p.channel.get(), rx_buf_.data(), want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {  // the writer closed its end, or it failed
      close_data_channel(p);
      return;
    }
    // Only this thread puts bytes into RxQ, so all of them fit.
    driver_->back_door_put(p.channel_device, rx_buf_.data(), static_cast<uint32_t>(n));
    if (p.bridge) p.bridge->on_rx();
    if (static_cast<uint32_t>(n) < want) return;  // nothing more waits
  }
}

void Server::resume_data_channels() {
  for (auto name = paused_channels_.begin(); name != paused_channels_.end();) {
    auto it = ports_.find(*name);
    if (it == ports_.end() || !it->second->channel) {
      name = paused_channels_.erase(name);
      continue;
    }
    Port& p = *it->second;
    uint32_t size = 0;
    const uint32_t room = driver_->rx_room(p.channel_device, &size);
    // Some hysteresis, so that a reader taking a byte at a time does not
    // cost a wake-up per byte; a small queue resumes at half its size.
    if (room == 0 || room < std::min<uint32_t>(4096, size / 2)) {
      ++name;
      continue;
    }
    p.channel_paused = false;
    loop_.modify(p.channel.get(), EPOLLIN);
    name = paused_channels_.erase(name);
  }
}

}  // namespace tuvaro::daemon

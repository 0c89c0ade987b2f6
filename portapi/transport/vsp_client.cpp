#include "portapi/transport/vsp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ntstatus.h"

namespace vspwire {
namespace {

// One message, with `pass_fd` beside it when >= 0.
ssize_t send_with_fd(int fd, const void* data, size_t size, int pass_fd) {
  struct iovec iov = {const_cast<void*>(data), size};
  union {
    char space[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control{};
  struct msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (pass_fd >= 0) {
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof pass_fd);
  }
  ssize_t n;
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::unique_ptr<Client> Client::connect(const std::string& path, uint32_t& status, int timeout_ms, int pass_fd) {
  status = static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking while connecting: a full listen queue refuses at once
  // (EAGAIN) instead of holding the caller until the daemon accepts.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return nullptr;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;

  Hello hello{kMagic, kVersion};
  if (send_with_fd(fd.get(), &hello, sizeof hello, pass_fd) != sizeof hello) return nullptr;
  struct pollfd p{fd.get(), POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return nullptr;
  Welcome welcome{};
  ssize_t n = ::recv(fd.get(), &welcome, sizeof welcome, 0);
  if (n != sizeof welcome || welcome.magic != kMagic || welcome.version != kVersion) return nullptr;
  status = welcome.status;
  if (welcome.status != 0) return nullptr;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<Client>(new Client(std::move(fd)));
}

Client::Client(platform::UniqueFd fd) : fd_(std::move(fd)), quit_(::eventfd(0, EFD_CLOEXEC)) {
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "dravik-reader");
    reader_loop();
  });
}

Client::~Client() {
  uint64_t one = 1;
  // The eventfd stays readable once written, so the reader wakes even if it was not yet in poll.
  // The join must come before the members it uses are destroyed.
  if (quit_) (void)!::write(quit_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

void Client::reader_loop() {
  std::vector<uint8_t> buf(sizeof(ReplyHeader) + kMaxPayload);
  for (;;) {
    struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the daemon closed the connection
    auto reply = decode_reply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!reply) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (forgotten_.erase(reply->id)) continue;
    const uint64_t id = reply->id;
    replies_[id] = std::move(*reply);
    if (auto w = waiters_.find(id); w != waiters_.end()) w->second->notify_one();
  }
  std::lock_guard<std::mutex> lock(mu_);
  disconnected_ = true;
  for (auto& w : waiters_) w.second->notify_one();
  cv_.notify_all();
}

void Client::send_message(uint64_t id, const std::vector<uint8_t>& msg, int pass_fd) {
  ssize_t n = send_with_fd(fd_.get(), msg.data(), msg.size(), pass_fd);
  if (n == static_cast<ssize_t>(msg.size())) return;
  // Not sent: answer it here so that its waiter does not hang.
  std::lock_guard<std::mutex> lock(mu_);
  Reply r;
  r.id = id;
  r.status = static_cast<uint32_t>(msg.size() > sizeof(RequestHeader) + kMaxPayload ? STATUS_INVALID_PARAMETER
                                                                                  : STATUS_DEVICE_NOT_CONNECTED);
  replies_[id] = std::move(r);
  if (auto w = waiters_.find(id); w != waiters_.end()) w->second->notify_one();
}

uint64_t Client::submit(uint32_t major, uint32_t control_code, std::span<const uint8_t> input,
                        uint32_t output_length, uint32_t flags, uint32_t info_class, int pass_fd) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  RequestHeader h{};
  h.id = id;
  h.major = major;
  h.control_code = control_code;
  h.info_class = info_class;
  h.output_length = output_length;
  h.flags = flags;
  send_message(id, encode_request(h, input), pass_fd);
  return id;
}

bool Client::wait(uint64_t id, Reply& out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return replies_.count(id) != 0 || disconnected_; };
  if (!ready()) {
    std::condition_variable mine;
    waiters_[id] = &mine;
    bool came = true;
    // Woken by its own reply only, or by the end of the connection (the
    // reader then wakes every waiter). One waiter per request.
    auto until = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
      if (timeout_ms < 0) mine.wait(lock);
      else if (mine.wait_until(lock, until) == std::cv_status::timeout && !ready()) {
        came = false;
        break;
      }
    }
    waiters_.erase(id);
    if (!came) return false;
  }
  auto it = replies_.find(id);
  if (it == replies_.end()) {
    out = Reply{};
    out.id = id;
    out.status = static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED);
    return true;
  }
  out = std::move(it->second);
  replies_.erase(it);
  return true;
}

Reply Client::call(uint32_t major, uint32_t control_code, std::span<const uint8_t> input,
                   uint32_t output_length, uint32_t flags, uint32_t info_class) {
  Reply r;
  wait(submit(major, control_code, input, output_length, flags, info_class), r);
  return r;
}

void Client::cancel(uint64_t id) {
  RequestHeader h{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The cancel message uses up an id of its own; the request to cancel travels in target.
    h.id = next_id_++;
  }
  h.major = kOpCancel;
  h.target = id;
  auto msg = encode_request(h, {});
  (void)!::send(fd_.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
}

void Client::forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // If the reply has already arrived, erasing it is enough; otherwise the id is remembered for the
  // reader to drop.
  if (replies_.erase(id) == 0) forgotten_.insert(id);
}

// Only the sending side is shut down, so the reader can go on collecting replies until the daemon
// closes its end.
bool Client::close_and_wait(int timeout_ms) {
  ::shutdown(fd_.get(), SHUT_WR);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return disconnected_; });
}

bool Client::connected() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (disconnected_) return false;
  }
  // The reader may not have run since the daemon went away; the socket
  // already knows.
  struct pollfd p{fd_.get(), 0, 0};
  // With no events requested, poll reports only hangup or error conditions, so 0 means the
  // connection still stands.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace vspwire

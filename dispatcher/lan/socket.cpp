/*
 * Carries TCP connections that several channels can share, from dialling to reconnecting.
 * AutoConnectSocket runs a thread that dials through SharedSocket whenever the connection is lost.
 * SharedSocket finds the one Socket for its host and port in SocketPool and takes that socket's
 * lock to write or to hand over a new handle. Socket runs the receive thread; data and connection
 * changes go through the BaseSocket sinks to the Forwarder and on to the sinks of the
 * AutoConnectSocket. A user removes its sink before ReleaseIfUnused, which closes the connection
 * once no sink is left.
 */
#include "dispatcher/lan/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "dispatcher/config/log.h"

namespace sockets {

namespace {

// The errno of the calling thread, as the socket layer's "last error".
thread_local int lastSocketError = 0;

// Returns the code so that one expression can both store it for LastError and pass it to the
// exception being thrown.
int recordError(int code) {
  lastSocketError = code;
  return code;
}

// Received bytes are handed on in blocks of at most this size; a bigger
// area than one frame's header keeps bulk transfers at few calls.
constexpr size_t kReceiveArea = 64 * 1024;

// Keepalive probes of an idle connection: a peer gone without a word is
// noticed within about 11 s even when nothing is sent.
constexpr int kKeepIdleS = 5, kKeepIntervalS = 2, kKeepCount = 3;

int pollRetry(pollfd* p, nfds_t n, int ms) {
  int rc;
  do rc = ::poll(p, n, ms);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Leaves the handle non-blocking. A user timeout below 1000 ms is raised to 1000, so 0, which
// TCP_USER_TIMEOUT takes as the system default, does not get through.
void setOptions(int fd, int userTimeoutMs) {
  int one = 1;
  // Small frames (line changes, scans) go out at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Data the peer does not acknowledge for this long ends the connection.
  unsigned userTimeout = static_cast<unsigned>(std::max(userTimeoutMs, 1000));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// ---- BaseSocket -------------------------------------------------------------

void BaseSocket::SetAddress(const std::string& host, uint16_t port) {
  host_ = host;
  port_ = port;
}

void BaseSocket::GetAddress(std::string& host, uint16_t& port) const {
  host = host_;
  port = port_;
}

// The lock is released before the notification, because notify takes it again and std::mutex is
// not recursive.
void BaseSocket::AddEventSink(ISocketEvent* sink) {
  {
    std::lock_guard<std::mutex> guard(sinksLock_);
    sinks_.push_back(sink);
  }
  // A channel waiting for its reader must not hold up the newcomer.
  NotifyUsersChanged(sink);
}

// A notify run works on a copy of the list and may still call a sink that was just erased. So this
// waits until no other thread is inside a callback. The calling thread is exempt, since a removal
// made from within a callback would otherwise wait for itself.
void BaseSocket::RemoveEventSink(ISocketEvent* sink) {
  ++leaving_;
  {
    std::lock_guard<std::mutex> guard(sinksLock_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }
  NotifyUsersChanged();
  std::unique_lock<std::mutex> guard(sinksLock_);
  const auto self = std::this_thread::get_id();
  idle_.wait(guard, [&] {
    return std::all_of(inCallback_.begin(), inCallback_.end(), [&](auto id) { return id == self; });
  });
  --leaving_;
}

size_t BaseSocket::SinkCount() {
  std::lock_guard<std::mutex> guard(sinksLock_);
  return sinks_.size();
}

int BaseSocket::LastError() { return lastSocketError; }

// Calls the sinks from a copy and without the lock, so a callback may add or remove sinks. The
// thread's id stands in inCallback_ once for each run: a callback that triggers another
// notification adds a second entry, and each run erases just one, so RemoveEventSink sees the
// thread as busy until the outer run ends.
template <class F>
void BaseSocket::notify(F call) {
  std::vector<ISocketEvent*> sinks;
  {
    std::lock_guard<std::mutex> guard(sinksLock_);
    sinks = sinks_;
    inCallback_.push_back(std::this_thread::get_id());
  }
  for (ISocketEvent* s : sinks) call(s);
  {
    std::lock_guard<std::mutex> guard(sinksLock_);
    inCallback_.erase(std::find(inCallback_.begin(), inCallback_.end(), std::this_thread::get_id()));
  }
  idle_.notify_all();
}

void BaseSocket::NotifyData(const Bytes& bytes) {
  notify([&](ISocketEvent* s) { s->OnData(bytes); });
}

void BaseSocket::NotifyConnection(bool connected) {
  notify([&](ISocketEvent* s) { s->OnConnectionChanged(connected); });
}

// `except` keeps a newcomer from being told of its own arrival.
void BaseSocket::NotifyUsersChanged(const ISocketEvent* except) {
  notify([&](ISocketEvent* s) {
    if (s != except) s->OnUsersChanged();
  });
}

// ---- Socket -----------------------------------------------------------------

Socket::Socket() : receiveArea_(kReceiveArea) {}

Socket::~Socket() { Disconnect(); }

// Gives the first IPv4 address as text. The recorded error is errno only for EAI_SYSTEM; otherwise
// it is getaddrinfo's own code, which is not an errno value.
std::string Socket::Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    throw SocketException("Failed to determine IP address from host name '" + host + "'.",
                          recordError(rc == EAI_SYSTEM ? errno : rc));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

// True also when poll reports an error or hang-up, so a true result does not mean connected.
// Connect reads SO_ERROR afterwards to tell the two apart.
bool Socket::WaitWritable(int ms) {
  pollfd p{fd_, POLLOUT, 0};
  return pollRetry(&p, 1, ms) > 0;
}

// The number is taken out of fd_ and closed under fdLock_, so that Shutdown cannot hit a number
// that was closed and given to another file.
void Socket::CloseHandle() {
  std::lock_guard<std::mutex> guard(fdLock_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Wakes threads that poll or receive on the handle but leaves it open, so its number stays valid
// for them until CloseHandle.
void Socket::Shutdown() {
  std::lock_guard<std::mutex> guard(fdLock_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Ends in a throw on each call; the code after a call in Connect relies on not being reached.
void Socket::FailConnect(int error) {
  CloseHandle();
  connectPending_ = false;
  throw SocketException("Failed to connect to host '" + host_ + "'.", recordError(error));
}

// Works on a handle of its own and touches no connection state, so it can run without the pooled
// socket's lock. The caller gets a connected, non-blocking handle or an exception; on a throw
// UniqueFd closes the handle.
platform::UniqueFd Socket::Dial(const std::string& host, uint16_t port, int timeoutMs, int stopFd,
                                int userTimeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    Socket resolver;
    ::inet_pton(AF_INET, resolver.Resolve(host).c_str(), &addr.sin_addr);
  }
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw SocketException("Failed to create TCP/IP socket.", recordError(errno));
  auto fail = [&](int error) { return SocketException("Failed to connect to host '" + host + "'.", recordError(error)); };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw fail(errno);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
      int rc = pollRetry(p, stopFd >= 0 ? 2 : 1, platform::remaining_ms(timeoutMs, deadline));
      if (rc < 0) throw fail(errno);
      if (rc == 0) throw fail(ETIMEDOUT);
      // Looked at before the socket, so a stop wins even when the connection completes in the same
      // moment.
      if (stopFd >= 0 && p[1].revents) throw fail(ECANCELED);
      if (p[0].revents) break;
    }
  }
  // The poll also returns for a refused connection; SO_ERROR holds the real outcome, with 0 for
  // success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) throw fail(err);
  setOptions(fd.get(), userTimeoutMs);
  return fd;
}

// Takes over a connected handle. The old receive thread and handle go first. The fields are set
// before the new thread starts, because its first step reads fd_ and announce_.
void Socket::Adopt(platform::UniqueFd fd) {
  Disconnect();
  fd_ = fd.release();
  connectPending_ = false;
  closing_ = false;
  tail_.clear();
  announce_ = true;
  if (!receiver_.start(this, 5000, "LanRecv:" + std::to_string(port_))) {
    announce_ = false;
    Disconnect();
    throw SocketException("Failed to start receive handler.", recordError(errno));
  }
}

// Unless timeoutMs is -1, which blocks, one call waits for at most 1000 ms. It then throws with
// EINPROGRESS, and the caller is expected to call again. With 3000 the first call leaves
// pendingMs_ at 2000, the second leaves 1000, and the third reaches 0 and fails with ETIMEDOUT.
void Socket::Connect(int timeoutMs) {
  auto pendingError = [&] { return SocketException("Connection pending to host '" + host_ + "'.", recordError(EINPROGRESS)); };
  if (connectPending_) {
    if (!WaitWritable(1000)) {
      pendingMs_ -= 1000;
      if (pendingMs_ > 0) throw pendingError();
      FailConnect(ETIMEDOUT);
    }
  } else {
    Disconnect();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1)
      ::inet_pton(AF_INET, Resolve(host_).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SocketException("Failed to create TCP/IP socket.", recordError(errno));
    if (timeoutMs == -1) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) FailConnect(errno);
    } else {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) FailConnect(errno);
        if (!WaitWritable(1000)) {
          pendingMs_ = timeoutMs - 1000;
          if (pendingMs_ > 0) {
            connectPending_ = true;
            throw pendingError();
          }
          FailConnect(ETIMEDOUT);
        }
      }
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) FailConnect(err);
  setOptions(fd_, kDefaultSendDeadlineMs);
  // The handle leaves fd_ before Adopt runs, since the Disconnect in there would otherwise close
  // the new connection.
  Adopt(platform::UniqueFd(fd_.exchange(-1)));
}

// Both are needed: after a loss the receive thread has ended while the handle stays open until the
// next Connect or Disconnect.
bool Socket::IsConnected() { return fd_ >= 0 && receiver_.running(); }

void Socket::Disconnect() {
  // A second call while one is under way returns at once, for example from a sink that reacts to
  // the loss reported below.
  if (closing_.exchange(true)) return;
  // The thread ends before the handle is closed, so that its number is
  // never reused under a running poll.
  Shutdown();
  receiver_.stop();
  CloseHandle();
  connectPending_ = false;
  tail_.clear();
  announce_ = false;
  // The exchange on up_ reports a loss once, whether this method or finish gets there first, and
  // not at all if the connection was never announced.
  if (up_.exchange(false)) NotifyConnection(false);
  closing_ = false;
}

// True when everything went out, false when the kernel's buffer is full. `done` counts the bytes
// sent in both cases, so the caller can go on from there. MSG_NOSIGNAL turns a closed peer into
// EPIPE instead of a signal that would end the process.
bool Socket::SendSome(const uint8_t* data, size_t length, size_t& done) {
  while (done < length) {
    ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) throw SocketException("Failed to send data to host.", recordError(n < 0 ? errno : EPIPE));
    done += static_cast<size_t>(n);
  }
  return true;
}

int Socket::Write(const Bytes& bytes) { return Write(bytes, kDefaultSendDeadlineMs); }

int Socket::Write(const Bytes& bytes, int deadlineMs, int cancelFd) {
  if (!IsConnected())
    throw SocketException("Failed to send data to host. Host is not connected.", recordError(ENOTCONN));
  // The deadline counts from the last byte the peer took: a slow peer is
  // fine, one that takes nothing for that long is not.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  // The rest of a heartbeat cut short goes first: frames never interleave.
  Bytes pending;
  pending.swap(tail_);
  size_t tailDone = 0, done = 0;
  // Each round sends what the kernel takes, then polls for room. Once the old tail is through, the
  // same round goes straight on to the new frame; a tail still unfinished skips it.
  for (;;) {
    const size_t before = tailDone + done;
    if (tailDone < pending.size() && !SendSome(pending.data(), pending.size(), tailDone)) {
    } else if (tailDone >= pending.size() && SendSome(bytes.data(), bytes.size(), done)) {
      return static_cast<int>(done);
    }
    // Any progress restarts the deadline. With 5000 ms, a peer that takes some bytes every 4 s can
    // keep a long write going.
    if (tailDone + done != before)
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    pollfd p[2] = {{fd_, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    const int rc = pollRetry(p, cancelFd >= 0 ? 2 : 1, platform::remaining_ms(deadlineMs, deadline));
    const bool cancelled = rc > 0 && cancelFd >= 0 && p[1].revents;
    // A socket error also makes poll return above 0; the next SendSome then meets it and throws.
    if (rc > 0 && !cancelled) continue;
    // True when this call has sent part of a frame. Cancelled after 40 of 100 bytes, the
    // connection is shut down. Cancelled before the first byte, it stays up for the other
    // channels, and an untouched tail goes back to tail_ for the next write.
    const bool cut = (tailDone > 0 && tailDone < pending.size()) || done > 0;
    if (rc == 0 || cut) {
      // A peer that takes nothing for this long is as good as gone; a frame
      // cut in half would corrupt the stream of every channel after it.
      if (rc == 0)
        log_write(LOG_LEVEL_WARN, "Socket: host %s:%u took no data for %d ms; connection closed", host_.c_str(),
                  static_cast<unsigned>(port_), deadlineMs);
      Shutdown();
    }
    if (tailDone < pending.size()) tail_.assign(pending.begin() + static_cast<std::ptrdiff_t>(tailDone), pending.end());
    throw SocketException("Failed to send data to host.", recordError(rc == 0 ? ETIMEDOUT : rc < 0 ? errno : ECANCELED));
  }
}

// Does not wait. A frame that was begun counts as sent: if 4 of 10 bytes go out, the other 6 stay
// in tail_ and the result is 10. The result 0 means that nothing of this frame was sent and the
// caller may try it again. An older tail goes first, and while some of it is left the new frame is
// not started.
int Socket::TryWrite(const Bytes& bytes) {
  if (!IsConnected())
    throw SocketException("Failed to send data to host. Host is not connected.", recordError(ENOTCONN));
  if (!tail_.empty()) {
    size_t done = 0;
    const bool all = SendSome(tail_.data(), tail_.size(), done);
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!all) return 0;
  }
  size_t done = 0;
  if (!SendSome(bytes.data(), bytes.size(), done) && done > 0)
    tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
  return done > 0 ? static_cast<int>(bytes.size()) : 0;
}

Bytes Socket::Read() {
  if (!IsConnected())
    throw SocketException("Failed to read data from host. Host is not connected.", recordError(ENOTCONN));
  for (;;) {
    ssize_t n = ::recv(fd_, receiveArea_.data(), receiveArea_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      pollRetry(&p, 1, -1);
      continue;
    }
    // recv gives 0 when the peer closes in an orderly way; errno says nothing then, so ECONNRESET
    // stands in.
    if (n <= 0) throw SocketException("Failed to read data from host.", recordError(n < 0 ? errno : ECONNRESET));
    return Bytes(receiveArea_.begin(), receiveArea_.begin() + n);
  }
}

// One round of the receive thread: true goes on to the next, false ends the thread.
bool Socket::step(uint32_t) {
  // The connection is announced from here, never under a user's lock, and
  // always before its loss.
  if (announce_.exchange(false)) {
    up_ = true;
    NotifyConnection(true);
  }
  pollfd p[2] = {{fd_, POLLIN, 0}, {receiver_.wake_fd(), POLLIN, 0}};
  int rc = ::poll(p, 2, -1);
  if (rc < 0) return errno == EINTR;
  // The stop is looked at before the data, so a steady stream from the peer cannot delay it.
  if (p[1].revents) return false;
  ssize_t n;
  do n = ::recv(fd_, receiveArea_.data(), receiveArea_.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) {
    recordError(n < 0 ? errno : ECONNRESET);
    return false;
  }
  NotifyData(Bytes(receiveArea_.begin(), receiveArea_.begin() + n));
  return true;
}

void Socket::finish(uint32_t) {
  // The handle itself is closed by the next Connect or Disconnect, under the
  // lock of the users that may still be writing to it; the peer learns now.
  Shutdown();
  if (up_.exchange(false)) NotifyConnection(false);
}

// ---- SocketPool --------------------------------------------------------------

SocketPool& SocketPool::instance() {
  static SocketPool pool;
  return pool;
}

SocketPool::~SocketPool() {
  std::lock_guard<std::mutex> guard(lock_);
  sockets_.clear();
}

// The key is the host text as given, so a host named once by name and once by its address gets two
// sockets. Entries stay until the pool ends; a disconnected socket is used again by the next user.
std::shared_ptr<Socket> SocketPool::Get(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = sockets_[host + ":" + std::to_string(port)];
  if (!slot) {
    slot = std::make_shared<Socket>();
    slot->SetAddress(host, port);
  }
  return slot;
}

// ---- SharedSocket -------------------------------------------------------------

std::shared_ptr<Socket> SharedSocket::pooled() { return pool_.Get(host_, port_); }

void SharedSocket::Connect(int timeoutMs) { Connect(timeoutMs, -1, kDefaultSendDeadlineMs); }

void SharedSocket::Connect(int timeoutMs, int stopFd, int userTimeoutMs) {
  auto s = pooled();
  if (s->IsConnected()) return;
  // The slow part (resolution, handshake) holds no lock: writers of other
  // channels and the timer thread never wait for an unanswered SYN.
  platform::UniqueFd fd = Socket::Dial(host_, port_, timeoutMs, stopFd, userTimeoutMs);
  ScopedLock guard(s->lock());
  // Several channels may dial at the same time. The first to get the lock hands over its
  // connection; a later one finds the socket connected, and its spare handle closes with `fd`.
  if (!s->IsConnected()) s->Adopt(std::move(fd));
}

bool SharedSocket::IsConnected() { return pooled()->IsConnected(); }

// Does nothing, since other channels may be using the connection. ReleaseIfUnused is the way to
// close it.
void SharedSocket::Disconnect() {}

void SharedSocket::ReleaseIfUnused() {
  auto s = pooled();
  if (s->SinkCount() != 0) return;
  // Down first: a writer holding the lock wakes at once.
  s->Shutdown();
  ScopedLock guard(s->lock());
  // Counted again under the lock, because a user may have joined since the first look.
  if (s->SinkCount() == 0) s->Disconnect();
}

int SharedSocket::Write(const Bytes& bytes) { return Write(bytes, kDefaultSendDeadlineMs, -1); }

int SharedSocket::Write(const Bytes& bytes, int deadlineMs, int cancelFd) {
  auto s = pooled();
  ScopedLock guard(s->lock());
  return s->Write(bytes, deadlineMs, cancelFd);
}

int SharedSocket::TryWrite(const Bytes& bytes) {
  auto s = pooled();
  ScopedTryLock guard(s->lock());
  // Another writer may hold the lock for as long as its deadline runs, so this gives up with 0
  // instead of waiting.
  if (!guard.locked()) return 0;
  return s->TryWrite(bytes);
}

Bytes SharedSocket::Read() { throw SocketException("Read operation not supported for shared sockets!", -1); }

std::string SharedSocket::Resolve(const std::string& host) { return pooled()->Resolve(host); }

int SharedSocket::LastError() { return pooled()->LastError(); }

// Not under the pooled socket's lock: a writer waiting on the peer must not
// hold up a user that leaves.
void SharedSocket::AddEventSink(ISocketEvent* sink) { pooled()->AddEventSink(sink); }
void SharedSocket::RemoveEventSink(ISocketEvent* sink) { pooled()->RemoveEventSink(sink); }

// ---- AutoConnectSocket ------------------------------------------------------

AutoConnectSocket::AutoConnectSocket() = default;

AutoConnectSocket::~AutoConnectSocket() { Disconnect(); }

// Returns before any connection is up. The sink is attached before the thread starts, so the first
// announcement is not missed. Setting lost_ makes the first round dial, and the cleared
// lastAttempt_ lets it do so without the one-second pause.
void AutoConnectSocket::Connect(int) {
  Disconnect();
  lastAttempt_ = {};
  inner_.SetAddress(host_, port_);
  inner_.AddEventSink(&forwarder_);
  attached_ = true;
  lost_.set();
  if (!connector_.start(this, 5000, "LanConn:" + std::to_string(port_))) {
    Disconnect();
    throw SocketException("Failed to start auto connect handler.", -1);
  }
}

bool AutoConnectSocket::step(uint32_t) {
  // Waits for a loss (or the first round) or the stop.
  pollfd p[2] = {{connector_.wake_fd(), POLLIN, 0}, {lost_.fd(), POLLIN, 0}};
  if (pollRetry(p, 2, -1) < 0 || p[0].revents) return false;
  // Reset before the check: a loss that comes in after it sets the event again and gets a round of
  // its own.
  lost_.reset();
  // Another channel may have restored the shared connection already.
  if (inner_.IsConnected()) return true;
  // Attempts start at most once a second, also when each connection is
  // refused or reset at once: no spinning against a broken peer.
  const auto since = std::chrono::steady_clock::now() - lastAttempt_;
  if (since < std::chrono::seconds(1)) {
    // A loss 300 ms after the last attempt leaves 700 ms and waits 701; the extra one makes up for
    // the cast, which cuts off fractions.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) - since);
    if (connector_.waitStop(static_cast<int>(left.count()) + 1)) return false;
  }
  lastAttempt_ = std::chrono::steady_clock::now();
  try {
    // The wake handle lets a stop break off the dialling instead of waiting out the 60 seconds.
    inner_.Connect(60000, connector_.wake_fd(), sendDeadlineMs_);
  } catch (const SocketException&) {
    // No loss will be reported for a connection that never came up, so the event is set here to
    // bring the next attempt.
    lost_.set();
  }
  return true;
}

void AutoConnectSocket::finish(uint32_t) {}

// The order matters. The thread stops first, so that it cannot connect again. The forwarder is
// removed next, because ReleaseIfUnused leaves the connection open as long as any sink is
// attached.
void AutoConnectSocket::Disconnect() {
  connector_.stop();
  if (!attached_) return;
  attached_ = false;
  inner_.RemoveEventSink(&forwarder_);
  inner_.ReleaseIfUnused();
}

// The shared connection may be up for other channels while this one is detached, hence the check
// of attached_.
bool AutoConnectSocket::IsConnected() { return attached_ && inner_.IsConnected(); }

int AutoConnectSocket::Write(const Bytes& bytes) {
  if (!attached_)
    throw SocketException("Failed to send data to host. Host is not connected.", recordError(ENOTCONN));
  // With the wake handle as cancel handle, stopping the connect thread also frees a writer that
  // waits on a slow peer.
  return inner_.Write(bytes, sendDeadlineMs_, connector_.wake_fd());
}

Bytes AutoConnectSocket::Read() { return inner_.Read(); }

std::string AutoConnectSocket::Resolve(const std::string& host) { return inner_.Resolve(host); }

void AutoConnectSocket::Forwarder::OnData(const Bytes& bytes) { owner_.NotifyData(bytes); }

void AutoConnectSocket::Forwarder::OnConnectionChanged(bool connected) {
  owner_.NotifyConnection(connected);
  // Only a signal: the connect thread lives on and connects again.
  if (!connected) owner_.lost_.set();
}

void AutoConnectSocket::Forwarder::OnUsersChanged() { owner_.NotifyUsersChanged(); }

}  // namespace sockets

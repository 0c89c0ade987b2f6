/*
 * Carries TCP traffic in three layers. Socket owns the handle and a receive thread that passes
 * bytes and losses to the registered sinks. SharedSocket looks up the one Socket of its host and
 * port in SocketPool and runs connects and writes under that socket's lock. AutoConnectSocket
 * registers its Forwarder as a sink there, connects on a thread of its own and starts that thread
 * again after a loss. The number of sinks on the pooled socket tells whether it is still in use,
 * so a user removes its sink before it calls ReleaseIfUnused.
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

namespace sockets {

namespace {

// The errno of the calling thread, as the socket layer's "last error".
thread_local int lastSocketError = 0;

// Returns the code so that it can be recorded inside a throw expression. The value is kept per
// thread: LastError does not show a failure that happened on the receive thread to another caller.
int recordError(int code) {
  lastSocketError = code;
  return code;
}

// Received bytes are handed on in blocks of at most this size; a bigger
// area than one frame's header keeps bulk transfers at few calls.
constexpr size_t kReceiveArea = 64 * 1024;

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

void BaseSocket::AddEventSink(ISocketEvent* sink) {
  std::lock_guard<std::mutex> guard(sinksLock_);
  sinks_.push_back(sink);
}

// Erasing alone is not enough, since notify works on a copy of the list that may still hold the
// sink. The wait ends when the only callbacks left are the caller's own, which lets a sink remove
// itself from inside a callback. The caller must not hold a lock that a running callback needs, or
// neither would go on.
void BaseSocket::RemoveEventSink(ISocketEvent* sink) {
  std::unique_lock<std::mutex> guard(sinksLock_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  const auto self = std::this_thread::get_id();
  idle_.wait(guard, [&] {
    return std::all_of(inCallback_.begin(), inCallback_.end(), [&](auto id) { return id == self; });
  });
}

size_t BaseSocket::SinkCount() {
  std::lock_guard<std::mutex> guard(sinksLock_);
  return sinks_.size();
}

int BaseSocket::LastError() { return lastSocketError; }

// Calls the sinks from a copy with sinksLock_ released, so a callback may add or remove sinks. The
// thread id is entered under the same lock as the copy is made; otherwise RemoveEventSink could
// miss a call that is about to start. A nested notification on one thread enters its id twice, and
// each call takes out one entry.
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

// ---- Socket -----------------------------------------------------------------

Socket::Socket() : receiveArea_(kReceiveArea) {}

Socket::~Socket() { Disconnect(); }

// Gives the first IPv4 address as dotted text. A resolver failure carries the getaddrinfo code,
// not an errno, unless that code is EAI_SYSTEM.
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

// Also true when poll reports an error or hang-up, so a true result does not mean connected;
// Connect asks SO_ERROR for that. A signal restarts the wait with the full time.
bool Socket::WaitWritable(int ms) {
  pollfd p{fd_, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, ms);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void Socket::CloseHandle() {
  // The exchange lets one caller alone obtain the number, so a handle is not closed twice.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The error comes in by value, so the close cannot overwrite the errno being reported.
void Socket::FailConnect(int error) {
  CloseHandle();
  connectPending_ = false;
  throw SocketException("Failed to connect to host '" + host_ + "'.", recordError(error));
}

// With -1 the connect blocks. Otherwise a call waits at most one second for the connection and
// then throws "Connection pending" with EINPROGRESS; the caller repeats the call to go on waiting,
// and the time-out passed to the repeats is ignored. For 60000 the first call leaves 59000 ms,
// each repeat takes off 1000, and the 60th call fails with ETIMEDOUT.
void Socket::Connect(int timeoutMs) {
  auto pendingError = [&] { return SocketException("Connection pending to host '" + host_ + "'.", recordError(EINPROGRESS)); };
  if (connectPending_) {
    if (!WaitWritable(1000)) {
      pendingMs_ -= 1000;
      if (pendingMs_ > 0) throw pendingError();
      FailConnect(ETIMEDOUT);
    }
  } else {
    // After a loss, finish leaves the old handle open; it is closed here before fd_ gets a new
    // one.
    Disconnect();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1)
      ::inet_pton(AF_INET, Resolve(host_).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SocketException("Failed to create TCP/IP socket.", recordError(errno));
    // Small frames (line changes, scans) go out at once.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
  // A non-blocking connect leaves its result in SO_ERROR. The handle then goes back to blocking
  // mode, which Write relies on: it would treat EAGAIN as a failure.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) FailConnect(err);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  connectPending_ = false;
  closing_ = false;
  // The receiver starts before the sinks are told, because IsConnected, and so Write, requires it
  // to be running. Data can therefore reach a sink ahead of the connected notice.
  if (!receiver_.start(this, 5000, "LanRecv:" + std::to_string(port_))) {
    Disconnect();
    throw SocketException("Failed to start receive handler.", recordError(errno));
  }
  NotifyConnection(true);
}

// After a loss the handle is still open but the thread has ended, so both are tested.
bool Socket::IsConnected() { return fd_ >= 0 && receiver_.running(); }

void Socket::Disconnect() {
  // A second call returns at once, also one made by a sink during the notice below. The flag also
  // keeps finish quiet, so the end of the connection is reported once.
  if (closing_.exchange(true)) return;
  // Must be read before the thread stops, since IsConnected is false afterwards.
  const bool wasConnected = IsConnected();
  // The thread ends before the handle is closed, so that its number is
  // never reused under a running poll.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  receiver_.stop();
  CloseHandle();
  connectPending_ = false;
  if (wasConnected) NotifyConnection(false);
  closing_ = false;
}

// Sends everything or throws; send may take only part of the data, hence the loop. Writers must be
// serialised, as SharedSocket does with the lock, or the parts of two blocks could mix.
// MSG_NOSIGNAL turns a SIGPIPE into an EPIPE error.
int Socket::Write(const Bytes& bytes) {
  if (!IsConnected())
    throw SocketException("Failed to send data to host. Host is not connected.", recordError(ENOTCONN));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SocketException("Failed to send data to host.", recordError(n < 0 ? errno : EPIPE));
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

Bytes Socket::Read() {
  if (!IsConnected())
    throw SocketException("Failed to read data from host. Host is not connected.", recordError(ENOTCONN));
  ssize_t n;
  do n = ::recv(fd_, receiveArea_.data(), receiveArea_.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) throw SocketException("Failed to read data from host.", recordError(n < 0 ? errno : ECONNRESET));
  return Bytes(receiveArea_.begin(), receiveArea_.begin() + n);
}

// One round of the receive thread; false ends it. The poll has no time-out, so the wake descriptor
// is what gets the thread out of it.
bool Socket::step(uint32_t) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {receiver_.wake_fd(), POLLIN, 0}};
  int rc = ::poll(p, 2, -1);
  if (rc < 0) return errno == EINTR;
  // Checked before the data, so a steady stream cannot delay the end of the thread.
  if (p[1].revents) return false;
  ssize_t n;
  do n = ::recv(fd_, receiveArea_.data(), receiveArea_.size(), 0);
  while (n < 0 && errno == EINTR);
  // Zero bytes mean the peer closed the connection, which is recorded as ECONNRESET.
  if (n <= 0) {
    recordError(n < 0 ? errno : ECONNRESET);
    return false;
  }
  NotifyData(Bytes(receiveArea_.begin(), receiveArea_.begin() + n));
  return true;
}

void Socket::finish(uint32_t) {
  // Disconnect is at work and gives the notice itself.
  if (closing_) return;
  // The handle itself is closed by the next Connect or Disconnect, under the
  // lock of the users that may still be writing to it; the peer learns now.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  NotifyConnection(false);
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

// An entry stays until the pool is destroyed, so a Socket outlives its connections and is reused.
// The key is the host text as given: a name and its numeric address make two entries, and two
// connections.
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

// The test and the connect share one lock, so two users cannot both connect. The lock is still
// held while the sinks hear of the connection, and a sink that writes there takes it again on the
// same thread, so it must allow that.
void SharedSocket::Connect(int timeoutMs) {
  auto s = pooled();
  ScopedLock guard(s->lock());
  if (!s->IsConnected()) s->Connect(timeoutMs);
}

bool SharedSocket::IsConnected() { return pooled()->IsConnected(); }

void SharedSocket::Disconnect() {}

// The caller's own sink must be gone by now, or it counts as a user and the connection stays open.
void SharedSocket::ReleaseIfUnused() {
  auto s = pooled();
  ScopedLock guard(s->lock());
  if (s->SinkCount() == 0) s->Disconnect();
}

int SharedSocket::Write(const Bytes& bytes) {
  auto s = pooled();
  ScopedLock guard(s->lock());
  return s->Write(bytes);
}

// The receive thread takes the incoming bytes for the sinks; a direct read would compete with it.
Bytes SharedSocket::Read() { throw SocketException("Read operation not supported for shared sockets!", -1); }

std::string SharedSocket::Resolve(const std::string& host) { return pooled()->Resolve(host); }

int SharedSocket::LastError() { return pooled()->LastError(); }

// Not under the pooled socket's lock: a writer blocked in send must not
// hold up a user that leaves.
void SharedSocket::AddEventSink(ISocketEvent* sink) { pooled()->AddEventSink(sink); }
void SharedSocket::RemoveEventSink(ISocketEvent* sink) { pooled()->RemoveEventSink(sink); }

// ---- AutoConnectSocket ------------------------------------------------------

AutoConnectSocket::AutoConnectSocket() = default;

AutoConnectSocket::~AutoConnectSocket() { Disconnect(); }

// The address is set first because adding the sink looks up the pooled socket by it. The sink is
// registered before the thread starts, so that the first connected notice is not missed. The
// leading Disconnect lets go of the old connection while inner_ still has the old address.
void AutoConnectSocket::Connect(int) {
  Disconnect();
  inner_.SetAddress(host_, port_);
  inner_.AddEventSink(&forwarder_);
  attached_ = true;
  if (!connector_.start(this, 5000, "LanConn:" + std::to_string(port_))) {
    Disconnect();
    throw SocketException("Failed to start auto connect handler.", -1);
  }
  autoReconnect_ = true;
}

// One attempt of the connect thread; true asks for another. A pending connect comes back as an
// exception about once a second, so a stop need not wait out the whole 60 seconds.
bool AutoConnectSocket::step(uint32_t) {
  const auto began = std::chrono::steady_clock::now();
  try {
    inner_.Connect(60000);
    return false;
  } catch (const SocketException&) {
    // A refused attempt fails at once; pace the attempts at one a second
    // instead of spinning.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // An attempt refused after 5 ms is followed by a wait of 995 ms; a pending one has already
    // used up its second.
    if (spent.count() < 1000) connector_.waitStop(static_cast<int>(1000 - spent.count()));
    return true;
  }
}

void AutoConnectSocket::finish(uint32_t) {}

void AutoConnectSocket::Disconnect() {
  // Cleared first, so that a loss reported from now on does not start the connector again.
  autoReconnect_ = false;
  connector_.stop();
  if (!attached_) return;
  attached_ = false;
  inner_.Disconnect();
  inner_.RemoveEventSink(&forwarder_);
  // A loss reported just before the removal may have restarted the thread.
  connector_.stop();
  // Comes after the removal of the forwarder, since the count of sinks decides whether the
  // connection closes.
  inner_.ReleaseIfUnused();
}

// Testing attached_ first keeps a socket that was never connected from creating a pool entry for
// an empty host and port 0.
bool AutoConnectSocket::IsConnected() { return attached_ && inner_.IsConnected(); }

int AutoConnectSocket::Write(const Bytes& bytes) {
  if (!attached_)
    throw SocketException("Failed to send data to host. Host is not connected.", recordError(ENOTCONN));
  return inner_.Write(bytes);
}

Bytes AutoConnectSocket::Read() { return inner_.Read(); }

std::string AutoConnectSocket::Resolve(const std::string& host) { return inner_.Resolve(host); }

void AutoConnectSocket::Forwarder::OnData(const Bytes& bytes) { owner_.NotifyData(bytes); }

// A loss arrives on the receive thread of the pooled socket. The sinks hear of it before the
// reconnect starts, so they can drop old state ahead of the next connected notice.
void AutoConnectSocket::Forwarder::OnConnectionChanged(bool connected) {
  owner_.NotifyConnection(connected);
  if (!connected && owner_.autoReconnect_)
    owner_.connector_.start(&owner_, 5000, "LanConn:" + std::to_string(owner_.port_));
}

}  // namespace sockets

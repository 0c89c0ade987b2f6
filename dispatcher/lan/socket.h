#pragma once
// TCP client sockets of the LAN device. Every connection has one receive
// thread (one poll loop) that hands bytes and connection changes to the
// registered sinks; users of the same host and port share one connection
// through a process-wide pool; AutoConnectSocket connects in the background
// and reconnects after every loss. Failures are thrown as SocketException.
//
// Nothing here waits without a limit while holding the pooled lock: every
// send has a deadline (a peer that stops reading counts as lost), connecting
// and name resolution run outside the lock, and the receive thread never
// joins a connect thread nor blocks on the pooled lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/core/lock.h"
#include "dispatcher/lan/actor_handler.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace sockets {

using Bytes = std::vector<uint8_t>;

// How long a send may wait for the peer to take data when the caller names
// no deadline.
inline constexpr int kDefaultSendDeadlineMs = 3000;

class SocketException {
 public:
  SocketException(std::string message, int32_t code) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  int32_t code() const { return code_; }
  const char* category() const { return "Unknown"; }

 private:
  std::string message_;
  int32_t code_;  // errno of the failing call, or -1
};

class ISocketEvent {
 public:
  virtual ~ISocketEvent() = default;
  virtual void OnData(const Bytes& bytes) = 0;
  virtual void OnConnectionChanged(bool connected) = 0;
  // Another user joined the connection or is leaving it (called on that
  // user's thread).
  virtual void OnUsersChanged() {}
};

class ISocket {
 public:
  virtual ~ISocket() = default;
  virtual void SetAddress(const std::string& host, uint16_t port) = 0;
  virtual void GetAddress(std::string& host, uint16_t& port) const = 0;
  // timeoutMs -1 blocks without limit.
  virtual void Connect(int timeoutMs) = 0;
  virtual bool IsConnected() = 0;
  virtual void Disconnect() = 0;
  virtual int Write(const Bytes& bytes) = 0;
  virtual Bytes Read() = 0;
  virtual std::string Resolve(const std::string& host) = 0;
  virtual int LastError() = 0;
  virtual void AddEventSink(ISocketEvent* sink) = 0;
  virtual void RemoveEventSink(ISocketEvent* sink) = 0;
};

class BaseSocket : public ISocket {
 public:
  BaseSocket() = default;
  ~BaseSocket() override = default;

  void SetAddress(const std::string& host, uint16_t port) override;
  void GetAddress(std::string& host, uint16_t& port) const override;
  // Tells the sinks already there that one more shares the connection.
  void AddEventSink(ISocketEvent* sink) override;
  // Removes every entry equal to `sink` and waits until no other thread is
  // inside one of this socket's callbacks, so the sink may go away after.
  // The sinks left are told first: one waiting in a callback (for its
  // reader) must not hold the leaving one up.
  void RemoveEventSink(ISocketEvent* sink) override;
  int LastError() override;
  size_t SinkCount();
  // Users that are leaving, waiting for the callbacks under way to end.
  size_t Leaving() const { return leaving_.load(); }

  mutex& lock() { return lock_; }

 protected:
  void NotifyData(const Bytes& bytes);
  void NotifyConnection(bool connected);
  void NotifyUsersChanged(const ISocketEvent* except = nullptr);

  std::string host_;
  uint16_t port_ = 0;

 private:
  template <class F>
  void notify(F call);

  std::mutex sinksLock_;
  std::condition_variable idle_;
  std::vector<ISocketEvent*> sinks_;           // in registration order
  std::vector<std::thread::id> inCallback_;    // threads calling sinks now
  std::atomic<size_t> leaving_{0};             // threads in RemoveEventSink
  mutex lock_;  // taken by shared handles around every operation
};

class Socket : public BaseSocket {
 public:
  Socket();
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void Connect(int timeoutMs) override;
  bool IsConnected() override;
  void Disconnect() override;
  int Write(const Bytes& bytes) override;
  Bytes Read() override;
  std::string Resolve(const std::string& host) override;

  // Opens a TCP connection to host:port without touching any socket: name
  // resolution and the handshake, within timeoutMs (-1: the system's
  // limit), ended early when `stopFd` becomes readable. The descriptor comes
  // back non-blocking, with keepalive and a user time-out of
  // `userTimeoutMs` set.
  static platform::UniqueFd Dial(const std::string& host, uint16_t port, int timeoutMs, int stopFd = -1,
                                 int userTimeoutMs = kDefaultSendDeadlineMs);
  // Takes `fd` as this socket's connection and starts its receive thread,
  // which announces the connection to the sinks. The caller holds lock().
  void Adopt(platform::UniqueFd fd);
  // Sends all of `bytes`; when the peer takes nothing for deadlineMs the
  // connection counts as lost: it is shut down (the receive thread reports the loss) and this
  // throws. A readable `cancelFd` ends the wait early; a frame cut off that
  // way also shuts the connection down, so that no peer sees half a frame
  // followed by another. The caller holds lock().
  int Write(const Bytes& bytes, int deadlineMs, int cancelFd = -1);
  // Sends `bytes` only if the kernel takes them now; 0 when it does not (the
  // caller skips this one). A part taken goes first on the next send. The
  // caller holds lock().
  int TryWrite(const Bytes& bytes);
  // Shuts the connection down without any lock: a writer waiting on the
  // peer and the receive thread wake at once.
  void Shutdown();

  // Receive thread.
  bool step(uint32_t threadId);
  void finish(uint32_t threadId);

 private:
  bool WaitWritable(int ms);
  void CloseHandle();
  [[noreturn]] void FailConnect(int error);
  // Sends what it can of data[0..length) without waiting; false on EAGAIN.
  bool SendSome(const uint8_t* data, size_t length, size_t& done);
  // Sends the rest of a frame cut short earlier.
  bool FlushTail(int deadlineMs, int cancelFd);

  tools::ActorHandler<Socket> receiver_;
  std::atomic<int> fd_{-1};  // read by other threads in IsConnected
  std::mutex fdLock_;        // Shutdown against closing the number
  std::atomic<bool> closing_{false};
  std::atomic<bool> announce_{false};  // the receive thread still has to say "connected"
  std::atomic<bool> up_{false};        // the sinks heard "connected" and not yet the loss
  bool connectPending_ = false;
  int32_t pendingMs_ = 0;
  Bytes receiveArea_;
  Bytes tail_;  // the unsent rest of a frame TryWrite began
};

// One Socket per host and port for the whole process.
class SocketPool {
 public:
  static SocketPool& instance();
  ~SocketPool();
  std::shared_ptr<Socket> Get(const std::string& host, uint16_t port);

 private:
  SocketPool() = default;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Socket>> sockets_;  // "host:port"
};

// A handle on the pooled connection of its host and port.
class SharedSocket : public BaseSocket {
 public:
  void Connect(int timeoutMs) override;  // only when not connected
  // Connects outside the pooled lock (see Socket::Dial); another user that
  // connected meanwhile wins and this connection is closed again.
  void Connect(int timeoutMs, int stopFd, int userTimeoutMs);
  bool IsConnected() override;
  void Disconnect() override;  // leaves the pooled connection to other users
  int Write(const Bytes& bytes) override;
  int Write(const Bytes& bytes, int deadlineMs, int cancelFd);
  // Skips (returns 0) when another thread holds the pooled lock or the
  // kernel does not take the bytes now: for heartbeats on the timer thread.
  int TryWrite(const Bytes& bytes);
  Bytes Read() override;  // not supported
  std::string Resolve(const std::string& host) override;
  int LastError() override;
  void AddEventSink(ISocketEvent* sink) override;
  void RemoveEventSink(ISocketEvent* sink) override;
  // Closes the pooled connection once no sink uses it any more.
  void ReleaseIfUnused();
  // Sinks on the pooled connection.
  size_t Users() { return pooled()->SinkCount(); }
  // Another user is on the pooled connection, or still leaving it.
  bool SharedWithOthers() {
    auto s = pooled();
    return s->SinkCount() > 1 || s->Leaving() > 0;
  }

 private:
  std::shared_ptr<Socket> pooled();
  SocketPool& pool_ = SocketPool::instance();
};

class AutoConnectSocket : public BaseSocket {
 public:
  AutoConnectSocket();
  ~AutoConnectSocket() override;
  AutoConnectSocket(const AutoConnectSocket&) = delete;
  AutoConnectSocket& operator=(const AutoConnectSocket&) = delete;

  // The time-out is not used: connects in the background, and again after
  // every loss, until Disconnect.
  void Connect(int timeoutMs) override;
  bool IsConnected() override;
  void Disconnect() override;
  // Waits at most the send deadline, and wakes on Disconnect.
  int Write(const Bytes& bytes) override;
  int TryWrite(const Bytes& bytes) { return inner_.TryWrite(bytes); }
  void SetSendDeadlineMs(int ms) { sendDeadlineMs_ = ms; }
  // Other users of the same pooled connection (also one that is leaving).
  bool Shared() { return inner_.SharedWithOthers(); }
  Bytes Read() override;
  std::string Resolve(const std::string& host) override;

  // Connect thread.
  bool step(uint32_t threadId);
  void finish(uint32_t threadId);

 private:
  class Forwarder : public ISocketEvent {
   public:
    explicit Forwarder(AutoConnectSocket& owner) : owner_(owner) {}
    void OnData(const Bytes& bytes) override;
    void OnConnectionChanged(bool connected) override;
    void OnUsersChanged() override;

   private:
    AutoConnectSocket& owner_;
  };

  SharedSocket inner_;
  Forwarder forwarder_{*this};
  // One connect thread from Connect to Disconnect: it waits for `lost_` and
  // connects again, so that nobody ever has to join it to reconnect.
  tools::ActorHandler<AutoConnectSocket> connector_;
  platform::Event lost_{true, false};
  std::chrono::steady_clock::time_point lastAttempt_{};  // connect thread only
  std::atomic<int> sendDeadlineMs_{kDefaultSendDeadlineMs};
  std::atomic<bool> attached_{false};  // the forwarder is registered with inner_
};

}  // namespace sockets

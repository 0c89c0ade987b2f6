#pragma once
// The LAN device's frame protocol over a shared, auto-connecting TCP
// connection: one connector per channel picks the frames of its channel,
// sends data and line changes, keeps a heartbeat, and notices when the
// device falls silent. Payloads are DES-enciphered when encryption is on.
#include <atomic>
#include <cstdint>
#include <string>

#include "dispatcher/core/timer.h"
#include "dispatcher/lan/crypto_des.h"
#include "dispatcher/lan/frame.h"
#include "dispatcher/lan/socket.h"

namespace sockets {

class IConnectorEvent {
 public:
  virtual ~IConnectorEvent() = default;
  virtual void OnData(const Bytes& payload) = 0;
  virtual void OnConnectionChanged(bool connected) = 0;
  virtual void OnModemStatusChanged() = 0;
  virtual void OnLog(int level, const std::string& text) = 0;
  // Another channel joined the connection or is leaving it.
  virtual void OnSharingChanged() {}
};

class IConnector {
 public:
  virtual ~IConnector() = default;
  virtual void Connect(const std::string& address) = 0;
  virtual bool IsConnected() = 0;
  virtual void Disconnect() = 0;
  virtual int Send(const Bytes& payload) = 0;
  virtual Bytes Read() = 0;
  virtual void SetRTS(bool on) = 0;
  virtual void SetDTR(bool on) = 0;
  virtual bool GetRTS() const = 0;
  virtual bool GetDTR() const = 0;
  virtual bool GetCTS() const = 0;
  virtual bool GetDSR() const = 0;
  virtual void SetEventSink(IConnectorEvent* sink) = 0;
  virtual void SetLogLevel(int level) = 0;
  virtual int GetLogLevel() const = 0;
  virtual void SetChannelNumber(uint8_t channel) = 0;
  virtual uint8_t GetChannelNumber() const = 0;
  virtual void SetHeartbeatMs(uint32_t ms) = 0;
  virtual uint32_t GetHeartbeatMs() const = 0;
  virtual void SetEncryptionOn(bool on) = 0;
  virtual bool GetEncryptionOn() const = 0;
};

class BaseConnector : public IConnector {
 public:
  void SetEventSink(IConnectorEvent* sink) override { sink_ = sink; }

 protected:
  IConnectorEvent* sink_ = nullptr;
};

// A timer-registry entry that calls a member function of its target.
template <class T>
class TimerEvent : public ITimerEvent {
 public:
  TimerEvent(T& target, void (T::*handler)()) : target_(target), handler_(handler) {}
  void onTimer(void*) override { (target_.*handler_)(); }

 private:
  T& target_;
  void (T::*handler_)();
};

// Host and port of "host[:port]" (port 9100 when none is given); false when
// the port is not a number from 1 to 65535.
bool SplitAddress(const std::string& address, std::string& host, uint16_t& port);

class TcpConnector : public BaseConnector {
 public:
  explicit TcpConnector(std::string passphrase = {});
  ~TcpConnector() override;
  TcpConnector(const TcpConnector&) = delete;
  TcpConnector& operator=(const TcpConnector&) = delete;

  void Connect(const std::string& address) override;
  bool IsConnected() override { return socket_.IsConnected(); }
  void Disconnect() override;
  int Send(const Bytes& payload) override;
  Bytes Read() override { return socket_.Read(); }
  void SetRTS(bool on) override { SetLines(on, GetDTR()); }
  void SetDTR(bool on) override { SetLines(GetRTS(), on); }
  bool GetRTS() const override { return controlLines_ & 0x01; }
  bool GetDTR() const override { return controlLines_ & 0x02; }
  bool GetCTS() const override { return statusLines_ & 0x01; }
  bool GetDSR() const override { return statusLines_ & 0x02; }
  void SetLogLevel(int level) override { logLevel_ = level; }
  int GetLogLevel() const override { return logLevel_; }
  void SetChannelNumber(uint8_t channel) override { channelNumber_ = channel; }
  uint8_t GetChannelNumber() const override { return channelNumber_; }
  void SetHeartbeatMs(uint32_t ms) override { heartbeatMs_ = ms; }
  uint32_t GetHeartbeatMs() const override { return heartbeatMs_; }
  void SetEncryptionOn(bool on) override { encryptionOn_ = on; }
  bool GetEncryptionOn() const override { return encryptionOn_; }

  void SetPassphrase(const std::string& passphrase) { passphrase_ = passphrase; }
  bool HasPassphrase() const { return !passphrase_.empty(); }

  // The frame Send would write for `payload` (enciphered when encryption is on).
  Bytes BuildFrame(const Bytes& payload) const;
  // Other channels use the same connection.
  bool SharesConnection() { return socket_.Shared(); }

  void transmitTimerHandler();
  void receiveTimeoutHandler();

 private:
  class SocketEvent : public ISocketEvent {
   public:
    explicit SocketEvent(TcpConnector& owner) : owner_(owner) {}
    void OnData(const Bytes& bytes) override { owner_.OnSocketData(bytes); }
    void OnConnectionChanged(bool connected) override { owner_.OnSocketConnection(connected); }
    void OnUsersChanged() override {
      if (owner_.sink_) owner_.sink_->OnSharingChanged();
    }

   private:
    TcpConnector& owner_;
  };

  void OnSocketData(const Bytes& bytes);
  void OnSocketConnection(bool connected);
  void SetLines(bool rts, bool dtr);
  void Log(int level, const std::string& text);
  void SetStatusLines(uint8_t lines);
  // An empty frame with the lines, only if it can go out without waiting
  // (heartbeat, announcement): never blocks the timer or receive thread.
  void TrySendLines();

  AutoConnectSocket socket_;
  std::atomic<uint8_t> channelNumber_{0};
  std::atomic<uint8_t> controlLines_{0};  // bit 0 RTS, bit 1 DTR
  std::atomic<uint8_t> statusLines_{0};   // bit 0 CTS, bit 1 DSR
  SocketEvent socketEvent_{*this};
  FrameParser receiveBuffer_{kStartFromDevice};  // receive thread only
  bool resyncing_ = false;                        // a fault was logged, no good frame since
  uint64_t faults_ = 0;                           // faults in this resynchronisation episode
  uint64_t decryptFaults_ = 0;                    // payloads dropped since the last good one
  std::atomic<bool> delivering_{false};           // the sink is taking payload (may wait for its reader)
  std::atomic<uint32_t> heartbeatMs_{1500};
  std::atomic<int> logLevel_{0};
  TimerEvent<TcpConnector> heartbeatTimer_{*this, &TcpConnector::transmitTimerHandler};
  TimerEvent<TcpConnector> receiveTimer_{*this, &TcpConnector::receiveTimeoutHandler};
  std::atomic<bool> silent_{false};  // the receive timer ran out since the last frame
  std::string passphrase_;           // never logged
  crypto::CryptoDES cipher_;
  std::atomic<bool> encryptionOn_{true};
  bool timersRegistered_ = false;
};

}  // namespace sockets

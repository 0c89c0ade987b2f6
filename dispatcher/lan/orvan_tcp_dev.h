#pragma once
// One serial channel of the maker's LAN device, shown as one virtual COM
// port. Settings text: heartbeat=<ms>;channel=<n>;encrypt=<0|1>. Without an
// "encrypt" entry encryption is on, as on the connector; it then needs the
// installation's passphrase (SetPassphrase) before the open.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "dispatcher/devices/base_dev.h"
#include "dispatcher/lan/tcp_connector.h"
#include "platform/event.h"

namespace devices {

class OrvanTcpDevice : public BaseDev, public sockets::IConnectorEvent {
 public:
  // Payload kept for a reader that falls behind. Beyond it the receive
  // thread waits for the reader, so that the peer's TCP window closes; when
  // other channels share the connection, this channel's excess is dropped
  // at once instead (counted, logged once per episode): the receive thread
  // is never held up for one channel, so the others keep flowing.
  static constexpr size_t kMaxBuffered = 1024 * 1024;

  OrvanTcpDevice(const std::string& address, const std::string& traceName);
  ~OrvanTcpDevice() override;
  OrvanTcpDevice(const OrvanTcpDevice&) = delete;
  // Copies the BaseDev fields only.
  OrvanTcpDevice& operator=(const OrvanTcpDevice& other);

  using BaseDev::OpenDevice;
  DevResult OpenDevice() override;
  DevResult CloseDevice() override;
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override;
  // A byte stream: a backlog goes on in blocks as large as one write to the port.
  uint32_t ReadCapacity() const override { return 16 * 1024; }
  void SetDirectSink(DirectSink sink) override;
  // Blocks up to this size may go to the sink: scans and replies, whose
  // latency counts; bulk goes through the buffer, read in large blocks.
  static constexpr size_t kDirectMax = 1024;
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
  DevResult Purge() override { return DEV_OK; }
  DevResult CancelRead() override;
  DevResult CancelWrite() override { return DEV_OK; }
  DevResult ApplyDTR(int value) override;
  DevResult ApplyRTS(int value) override;
  DevResult OnDSR(int value) override;
  DevResult OnCTS(int value) override;

  virtual void Configure(const std::string& text);
  // The configuration section the port comes from, named by the lines
  // about its settings (set before Configure).
  void SetSection(const std::string& section) { section_ = section; }
  // The installation's passphrase for this channel (never logged).
  void SetPassphrase(const std::string& passphrase) { connector_.SetPassphrase(passphrase); }

  // sockets::IConnectorEvent
  void OnData(const sockets::Bytes& payload) override;
  void OnConnectionChanged(bool connected) override;
  void OnModemStatusChanged() override;
  void OnLog(int level, const std::string& text) override;
  void OnSharingChanged() override;

  uint32_t HeartbeatMs() const { return heartbeatMs_; }
  uint32_t ChannelNumber() const { return channelNumber_; }
  bool EncryptionOn() const { return encryptionOn_; }
  bool Connected() { return connector_.IsConnected(); }
  // Payload bytes dropped because this channel's reader fell behind while
  // other channels shared the connection.
  uint64_t DroppedBytes() const override { return droppedBytes_.load(std::memory_order_relaxed); }
  // A channel number outside 0..255 in the settings: the open is refused.
  bool ChannelValid() const { return channelValid_; }

 private:
  DevResult ApplyLine(int value, bool dtr);
  // Wakes a receive thread waiting for room; OnData drops from now on.
  void StopDelivery();

  std::string configText_;
  std::string section_;
  uint32_t heartbeatMs_ = 1500;
  uint32_t channelNumber_ = 0;
  bool encryptionOn_ = true;
  sockets::TcpConnector connector_;
  bool channelValid_ = true;
  // Payload not yet read, in the blocks it came in; the first one is read
  // from `frontUsed_` on.
  std::deque<sockets::Bytes> receiveBuffer_;
  size_t frontUsed_ = 0;
  size_t buffered_ = 0;                 // bytes in receiveBuffer_ not yet read
  bool delivering_ = false;             // cleared by StopDelivery
  uint64_t episodeDropped_ = 0;         // dropped since the reader fell behind; 0: not behind
  std::atomic<uint64_t> droppedBytes_{0};
  std::condition_variable room_;        // the reader took some, the stop, or another channel came or goes
  platform::Event dataEvent_{false, false};    // auto reset: payload arrived
  platform::Event cancelEvent_{false, false};  // auto reset: CancelRead
  std::mutex lock_;                     // guards the receive buffer
  bool readerWaiting_ = false;          // the reader waits in Read with nothing in hand
  std::mutex sinkLock_;                 // held by a hand-over to the sink
  DirectSink sink_;
};

}  // namespace devices

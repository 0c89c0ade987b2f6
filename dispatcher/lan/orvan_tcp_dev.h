#pragma once
// One serial channel of the maker's LAN device, shown as one virtual COM
// port. Settings text: heartbeat=<ms>;channel=<n>;encrypt=<0|1>. Without an
// "encrypt" entry encryption is on, as on the connector; it then needs the
// installation's passphrase (SetPassphrase) before the open.
#include <cstdint>
#include <mutex>
#include <string>

#include "dispatcher/devices/base_dev.h"
#include "dispatcher/lan/tcp_connector.h"
#include "platform/event.h"

namespace devices {

class OrvanTcpDevice : public BaseDev, public sockets::IConnectorEvent {
 public:
  // Payload kept for a reader that does not read: beyond it new payload is
  // dropped (logged once) rather than held without bound.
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
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
  DevResult Purge() override { return DEV_OK; }
  DevResult CancelRead() override;
  DevResult CancelWrite() override { return DEV_OK; }
  DevResult ApplyDTR(int value) override;
  DevResult ApplyRTS(int value) override;
  DevResult OnDSR(int value) override;
  DevResult OnCTS(int value) override;

  virtual void Configure(const std::string& text);
  // The installation's passphrase for this channel (never logged).
  void SetPassphrase(const std::string& passphrase) { connector_.SetPassphrase(passphrase); }

  // sockets::IConnectorEvent
  void OnData(const sockets::Bytes& payload) override;
  void OnConnectionChanged(bool connected) override;
  void OnModemStatusChanged() override;
  void OnLog(int level, const std::string& text) override;

  uint32_t HeartbeatMs() const { return heartbeatMs_; }
  uint32_t ChannelNumber() const { return channelNumber_; }
  bool EncryptionOn() const { return encryptionOn_; }
  bool Connected() { return connector_.IsConnected(); }

 private:
  DevResult ApplyLine(int value, bool dtr);

  std::string configText_;
  uint32_t heartbeatMs_ = 1500;
  uint32_t channelNumber_ = 0;
  bool encryptionOn_ = true;
  sockets::TcpConnector connector_;
  sockets::Bytes receiveBuffer_;        // payload bytes not yet read, at most kMaxBuffered
  bool overflowing_ = false;            // a drop was logged; cleared once the reader caught up
  platform::Event dataEvent_{false, false};    // auto reset: payload arrived
  platform::Event cancelEvent_{false, false};  // auto reset: CancelRead
  std::mutex lock_;                     // guards receiveBuffer_
};

}  // namespace devices

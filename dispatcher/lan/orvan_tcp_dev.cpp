/*
 * Presents one channel of a LAN device as a serial device, with a TCP connector doing the network
 * work. Configure stores the settings, OpenDevice hands them to the connector and connects.
 * Received payload arrives through OnData, which fills a bounded buffer and sets an event that
 * Read waits on; Write passes straight to the connector. Buffer and overflow flag are shared
 * between the connector's callbacks and the reader, so both sides take the lock.
 */
#include "dispatcher/lan/orvan_tcp_dev.h"

#include <cerrno>
#include <cstring>

#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"

namespace devices {

OrvanTcpDevice::OrvanTcpDevice(const std::string& address, const std::string& traceName)
    : BaseDev(address, traceName) {
  connector_.SetEventSink(this);
}

OrvanTcpDevice::~OrvanTcpDevice() {
  // The connector's threads call back into this object: stop them first.
  connector_.Disconnect();
  // The base close is called directly because the connector is already down by now.
  if (IsOpen()) BaseDev::CloseDevice();
}

// The connector, settings, buffer and events stay this object's own.
OrvanTcpDevice& OrvanTcpDevice::operator=(const OrvanTcpDevice& other) {
  BaseDev::operator=(other);
  return *this;
}

// Entries without "=" and unknown keys are skipped, and the last of a repeated key wins.
// "heartbeat=2000;channel=3" gives 2000 ms and a trace name ending in ":3". The values reach the
// connector at the next OpenDevice.
void OrvanTcpDevice::Configure(const std::string& text) {
  configText_ = text;
  heartbeatMs_ = 1500;
  channelNumber_ = 0;
  for (const std::string& entry : text::split(text, ';')) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (key == "heartbeat") heartbeatMs_ = static_cast<uint32_t>(text::atoi(value));
    else if (key == "channel") channelNumber_ = static_cast<uint32_t>(text::atoi(value));
    else if (key == "encrypt") encryptionOn_ = text::atoi(value) > 0;
  }
  setTraceName(GetAddress() + ":" + std::to_string(channelNumber_));
  traceDetail("Using channel = %d", static_cast<int>(channelNumber_));
  traceDetail("Using heart beat = %d ms", static_cast<int>(heartbeatMs_));
  traceDetail("Activate encryption = %s", encryptionOn_ ? "yes" : "no");
}

DevResult OrvanTcpDevice::OpenDevice() {
  // Cleared so that the catch-all below doesn't report an error left from before this open.
  errno = 0;
  dataEvent_.reset();
  // A cancel or data signal left from an earlier session would otherwise end the first Read at
  // once.
  cancelEvent_.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    receiveBuffer_.clear();
  }
  if (encryptionOn_ && !connector_.HasPassphrase()) {
    traceError("OpenDevice() - Encryption is on but no passphrase is configured "
               "(set passphrase_file or passphrase for this port, or encrypt=0 in its settings)");
    SetLastError(EINVAL);
    return DEV_ERROR;
  }
  try {
    // Settings go in before Connect; the line states follow it.
    connector_.SetLogLevel(log_get_level());
    connector_.SetChannelNumber(static_cast<uint8_t>(channelNumber_));
    connector_.SetHeartbeatMs(heartbeatMs_);
    connector_.SetEncryptionOn(encryptionOn_);
    connector_.Connect(GetAddress());
    connector_.SetRTS(GetRTS() != 0);
    connector_.SetDTR(GetDTR() != 0);
  } catch (const sockets::SocketException& e) {
    traceError("OpenDevice() - Socket exception occurred: %s - %s (error %i)", e.message().c_str(), e.category(),
               static_cast<int>(SetLastError(static_cast<uint32_t>(e.code()))));
    // Needed even when Connect itself succeeded, since setting RTS or DTR can still throw.
    connector_.Disconnect();
    return DEV_ERROR;
  } catch (...) {
    traceError("OpenDevice() - Unknown error occurred (error %i)", static_cast<int>(SetLastError(errno)));
    connector_.Disconnect();
    return DEV_ERROR;
  }
  return BaseDev::OpenDevice();
}

DevResult OrvanTcpDevice::CloseDevice() {
  // Ends the callbacks before the base state changes. Unread payload stays buffered until the next
  // OpenDevice drops it.
  connector_.Disconnect();
  // The events live as long as the device, so that a reader still waiting
  // on them when the port stops is never left with a closed handle.
  return BaseDev::CloseDevice();
}

// On entry `length` is the buffer's capacity, on return the bytes copied; it is 0 for every result
// but DEV_OK.
DevResult OrvanTcpDevice::Read(void* buffer, uint32_t& length, int timeoutMs) {
  const uint32_t capacity = length;
  length = 0;
  if (IsClosed()) return DEV_NOT_OPEN;
  // The result is the position in the list: 0 for data, 1 for a cancel. Anything else counts as a
  // time-out, or as an error when the wait had no limit.
  const int which = platform::wait_any({&dataEvent_, &cancelEvent_}, timeoutMs);
  if (which == 1) return DEV_CANCELLED;
  if (which != 0) return timeoutMs >= 0 ? DEV_TIMEOUT : DEV_ERROR;
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(capacity, receiveBuffer_.size()));
  std::memcpy(buffer, receiveBuffer_.data(), n);
  receiveBuffer_.erase(receiveBuffer_.begin(), receiveBuffer_.begin() + n);
  length = n;
  // What is left comes with the next read, without waiting for new data.
  if (!receiveBuffer_.empty()) dataEvent_.set();
  return DEV_OK;
}

// The time-out is not used. `length` is replaced by the count Send returns, or by 0 on failure.
DevResult OrvanTcpDevice::Write(const void* buffer, uint32_t& length, int) {
  if (IsClosed()) {
    length = 0;
    return DEV_NOT_OPEN;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  try {
    length = static_cast<uint32_t>(connector_.Send(sockets::Bytes(p, p + length)));
    return DEV_OK;
  } catch (const sockets::SocketException& e) {
    length = 0;
    traceError("Write() - Socket exception occurred: %s - %s (error %i)", e.message().c_str(), e.category(),
               static_cast<int>(SetLastError(static_cast<uint32_t>(e.code()))));
  } catch (...) {
    length = 0;
    traceError("Write() - Unknown error occurred (error %i)", static_cast<int>(SetLastError(errno)));
  }
  return DEV_ERROR;
}

// The event stays set when no read is waiting, so the next Read then returns DEV_CANCELLED, once.
DevResult OrvanTcpDevice::CancelRead() {
  cancelEvent_.set();
  return DEV_OK;
}

// Turns the connector's exceptions into DEV_ERROR, so callers of ApplyDTR and ApplyRTS see a
// result code instead.
DevResult OrvanTcpDevice::ApplyLine(int value, bool dtr) {
  try {
    if (dtr) connector_.SetDTR(value != 0);
    else connector_.SetRTS(value != 0);
    return DEV_OK;
  } catch (const sockets::SocketException& e) {
    traceError("OnSetDTR() - Socket exception occurred: %s - %s (error %i)", e.message().c_str(), e.category(),
               static_cast<int>(SetLastError(static_cast<uint32_t>(e.code()))));
  } catch (...) {
    traceError("OnSetDTR() - Unknown error occurred (error %i)", static_cast<int>(SetLastError(errno)));
  }
  return DEV_ERROR;
}

// Only the trace depends on a change; the value is passed to the connector each time.
DevResult OrvanTcpDevice::ApplyDTR(int value) {
  if (value != GetDTR()) traceDetail("Set DTR=%d", value);
  return ApplyLine(value, true);
}

DevResult OrvanTcpDevice::ApplyRTS(int value) {
  if (value != GetRTS()) traceDetail("Set RTS=%d", value);
  return ApplyLine(value, false);
}

// DSR and CTS come from the device, so these two only trace a change and send nothing back.
DevResult OrvanTcpDevice::OnDSR(int value) {
  if (value != GetDSR()) traceDetail("Set DSR=%d", value);
  return DEV_OK;
}

DevResult OrvanTcpDevice::OnCTS(int value) {
  if (value != GetCTS()) traceDetail("Set CTS=%d", value);
  return DEV_OK;
}

void OrvanTcpDevice::OnData(const sockets::Bytes& payload) {
  size_t dropped = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The inner min keeps the unsigned subtraction from wrapping. With 1048570 bytes held, room is
    // 6: of 10 new bytes the first 6 are kept and 4 dropped.
    const size_t room = kMaxBuffered - std::min(kMaxBuffered, receiveBuffer_.size());
    const size_t take = std::min(room, payload.size());
    receiveBuffer_.insert(receiveBuffer_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(take));
    dropped = payload.size() - take;
    if (dropped) {
      first = !overflowing_;
      overflowing_ = true;
    } else if (receiveBuffer_.size() < kMaxBuffered / 2) {
      overflowing_ = false;
    }
  }
  // Logged after the lock is released, so a reader isn't held up by the trace.
  if (first)
    traceWarning("OnData() - Receive buffer full (%zu bytes unread); %zu byte(s) dropped", kMaxBuffered, dropped);
  dataEvent_.set();
}

void OrvanTcpDevice::OnConnectionChanged(bool connected) {
  traceDetail(connected ? "Device is connected!" : "Device is not connected!");
}

// The event doesn't say which line changed, so both are fetched.
void OrvanTcpDevice::OnModemStatusChanged() {
  SetCTS(connector_.GetCTS() ? 1 : 0);
  SetDSR(connector_.GetDSR() ? 1 : 0);
}

void OrvanTcpDevice::OnLog(int level, const std::string& text) {
  // One trace call per line of text; passing it through "%s" keeps percent signs in it from being
  // read as formats.
  for (const std::string& piece : text::split(text, '\n')) trace(level, "%s", piece.c_str());
}

}  // namespace devices

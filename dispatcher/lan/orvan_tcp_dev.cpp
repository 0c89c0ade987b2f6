#include "dispatcher/lan/orvan_tcp_dev.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"

namespace devices {

OrvanTcpDevice::OrvanTcpDevice(const std::string& address, const std::string& traceName)
    : BaseDev(address, traceName) {
  connector_.SetEventSink(this);
}

OrvanTcpDevice::~OrvanTcpDevice() {
  // The connector's threads call back into this object: stop them first.
  StopDelivery();
  connector_.Disconnect();
  if (IsOpen()) BaseDev::CloseDevice();
}

// The connector, settings, buffer and events stay this object's own.
OrvanTcpDevice& OrvanTcpDevice::operator=(const OrvanTcpDevice& other) {
  BaseDev::operator=(other);
  return *this;
}

void OrvanTcpDevice::Configure(const std::string& text) {
  configText_ = text;
  heartbeatMs_ = 1500;
  channelNumber_ = 0;
  channelValid_ = true;
  for (const std::string& entry : text::split(text, ';')) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (key == "heartbeat") heartbeatMs_ = static_cast<uint32_t>(text::atoi(value));
    else if (key == "channel") {
      const long n = std::strtol(value.c_str(), nullptr, 10);
      channelValid_ = n >= 0 && n <= 255;
      channelNumber_ = channelValid_ ? static_cast<uint32_t>(n) : 0;
      if (!channelValid_)
        traceError("Configure() - channel=%s in the settings of this port is outside 0..255; the port will not open%s",
                   value.c_str(), section_.empty() ? "" : (" (section [" + section_ + "])").c_str());
    }
    else if (key == "encrypt") encryptionOn_ = text::atoi(value) > 0;
  }
  setTraceName(GetAddress() + ":" + std::to_string(channelNumber_));
  traceDetail("Using channel = %d", static_cast<int>(channelNumber_));
  traceDetail("Using heart beat = %d ms", static_cast<int>(heartbeatMs_));
  traceDetail("Activate encryption = %s", encryptionOn_ ? "yes" : "no");
}

DevResult OrvanTcpDevice::OpenDevice() {
  errno = 0;
  dataEvent_.reset();
  cancelEvent_.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    receiveBuffer_.clear();
    frontUsed_ = buffered_ = 0;
    episodeDropped_ = 0;
    delivering_ = true;
  }
  if (!channelValid_) {
    traceError("OpenDevice() - The channel in the settings \"%s\" is outside 0..255", configText_.c_str());
    SetLastError(EINVAL);
    return DEV_ERROR;
  }
  if (encryptionOn_ && !connector_.HasPassphrase()) {
    traceError("OpenDevice() - Encryption is on but no passphrase is configured "
               "(set passphrase_file or passphrase for this port, or encrypt=0 in its settings)");
    SetLastError(EINVAL);
    return DEV_ERROR;
  }
  try {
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
    connector_.Disconnect();
    return DEV_ERROR;
  } catch (...) {
    traceError("OpenDevice() - Unknown error occurred (error %i)", static_cast<int>(SetLastError(errno)));
    connector_.Disconnect();
    return DEV_ERROR;
  }
  return BaseDev::OpenDevice();
}

void OrvanTcpDevice::StopDelivery() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    delivering_ = false;
  }
  room_.notify_all();
}

DevResult OrvanTcpDevice::CloseDevice() {
  StopDelivery();
  connector_.Disconnect();
  // The events live as long as the device, so that a reader still waiting
  // on them when the port stops is never left with a closed handle.
  return BaseDev::CloseDevice();
}

DevResult OrvanTcpDevice::Read(void* buffer, uint32_t& length, int timeoutMs) {
  const uint32_t capacity = length;
  length = 0;
  if (IsClosed()) return DEV_NOT_OPEN;
  {
    std::lock_guard<std::mutex> guard(lock_);
    readerWaiting_ = true;
  }
  const int which = platform::wait_any({&dataEvent_, &cancelEvent_}, timeoutMs);
  std::unique_lock<std::mutex> guard(lock_);
  readerWaiting_ = false;
  if (which == 1) return DEV_CANCELLED;
  if (which != 0) return timeoutMs >= 0 ? DEV_TIMEOUT : DEV_ERROR;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t n = 0;
  while (n < capacity && !receiveBuffer_.empty()) {
    const sockets::Bytes& front = receiveBuffer_.front();
    const size_t take = std::min<size_t>(capacity - n, front.size() - frontUsed_);
    std::memcpy(out + n, front.data() + frontUsed_, take);
    n += static_cast<uint32_t>(take);
    frontUsed_ += take;
    if (frontUsed_ == front.size()) {
      receiveBuffer_.pop_front();
      frontUsed_ = 0;
    }
  }
  buffered_ -= n;
  length = n;
  // What is left comes with the next read, without waiting for new data.
  if (buffered_ != 0) dataEvent_.set();
  uint64_t episode = 0;
  if (episodeDropped_ != 0 && buffered_ < kMaxBuffered / 2) episode = std::exchange(episodeDropped_, 0);
  guard.unlock();
  room_.notify_all();
  if (episode)
    traceWarning("Read() - The reader caught up; %llu byte(s) dropped while it was behind",
                 static_cast<unsigned long long>(episode));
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

void OrvanTcpDevice::SetDirectSink(DirectSink sink) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  sink_ = std::move(sink);
}

void OrvanTcpDevice::OnData(const sockets::Bytes& payload) {
  size_t dropped = 0;
  bool first = false;
  size_t handed = 0;  // taken by the sink
  if (!payload.empty() && payload.size() <= kDirectMax) {
    std::unique_lock<std::mutex> sinkGuard(sinkLock_, std::try_to_lock);
    bool direct = false;
    if (sinkGuard.owns_lock() && sink_) {
      // Only with nothing unread and the reader idle in Read: then no byte
      // read earlier can still be on its way, and this block keeps its place.
      std::lock_guard<std::mutex> guard(lock_);
      direct = delivering_ && readerWaiting_ && buffered_ == 0;
    }
    if (direct) handed = std::min(sink_(payload.data(), payload.size()), payload.size());
    if (handed == payload.size()) return;
  }
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Alone on the connection, the channel waits for its reader: TCP then
    // holds the device back. Sharing it, the channel never holds the others
    // up: its excess is dropped instead (also while another is leaving: its
    // leave waits for this callback). The wait sleeps until the reader takes
    // some, the stop, or another channel joins or leaves.
    const size_t size = payload.size() - handed;  // what the sink left
    while (delivering_ && buffered_ + size > kMaxBuffered && !connector_.SharesConnection()) room_.wait(guard);
    if (!delivering_) return;
    const size_t room = kMaxBuffered - std::min(kMaxBuffered, buffered_);
    const size_t take = std::min(room, size);
    if (take == payload.size()) {
      receiveBuffer_.push_back(payload);
    } else if (take) {
      const auto from = payload.begin() + static_cast<std::ptrdiff_t>(handed);
      receiveBuffer_.emplace_back(from, from + static_cast<std::ptrdiff_t>(take));
    }
    buffered_ += take;
    dropped = size - take;
    if (dropped) {
      first = episodeDropped_ == 0;
      episodeDropped_ += dropped;
      droppedBytes_.fetch_add(dropped, std::memory_order_relaxed);
    }
  }
  if (first)
    traceWarning("OnData() - Receive buffer full (%zu bytes unread); %zu byte(s) dropped", kMaxBuffered, dropped);
  dataEvent_.set();
}

void OrvanTcpDevice::OnSharingChanged() {
  // Under the lock: a receive thread between its look and its wait still
  // hears it.
  { std::lock_guard<std::mutex> guard(lock_); }
  room_.notify_all();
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

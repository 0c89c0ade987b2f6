#include "dispatcher/lan/tcp_connector.h"

#include <algorithm>
#include <cstdlib>

#include "dispatcher/core/traceable.h"

namespace sockets {

// "box:4001" gives box and 4001, while "box:" and "box:80x" are refused. The first colon splits
// the text, so a numeric IPv6 address cannot be given. On failure host has been changed already,
// but port has not.
bool SplitAddress(const std::string& address, std::string& host, uint16_t& port) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) {
    host = address;
    port = kDefaultPort;
    return true;
  }
  host = address.substr(0, colon);
  const std::string digits = address.substr(colon + 1);
  char* end = nullptr;
  unsigned long value = std::strtoul(digits.c_str(), &end, 10);
  // strtoul accepts a sign and turns "-1" into a huge number, which the upper limit catches.
  if (digits.empty() || *end != '\0' || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

TcpConnector::TcpConnector(std::string passphrase) : passphrase_(std::move(passphrase)) {}

TcpConnector::~TcpConnector() { Disconnect(); }

void TcpConnector::Log(int level, const std::string& text) {
  if (sink_) sink_->OnLog(level, text);
}

void TcpConnector::Connect(const std::string& address) {
  std::string host;
  uint16_t port = kDefaultPort;
  if (!SplitAddress(address, host, port))
    throw SocketException("Invalid port in server address '" + address + "'.", -1);
  Disconnect();
  receiveBuffer_.Clear();
  resyncing_ = false;
  faults_ = decryptFaults_ = 0;
  silent_ = false;
  socket_.SetAddress(host, port);
  // A peer that takes nothing for two heartbeats is as good as gone.
  socket_.SetSendDeadlineMs(static_cast<int>(std::max<uint32_t>(2 * heartbeatMs_, 1000)));
  socket_.AddEventSink(&socketEvent_);
  socket_.Connect(-1);
  const uint32_t tick = ::tick_ms();
  register_timer(heartbeatMs_ / tick, &heartbeatTimer_, nullptr);
  register_timer(2 * heartbeatMs_ / tick, &receiveTimer_, nullptr);
  timersRegistered_ = true;
}

void TcpConnector::Disconnect() {
  if (timersRegistered_) {
    unregister_timer(&heartbeatTimer_);
    unregister_timer(&receiveTimer_);
    timersRegistered_ = false;
  }
  socket_.Disconnect();
  socket_.RemoveEventSink(&socketEvent_);
}

Bytes TcpConnector::BuildFrame(const Bytes& payload) const {
  // An empty payload stays empty, so heartbeats and line changes go out as bare frames even with
  // encryption on.
  if (encryptionOn_ && !payload.empty()) {
    Bytes cipher = cipher_.Encrypt(payload, passphrase_);
    return sockets::BuildFrame(kStartToDevice, channelNumber_, controlLines_, cipher.data(), cipher.size());
  }
  return sockets::BuildFrame(kStartToDevice, channelNumber_, controlLines_, payload.data(), payload.size());
}

// Returns the bytes written including the framing, not the payload size. An empty payload takes
// the first branch and still makes one frame, which the loop below would not.
int TcpConnector::Send(const Bytes& payload) {
  // The device takes frames of at most kMaxPayload bytes: a larger block
  // goes out in several frames, in order, under one lock.
  const size_t limit = kMaxPayload - 8;  // room for the padding
  if (payload.size() <= limit) {
    Bytes frame = BuildFrame(payload);
    if (logLevel_ > 3) Log(4, "HIDDEV->LAN: " + tools::trace_dump_text(frame.data(), frame.size()));
    return socket_.Write(frame);
  }
  Bytes all;
  // With a limit of L, a payload of 2L + 1 bytes goes out as parts of L, L and 1, each enciphered
  // on its own.
  for (size_t at = 0; at < payload.size(); at += limit) {
    Bytes part(payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + limit)));
    Bytes frame = BuildFrame(part);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  if (logLevel_ > 3) Log(4, "HIDDEV->LAN: " + tools::trace_dump_text(all.data(), all.size()));
  return socket_.Write(all);
}

void TcpConnector::SetLines(bool rts, bool dtr) {
  const uint8_t lines = uint8_t((rts ? 0x01 : 0) | (dtr ? 0x02 : 0));
  // Only a change is sent. A change made while disconnected is kept and goes out with the next
  // frame, since each frame carries the lines.
  if (controlLines_.exchange(lines) == lines) return;
  if (socket_.IsConnected()) Send({});
}

void TcpConnector::TrySendLines() {
  Bytes frame = BuildFrame({});
  if (logLevel_ > 3) Log(4, "HIDDEV->LAN: " + tools::trace_dump_text(frame.data(), frame.size()));
  socket_.TryWrite(frame);
}

void TcpConnector::SetStatusLines(uint8_t lines) {
  if (statusLines_.exchange(lines) != lines && sink_) sink_->OnModemStatusChanged();
}

void TcpConnector::OnSocketData(const Bytes& bytes) {
  if (logLevel_ > 3) Log(4, "LAN->HIDDEV: " + tools::trace_dump_text(bytes.data(), bytes.size()));
  receiveBuffer_.Append(bytes.data(), bytes.size());
  Frame frame;
  for (;;) {
    ParseFault fault = ParseFault::none;
    const bool got = receiveBuffer_.Next(frame, &fault);
    if (fault != ParseFault::none) {
      // One line when an episode begins, one with its count when it ends.
      ++faults_;
      if (!resyncing_) {
        resyncing_ = true;
        Log(2, std::string("ParseFrame(): ") + ParseFaultText(fault) + ", resynchronising");
      }
    }
    if (!got) break;
    if (resyncing_ && faults_ > 1)
      Log(2, "ParseFrame(): resynchronised after " + std::to_string(faults_) + " faults");
    resyncing_ = false;
    faults_ = 0;
    if (frame.channel != channelNumber_) continue;
    reset_timer(&receiveTimer_);
    if (silent_.exchange(false)) Log(2, "Channel " + std::to_string(channelNumber_) + " is heard again");
    SetStatusLines(frame.lines);
    if (frame.payload.empty()) continue;
    Bytes payload;
    if (encryptionOn_) {
      crypto::DecryptStatus status;
      payload = cipher_.Decrypt(frame.payload, passphrase_, &status);
      if (status != crypto::DecryptStatus::ok) {
        // A wrong passphrase fails every frame: the first says why, the
        // next good one says how many went.
        if (decryptFaults_++ == 0) {
          if (status == crypto::DecryptStatus::not_block_multiple) {
            Log(2, "Decrypt(): cipher text of " + std::to_string(frame.payload.size()) +
                       " bytes is not a multiple of 8; payload dropped");
          } else {
            Log(2, "Decrypt(): padding byte out of range (wrong passphrase or damaged data); payload dropped");
          }
        }
        continue;
      }
      if (decryptFaults_ > 1) Log(2, "Decrypt(): " + std::to_string(decryptFaults_) + " payloads dropped in all");
      decryptFaults_ = 0;
    } else {
      payload = std::move(frame.payload);
    }
    if (!payload.empty() && sink_) {
      delivering_ = true;
      sink_->OnData(payload);
      delivering_ = false;
      // A wait for the reader is not silence of the device.
      reset_timer(&receiveTimer_);
    }
  }
}

void TcpConnector::OnSocketConnection(bool connected) {
  if (connected) {
    try {
      TrySendLines();
    } catch (...) {
    }
  } else {
    // Bytes of a frame cut off by the loss must not join the next
    // connection's stream. This runs on the receive thread, or after it
    // has ended.
    receiveBuffer_.Clear();
    resyncing_ = false;
  }
  if (sink_) sink_->OnConnectionChanged(connected);
}

void TcpConnector::transmitTimerHandler() {
  try {
    TrySendLines();
  } catch (const SocketException& e) {
    Log(4, "transmitTimerHandler(): Socket Exception occurred: " + e.message());
  } catch (...) {
    Log(4, "transmitTimerHandler(): unknown error occurred.");
  }
}

void TcpConnector::receiveTimeoutHandler() {
  if (delivering_) return;
  if (!silent_.exchange(true))
    Log(2, "No frame of channel " + std::to_string(channelNumber_) + " for " + std::to_string(2 * heartbeatMs_) +
               " ms; CTS and DSR dropped");
  SetStatusLines(0);
}

}  // namespace sockets

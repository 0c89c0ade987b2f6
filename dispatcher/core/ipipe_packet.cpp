/*
 * Builds and parses the pipe's packets, whose header has a zero byte, the payload length with its
 * low byte first, and the command in byte 3.
 */
#include "dispatcher/core/ipipe_packet.h"

#include <algorithm>
#include <cstring>

namespace ipipe {
namespace {

std::string header(uint8_t command, size_t payloadLength) {
  std::string p(kHeader, '\0');
  p[1] = static_cast<char>(payloadLength & 0xFF);
  p[2] = static_cast<char>((payloadLength >> 8) & 0xFF);
  p[3] = static_cast<char>(command);
  return p;
}

}  // namespace

std::string data_packet(const void* data, size_t length) {
  size_t n = std::min(length, kDataPayload);
  std::string p = header(kData, n);
  // Data packets are padded to one fixed size, so the reader must take the byte count from the
  // length field.
  p.resize(kDataPacket, '\0');
  if (n) std::memcpy(&p[kHeader], data, n);
  return p;
}

std::string cts_packet(int cts) {
  std::string p = header(kCts, 1);
  p.push_back(static_cast<char>(cts & 0xFF));
  return p;
}

std::string line_packet(const LineSettings& s) {
  std::string p = header(kLineSettings, 7);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((s.baud >> (8 * i)) & 0xFF));
  p.push_back(static_cast<char>(s.dataBits));
  p.push_back(static_cast<char>(s.parity));
  p.push_back(static_cast<char>(s.stopBits));
  return p;
}

Incoming parse(const void* packet, size_t received) {
  Incoming in;
  const auto* b = static_cast<const uint8_t*>(packet);
  if (received < kHeader) {
    in.tooSmall = true;
    return in;
  }
  in.command = b[3];
  size_t claimed = b[1] | (static_cast<size_t>(b[2]) << 8);
  in.payload = b + kHeader;
  // A claimed length is cut to what arrived: 100 claimed with 10 received after the header gives
  // 10. The payload points into the caller's buffer.
  in.payloadLength = std::min(claimed, received - kHeader);
  // This depends on size alone, so check the command before using the line settings.
  if (received >= kHeader + 7) {
    in.hasLine = true;
    in.line.baud = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
    in.line.dataBits = b[8];
    in.line.parity = b[9];
    in.line.stopBits = b[10];
  }
  return in;
}

}  // namespace ipipe

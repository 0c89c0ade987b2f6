#pragma once
// Packets of the named-pipe endpoint, both directions: byte 0 is 0, bytes 1-2
// the payload length (little-endian), byte 3 the command, then the payload.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ipipe {

constexpr size_t kHeader = 4;
// Device data travels in fixed 34-byte packets of at most 30 data bytes.
constexpr size_t kDataPayload = 30;
constexpr size_t kDataPacket = kHeader + kDataPayload;
// The largest packet a client can describe (16-bit payload length).
constexpr size_t kMaxPacket = kHeader + 0xFFFF;

enum Command : uint8_t {
  kData = 1,          // both directions
  kApplyRts = 2,      // from the client
  kCts = 3,           // to the client
  kSetLine = 4,       // from the client: baud (4), data bits, parity, stop bits
  kQueryLine = 5,     // from the client
  kLineSettings = 6,  // to the client, answer to kQueryLine
};

struct LineSettings {
  uint32_t baud = 0;
  uint8_t dataBits = 0;
  uint8_t parity = 0;
  uint8_t stopBits = 0;
};

// One 34-byte data packet carrying the first min(length, 30) bytes.
std::string data_packet(const void* data, size_t length);
std::string cts_packet(int cts);
std::string line_packet(const LineSettings& s);

struct Incoming {
  bool tooSmall = false;   // fewer than 4 bytes arrived
  uint8_t command = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;  // header's length, at most what arrived after the header
  bool hasLine = false;      // kSetLine: the 7 setting bytes arrived
  LineSettings line;
};
Incoming parse(const void* packet, size_t received);

}  // namespace ipipe

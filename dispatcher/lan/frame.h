#pragma once
// The LAN device's frame: start byte, 0x01, channel, line byte, 2 bytes, a
// 32-bit big-endian payload length, the payload and two check bytes.
// Pure functions and a small parser; no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sockets {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kStartToDevice = 0x21;
inline constexpr uint8_t kStartFromDevice = 0x12;
inline constexpr size_t kFrameOverhead = 12;  // 10 header bytes, 2 check bytes
inline constexpr uint32_t kDefaultPort = 9100;
// No channel of a LAN device carries anything near this in one frame; a
// larger length field is damage, not data, and never makes us buffer it.
inline constexpr uint32_t kMaxPayload = 64 * 1024;

// Check bytes A and B over `length` bytes.
std::pair<uint8_t, uint8_t> CheckBytes(const uint8_t* data, size_t length);

// A whole frame around an already enciphered (or plain) payload.
Bytes BuildFrame(uint8_t start, uint8_t channel, uint8_t lines, const uint8_t* payload, size_t length);

struct Frame {
  uint8_t channel = 0;
  uint8_t lines = 0;
  Bytes payload;  // as on the wire (still enciphered when encryption is on)
};

// What the parser stepped over since the last call, so that the caller can
// log each incident once.
enum class ParseFault {
  none,
  garbage,        // bytes before a start byte
  bad_check,      // check bytes or byte 1 wrong: resynchronised
  huge_length,    // length field above kMaxPayload: resynchronised
};

const char* ParseFaultText(ParseFault fault);

// Collects received bytes and yields whole frames that start with `start`.
// Memory stays bounded: at most one frame under assembly is kept. The work
// stays bounded per received byte even on hostile input: a candidate header
// is checked in constant time (running check sums over the buffer), so that
// headers planted every few bytes with long lengths cost no more than any
// other bytes.
class FrameParser {
 public:
  explicit FrameParser(uint8_t start) : start_(start) { Clear(); }

  void Append(const uint8_t* data, size_t length);
  // True with a frame in `out`; false when more bytes are needed. Faults met
  // on the way are reported through `fault` (the first one, which caused
  // the rest; set it to none before the call).
  bool Next(Frame& out, ParseFault* fault = nullptr);
  void Clear() {
    buffer_.clear();
    head_ = 0;
    origin_ = 0;
    sumA_.assign(1, 0);
    sumB_.assign(1, 0);
  }
  size_t Buffered() const { return buffer_.size() - head_; }

 private:
  void Compact();
  // Check bytes A and B of buffer_[from, to) from the running sums.
  std::pair<uint8_t, uint8_t> RangeCheck(size_t from, size_t to) const;

  uint8_t start_;
  Bytes buffer_;
  size_t head_ = 0;  // consumed bytes at the front, dropped in bulk
  // sumA_[k]: XOR of buffer_[0, k); sumB_[k]: XOR of buffer_[i] rotated
  // left by (origin_ + i) mod 8, for i < k. origin_ counts the bytes dropped
  // from the front, so that rotations keep their stream position.
  Bytes sumA_, sumB_;
  size_t origin_ = 0;
};

// "12 01 ..." for logs.
std::string HexBytes(const uint8_t* data, size_t length);

}  // namespace sockets

#pragma once
// The LAN device's frame as it stands on the wire, written here from its
// description alone, so that tests of kolvane's LAN path and of lansim (both
// built on kolvane's own frame codec) have a side that shares nothing with
// that codec: start byte (0x12 from the device, 0x21 towards it), 0x01, the
// channel, the line byte, two bytes (0x000F towards the device), the payload
// length in 32 bits big-endian, the payload, and check bytes A and B over all
// bytes before them.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lanwire {

using Bytes = std::vector<uint8_t>;

// A and B start as the first byte; for each following byte c: A ^= c, and B
// is rotated right by one bit, then B ^= c.
inline std::pair<uint8_t, uint8_t> check(const uint8_t* p, size_t n) {
  uint8_t a = p[0], b = p[0];
  for (size_t i = 1; i < n; ++i) {
    a ^= p[i];
    b = static_cast<uint8_t>(static_cast<uint8_t>((b >> 1) | (b << 7)) ^ p[i]);
  }
  return {a, b};
}

inline Bytes frame(uint8_t start, uint8_t channel, uint8_t lines, uint16_t word, const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes f;
  f.reserve(payload.size() + 12);
  for (uint8_t b : {start, uint8_t(0x01), channel, lines, uint8_t(word >> 8), uint8_t(word), uint8_t(n >> 24),
                    uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})
    f.push_back(b);
  for (char c : payload) f.push_back(static_cast<uint8_t>(c));
  auto [a, b] = check(f.data(), f.size());
  f.push_back(a);
  f.push_back(b);
  return f;
}
// What a device sends.
inline Bytes device_frame(uint8_t channel, uint8_t lines, const std::string& payload) {
  return frame(0x12, channel, lines, 0, payload);
}
// What the dispatcher sends.
inline Bytes host_frame(uint8_t channel, uint8_t lines, const std::string& payload) {
  return frame(0x21, channel, lines, 0x000F, payload);
}

struct Frame {
  uint8_t start = 0, one = 0, channel = 0, lines = 0;
  uint16_t word = 0;
  std::string payload;
  bool checked = false;  // both check bytes right
};

// Frames from a connected stream socket, taken apart by the layout above
// (no resynchronisation: a test wants to see each frame as it came).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next frame; false when none came within `timeout`.
  bool next(Frame& f, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (in_.size() >= 12) {
        const size_t n = (size_t(in_[6]) << 24) | (size_t(in_[7]) << 16) | (size_t(in_[8]) << 8) | in_[9];
        if (n <= kLargest && in_.size() >= n + 12) {
          f.start = in_[0];
          f.one = in_[1];
          f.channel = in_[2];
          f.lines = in_[3];
          f.word = static_cast<uint16_t>((in_[4] << 8) | in_[5]);
          f.payload.assign(in_.begin() + 10, in_.begin() + 10 + static_cast<long>(n));
          f.checked = check(in_.data(), n + 10) == std::make_pair(in_[n + 10], in_[n + 11]);
          in_.erase(in_.begin(), in_.begin() + static_cast<long>(n + 12));
          return true;
        }
        if (n > kLargest) {
          // A length no test sends: hand over the header alone.
          f = Frame{in_[0], in_[1], in_[2], in_[3], static_cast<uint16_t>((in_[4] << 8) | in_[5]), {}, false};
          length_ = n;
          in_.erase(in_.begin(), in_.begin() + 10);
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      uint8_t buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in_.insert(in_.end(), buf, buf + got);
    }
  }
  // The length field of the last frame handed over as a header alone.
  size_t oversized_length() const { return length_; }

 private:
  static constexpr size_t kLargest = 1 << 20;
  int fd_;
  Bytes in_;
  size_t length_ = 0;
};

}  // namespace lanwire

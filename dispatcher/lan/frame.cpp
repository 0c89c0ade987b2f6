/*
 * Builds and takes apart the frames exchanged with a LAN device. BuildFrame wraps a payload in a
 * header and two check bytes; FrameParser collects received bytes and Next cuts frames out of
 * them, using the same CheckBytes to reject damage. Bad input moves the parser on to the next
 * start byte, while an incomplete frame stays buffered for a later call.
 */
#include "dispatcher/lan/frame.h"

#include <algorithm>
#include <cstdio>

namespace sockets {

// A is the plain XOR; B is rotated right by one bit before each XOR, so it also depends on byte
// order. For 01 02, A is 03 and B is 80 XOR 02 = 82.
std::pair<uint8_t, uint8_t> CheckBytes(const uint8_t* data, size_t length) {
  if (length == 0) return {0, 0};
  uint8_t a = data[0], b = data[0];
  for (size_t i = 1; i < length; ++i) {
    a ^= data[i];
    b = uint8_t((b >> 1) | (b << 7));
    b ^= data[i];
  }
  return {a, b};
}

Bytes BuildFrame(uint8_t start, uint8_t channel, uint8_t lines, const uint8_t* payload, size_t length) {
  Bytes f;
  f.reserve(length + kFrameOverhead);
  const uint32_t l = uint32_t(length);
  f.insert(f.end(), {start, 0x01, channel, lines, 0x00, 0x0F, uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8),
                     uint8_t(l)});
  if (length) f.insert(f.end(), payload, payload + length);
  // Taken before either check byte is appended, so they cover exactly header and payload.
  auto [a, b] = CheckBytes(f.data(), f.size());
  f.push_back(a);
  f.push_back(b);
  return f;
}

const char* ParseFaultText(ParseFault fault) {
  switch (fault) {
    case ParseFault::none: return "no fault";
    case ParseFault::garbage: return "bytes before the start byte dropped";
    case ParseFault::bad_check: return "frame with wrong check bytes or version byte skipped";
    case ParseFault::huge_length: return "frame length field beyond the limit skipped";
  }
  return "unknown";
}

void FrameParser::Compact() {
  if (head_ == 0) return;
  if (head_ >= buffer_.size()) {
    buffer_.clear();
  } else {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  }
  head_ = 0;
}

bool FrameParser::Next(Frame& out, ParseFault* fault) {
  out = Frame{};
  auto note = [&](ParseFault f) {
    if (fault && *fault == ParseFault::none) *fault = f;
  };
  for (;;) {
    const uint8_t* base = buffer_.data() + head_;
    const size_t have = buffer_.size() - head_;
    const uint8_t* s = std::find(base, base + have, start_);
    if (s == base + have) {
      if (have) note(ParseFault::garbage);
      buffer_.clear();
      head_ = 0;
      return false;
    }
    if (s != base) {
      note(ParseFault::garbage);
      head_ += size_t(s - base);
      continue;
    }
    if (have < kFrameOverhead) break;
    const uint32_t l = uint32_t(base[6]) << 24 | uint32_t(base[7]) << 16 | uint32_t(base[8]) << 8 | base[9];
    // Tested before waiting for the payload, or a damaged length would stall the parser until that
    // many bytes came.
    if (l > kMaxPayload) {
      note(ParseFault::huge_length);
      head_ += 1;
      continue;
    }
    // With l = 3 a frame takes 15 bytes: payload at 10 to 12, check bytes at 13 and 14.
    if (have < l + kFrameOverhead) break;
    auto [a, b] = CheckBytes(base, 10 + l);
    if (base[1] != 0x01 || base[10 + l] != a || base[11 + l] != b) {
      note(ParseFault::bad_check);
      // Skips one byte only, as a real frame may begin inside the rejected one.
      head_ += 1;
      continue;
    }
    out.channel = base[2];
    out.lines = base[3];
    out.payload.assign(base + 10, base + 10 + l);
    head_ += l + kFrameOverhead;
    // Drop consumed bytes in bulk, not per frame.
    if (head_ > 4096 || head_ == buffer_.size()) Compact();
    return true;
  }
  Compact();
  return false;
}

std::string HexBytes(const uint8_t* data, size_t length) {
  std::string s;
  s.reserve(length * 3);
  // Room for a space, two digits and the terminator.
  char b[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  return s;
}

}  // namespace sockets

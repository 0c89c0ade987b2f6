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

namespace {

uint8_t rotl(uint8_t v, unsigned n) {
  n &= 7;
  return n ? uint8_t((v << n) | (v >> (8 - n))) : v;
}

uint8_t rotr(uint8_t v, unsigned n) { return rotl(v, 8 - (n & 7)); }

}  // namespace

void FrameParser::Append(const uint8_t* data, size_t length) {
  const size_t at = buffer_.size();
  buffer_.insert(buffer_.end(), data, data + length);
  sumA_.resize(buffer_.size() + 1);
  sumB_.resize(buffer_.size() + 1);
  for (size_t i = at; i < buffer_.size(); ++i) {
    sumA_[i + 1] = sumA_[i] ^ buffer_[i];
    sumB_[i + 1] = sumB_[i] ^ rotl(buffer_[i], static_cast<unsigned>((origin_ + i) & 7));
  }
}

std::pair<uint8_t, uint8_t> FrameParser::RangeCheck(size_t from, size_t to) const {
  // CheckBytes rotates B right once per later byte: byte i ends up rotated
  // right by (to - 1 - i), which is the left rotation by the absolute
  // position undone by a right rotation by the last byte's position.
  const uint8_t a = sumA_[to] ^ sumA_[from];
  const uint8_t b = rotr(uint8_t(sumB_[to] ^ sumB_[from]), static_cast<unsigned>((origin_ + to - 1) & 7));
  return {a, b};
}

void FrameParser::Compact() {
  if (head_ == 0) return;
  if (head_ >= buffer_.size()) {
    origin_ += buffer_.size();
    buffer_.clear();
    sumA_.assign(1, 0);
    sumB_.assign(1, 0);
  } else {
    const auto n = static_cast<std::ptrdiff_t>(head_);
    origin_ += head_;
    buffer_.erase(buffer_.begin(), buffer_.begin() + n);
    sumA_.erase(sumA_.begin(), sumA_.begin() + n);
    sumB_.erase(sumB_.begin(), sumB_.begin() + n);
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
      head_ = buffer_.size();
      Compact();
      return false;
    }
    if (s != base) {
      note(ParseFault::garbage);
      head_ += size_t(s - base);
      continue;
    }
    // The version byte first: most damage fails it without waiting for a
    // length's worth of bytes.
    if (have >= 2 && base[1] != 0x01) {
      note(ParseFault::bad_check);
      head_ += 1;
      continue;
    }
    if (have < kFrameOverhead) break;
    const uint32_t l = uint32_t(base[6]) << 24 | uint32_t(base[7]) << 16 | uint32_t(base[8]) << 8 | base[9];
    if (l > kMaxPayload) {
      note(ParseFault::huge_length);
      head_ += 1;
      continue;
    }
    if (have < l + kFrameOverhead) break;
    auto [a, b] = RangeCheck(head_, head_ + 10 + l);
    if (base[10 + l] != a || base[11 + l] != b) {
      note(ParseFault::bad_check);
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

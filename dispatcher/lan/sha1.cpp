/*
 * Computes a SHA-1 digest over input that arrives in pieces of any size. add gathers bytes in a
 * 64-byte buffer and hands each full one to block, which folds it into the five state words.
 * finish pads through add itself, writes the words out and resets the object for the next message.
 * The running state has no lock, so calls on one object must not overlap.
 */
#include "dispatcher/lan/sha1.h"

#include <algorithm>
#include <cstring>

namespace Quennet {

namespace {
// n must lie from 1 to 31, because a shift by 32 is undefined; the callers use 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

SHA1::SHA1() { reset(); }

SHA1::~SHA1() {
  // The state follows from the passphrase; leave nothing of it behind.
  volatile uint8_t* p = buffer_;
  for (size_t i = 0; i < sizeof buffer_; ++i) p[i] = 0;
}

void SHA1::reset() {
  h_[0] = 0x67452301u;
  h_[1] = 0xEFCDAB89u;
  h_[2] = 0x98BADCFEu;
  h_[3] = 0x10325476u;
  h_[4] = 0xC3D2E1F0u;
  bits_ = 0;
  used_ = 0;
}

void SHA1::block(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void SHA1::add(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bits_ += uint64_t(length) * 8;
  while (length > 0) {
    // With 60 bytes buffered, adding 10 copies 4, processes the full block, and leaves 6 for the
    // next one.
    size_t n = std::min(length, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
    p += n;
    length -= n;
    if (used_ == sizeof buffer_) {
      block(buffer_);
      used_ = 0;
    }
  }
}

SHA1::Digest SHA1::finish() {
  // Taken before the padding, because add counts the padding bytes into bits_ as well.
  const uint64_t bits = bits_;
  const uint8_t one = 0x80, zero = 0;
  // A 3-byte message becomes 4 bytes here, 52 zeros bring it to 56, and the length fills the
  // block. With 60 bytes buffered there is no room for the length, so the zeros run through the
  // end of this block and on to 56 in the next.
  add(&one, 1);
  while (used_ != 56) add(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  add(len, 8);
  Digest out;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
  reset();
  return out;
}

}  // namespace Quennet

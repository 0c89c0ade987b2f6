#pragma once
// SHA-1 (FIPS 180): derives the LAN device's cipher key from its passphrase.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Quennet {

class SHA1 {
 public:
  using Digest = std::array<uint8_t, 20>;

  SHA1();
  virtual ~SHA1();

  void add(const void* data, size_t length);
  void add(std::string_view text) { add(text.data(), text.size()); }
  // Pads, processes the last block and returns the digest; the object then
  // starts over.
  Digest finish();

  static Digest of(std::string_view text) {
    SHA1 h;
    h.add(text);
    return h.finish();
  }

 private:
  void reset();
  void block(const uint8_t* p);

  uint32_t h_[5];
  uint64_t bits_ = 0;
  uint8_t buffer_[64];
  size_t used_ = 0;
};

}  // namespace Quennet

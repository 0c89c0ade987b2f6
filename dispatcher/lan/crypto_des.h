#pragma once
// Payload cipher of the LAN device: DES (FIPS 46) in ECB mode with PKCS #5
// padding, keyed by the first 8 bytes of the SHA-1 digest of a passphrase.
// Both ends must hold the same passphrase.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<uint8_t>;
using DesKey = std::array<uint8_t, 8>;

// One DES block under `key` (parity bits ignored), for the ECB layer and
// for checks against published vectors.
class DesBlock {
 public:
  explicit DesBlock(const DesKey& key);
  ~DesBlock();
  DesBlock(const DesBlock&) = delete;
  DesBlock& operator=(const DesBlock&) = delete;
  uint64_t encrypt(uint64_t block) const { return crypt(block, false); }
  uint64_t decrypt(uint64_t block) const { return crypt(block, true); }

 private:
  uint64_t crypt(uint64_t block, bool decrypt) const;
  uint64_t subkeys_[16];  // 48 bits each
};

// The cipher key of `passphrase`: its SHA-1 digest's first 8 bytes.
DesKey DeriveKey(std::string_view passphrase);

enum class DecryptStatus {
  ok,
  not_block_multiple,  // the input is not a whole number of 8-byte blocks
  bad_padding,         // the last byte is 0 or larger than a block
};

class CryptoDES {
 public:
  virtual ~CryptoDES() = default;

  // Empty stays empty; otherwise padded to the next multiple of 8 (1 to 8
  // bytes added) and enciphered block by block.
  Bytes Encrypt(const Bytes& plaintext, std::string_view passphrase) const;
  // Empty stays empty. Input that is not a multiple of 8, or whose padding
  // byte is 0 or above 8, gives an empty result and the reason in `status`.
  Bytes Decrypt(const Bytes& ciphertext, std::string_view passphrase, DecryptStatus* status = nullptr) const;
  // The same with a key derived beforehand.
  static Bytes EncryptWithKey(const Bytes& plaintext, const DesKey& key);
  static Bytes DecryptWithKey(const Bytes& ciphertext, const DesKey& key, DecryptStatus* status = nullptr);
};

}  // namespace crypto

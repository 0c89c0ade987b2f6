// The LAN device's byte stream: frames cut out of it in pieces of the size
// the first byte picks (its lowest bit picks the start byte of either
// direction), every payload deciphered as when encryption is on and framed
// again; the whole input also as cipher text and as a passphrase.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatcher/lan/crypto_des.h"
#include "dispatcher/lan/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const crypto::DesKey key = crypto::DeriveKey("ABCDEFGHI:JKLMNOP");
  const uint8_t start = (data[0] & 1) ? sockets::kStartToDevice : sockets::kStartFromDevice;
  const size_t piece = (data[0] >> 1) % 64 + 1;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  sockets::FrameParser parser(start);
  sockets::Frame frame;
  for (size_t at = 0; at < length; at += piece) {
    parser.Append(stream + at, length - at < piece ? length - at : piece);
    for (;;) {
      sockets::ParseFault fault = sockets::ParseFault::none;
      const bool got = parser.Next(frame, &fault);
      (void)sockets::ParseFaultText(fault);
      if (!got) break;
      crypto::DecryptStatus status;
      const crypto::Bytes plain = crypto::CryptoDES::DecryptWithKey(frame.payload, key, &status);
      if (status == crypto::DecryptStatus::ok && plain.size() + 8 < frame.payload.size()) __builtin_trap();
      // What we send, the other end reads back.
      if (crypto::CryptoDES::DecryptWithKey(crypto::CryptoDES::EncryptWithKey(frame.payload, key), key) != frame.payload)
        __builtin_trap();
      // A frame we build from what was read parses back the same.
      const sockets::Bytes again =
          sockets::BuildFrame(start, frame.channel, frame.lines, frame.payload.data(), frame.payload.size());
      sockets::FrameParser other(start);
      other.Append(again.data(), again.size());
      sockets::Frame back;
      if (!other.Next(back) || back.channel != frame.channel || back.lines != frame.lines ||
          back.payload != frame.payload || other.Buffered() != 0)
        __builtin_trap();
      (void)sockets::HexBytes(again.data(), again.size());
    }
    if (parser.Buffered() > sockets::kMaxPayload + sockets::kFrameOverhead) __builtin_trap();
  }

  const crypto::Bytes cipher(stream, stream + length);
  (void)crypto::CryptoDES::DecryptWithKey(cipher, key);
  crypto::CryptoDES des;
  (void)des.Decrypt(cipher, std::string_view(reinterpret_cast<const char*>(stream), length));
  return 0;
}

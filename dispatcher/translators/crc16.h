#pragma once
// CRC-16/ARC: reflected polynomial 0xA001 (0x8005 unreflected), initial value
// 0, no final XOR, driven by a 256-entry table. Check value of "123456789":
// 0xBB3D.
#include <array>
#include <cstdint>
#include <string_view>

namespace translators {

constexpr std::array<uint16_t, 256> make_crc16_arc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

inline constexpr std::array<uint16_t, 256> kCrc16ArcTable = make_crc16_arc_table();

constexpr uint16_t crc16_arc_byte(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc >> 8) ^ kCrc16ArcTable[(crc ^ b) & 0xFF]);
}

constexpr uint16_t crc16_arc(uint16_t crc, std::string_view data) {
  for (char b : data) crc = crc16_arc_byte(crc, static_cast<uint8_t>(b));
  return crc;
}

static_assert(crc16_arc(0, "123456789") == 0xBB3D);

}  // namespace translators

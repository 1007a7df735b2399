/*
 * Decodes stored firmware bytes through a fixed substitution, looks up board keys, and computes
 * the two check values. The checksum runs its input through that substitution, while the CRC takes
 * the bytes as given.
 */
#include "firmware_codec.h"

namespace bx::simcard {

const std::array<uint8_t, 256>& unscramble_table() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    // 167 is odd, so the 256 results are all different; stored 0 gives 91 ^ 0x5A = 1.
    for (unsigned stored = 0; stored < 256; ++stored)
      t[stored] = static_cast<uint8_t>(((stored * 167u + 91u) % 256u) ^ 0x5Au);
    return t;
  }();
  return table;
}

uint32_t built_in_programming_key(uint16_t board) {
  if (board == 0x5E70) return 0x7A3C91E5u;
  if (board == 0x5A50) return 0x4D18B2C7u;
  if (board == 0x5B20) return 0x93E6057Au;
  return 0;
}

uint32_t plain_checksum(const uint8_t* stored, size_t size) {
  const std::array<uint8_t, 256>& t = unscramble_table();
  uint32_t sum = 0;
  // An odd last byte is left out, and empty input returns 0xFFFFFFFF.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint32_t word =
        static_cast<uint32_t>(t[stored[i]]) | (static_cast<uint32_t>(t[stored[i + 1]]) << 8);
    // Plain words 1 and 2 return 4.
    sum += 0xFFFFFFFFu - word;
  }
  return ~sum;
}

uint32_t crc32_of(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace bx::simcard

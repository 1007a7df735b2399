#pragma once
// What the card's bootloader knows of firmware images, written from the
// card's side: the byte substitution of plain payloads (stored -> plain), the
// programming keys it demands of the three boards that have built-in ones,
// the checksum of a plain payload, and the CRC-32 that stands in for the
// signature of a protected image. The defaults equal the driver's built-in
// ones (a test holds them equal).

#include <array>
#include <cstddef>
#include <cstdint>

namespace bx::simcard {

// The plain byte of each stored byte.
const std::array<uint8_t, 256>& unscramble_table();

// The built-in programming key of a board, 0 for others.
uint32_t built_in_programming_key(uint16_t board);

// Ones' complement of the sum of 0xFFFFFFFF - w over the complete 16-bit
// little-endian words of the unscrambled bytes.
uint32_t plain_checksum(const uint8_t* stored, size_t size);

// CRC-32 (reflected, polynomial 0xEDB88320, as zlib computes it).
uint32_t crc32_of(const uint8_t* data, size_t size);

}  // namespace bx::simcard

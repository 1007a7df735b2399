/*
 * Builds each number from single bytes with shifts, so the result does not depend on the host's
 * byte order and p needs no alignment. The signed and floating-point accessors go through the
 * unsigned one of their width, and the 64-bit ones through two 32-bit halves, low half first.
 */
#pragma once
// Explicit little-endian field access at byte offsets: the card's formats are
// read and written through these, never through struct overlays on the
// bytes. Callers check the length first.

#include <cstdint>
#include <cstring>

namespace bxtarvik {

// The bytes 34 12 (hex) read as 0x1234.
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to uint32_t before its shift; left as an int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t getI16(const uint8_t* p) { return static_cast<int16_t>(getU16(p)); }
inline int32_t getI32(const uint8_t* p) { return static_cast<int32_t>(getU32(p)); }
inline uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
inline int64_t getI64(const uint8_t* p) { return static_cast<int64_t>(getU64(p)); }
inline float getF32(const uint8_t* p) {
  const uint32_t bits = getU32(p);
  float value;
  // Copies the bit pattern unchanged; reading the integer through a float pointer would break the
  // aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline double getF64(const uint8_t* p) {
  const uint64_t bits = getU64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putI16(uint8_t* p, int16_t v) { putU16(p, static_cast<uint16_t>(v)); }
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putI32(uint8_t* p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }
inline void putU64(uint8_t* p, uint64_t v) {
  // The cast keeps the low 32 bits, which go first to match getU64.
  putU32(p, static_cast<uint32_t>(v));
  putU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void putI64(uint8_t* p, int64_t v) { putU64(p, static_cast<uint64_t>(v)); }
inline void putF32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  putU32(p, bits);
}
inline void putF64(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  putU64(p, bits);
}

}  // namespace bxtarvik

#include "link/firmware_keys.h"

namespace bxtarvik {
namespace {

// An affine map of the byte values (odd factor: one-to-one) mixed with a
// constant; neither the identity nor its own inverse.
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(((b * 167u + 91u) & 0xFFu) ^ 0x5Au);
  return t;
}

constexpr FirmwareKeys kBuiltInFirmwareKeys{makeTable(), 0x7A3C91E5u, 0x4D18B2C7u, 0x93E6057Au};

}  // namespace

const FirmwareKeys& builtInFirmwareKeys() { return kBuiltInFirmwareKeys; }

uint32_t builtInProgrammingKey(uint16_t boardId, const FirmwareKeys& keys) {
  switch (boardId) {
    case 0x5E70: return keys.programmingKeyQn70;
    case 0x5A50: return keys.programmingKeyQmx50;
    case 0x5B20: return keys.programmingKeyQ420;
    default: return 0;
  }
}

}  // namespace bxtarvik

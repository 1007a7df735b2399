#pragma once
// The constants of plain firmware images: the byte substitution their producer
// applies to the payload (we hold its inverse) and the programming keys of the
// three boards whose images may lack a key tag. Secrets of the image format:
// never logged, shown in an error or written to a file. The built-in defaults
// can be replaced from settings by the update job.

#include <array>
#include <cstdint>

namespace bxtarvik {

struct FirmwareKeys {
  std::array<uint8_t, 256> unscrambleTable{};  // stored byte -> plain byte; a permutation
  uint32_t programmingKeyQn70 = 0;             // board 0x5E70
  uint32_t programmingKeyQmx50 = 0;            // board 0x5A50
  uint32_t programmingKeyQ420 = 0;             // board 0x5B20
};

const FirmwareKeys& builtInFirmwareKeys();

// The built-in programming key of a board, 0 for a board without one.
uint32_t builtInProgrammingKey(uint16_t boardId, const FirmwareKeys& keys);

}  // namespace bxtarvik

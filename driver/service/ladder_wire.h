#pragma once
// What the ladder's messages mean to the driver: who keeps the registers in
// step, the requests a ladder program makes of the host, the texts of its
// stop reasons and the rounding of an integer word.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/ladder_messages.h"

namespace bxtarvik {

// Who keeps the registers in step: the motion stream does on cards that
// carry the exchange block in their packets, the bridge on every other one.
inline bool ladderRegistersInStream(uint8_t protocolGeneration, uint16_t firmwareNumber) {
  return protocolGeneration == 1 && firmwareNumber > 0x1003;
}

struct LadderRequest {
  int hostCommand = 0;  // 0 none
  std::string commandText;
  int auxIndex = -1;  // -1 none
  std::string name;
  std::string refusal;
};

LadderRequest decodeLadderRequest(uint32_t type, uint32_t argument, const std::array<std::string, 4>& mdi);

const char* ladderStopReasonText(int32_t reason);

// The rounding of a word for a 32-bit integer write: nearest, ties to even,
// clamped to the int32 range. The value must not be NaN.
int32_t ladderIntegerWord(double value);

}  // namespace bxtarvik

#pragma once
// Torch height control on the card: THC_ON, which hands Z to the card with
// its limits (answered, or refused with a code), and the THC_PARAMS block
// every motion packet carries with the runtime parameters.

#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"
#include "wire/frame_header.h"

namespace bxtarvik {

struct ThcOnRequest {
  uint32_t motorMask = 0;
  int32_t delayMs = 0;
  float correctionUp = 0;
  float correctionDown = 0;
  float antiDive = 0;
  uint8_t zMotor = 0;
};
constexpr size_t kThcOnSize = 80;
void encodeThcOnRequest(uint8_t* out, const ThcOnRequest& request);

// The card's answer to THC_ON. Fails for any other datagram (under 8 bytes,
// another magic or another base id).
struct ThcOnAnswer {
  bool refused = false;
  bool hasCode = false;  // a refusal of 12 bytes or more carries its code
  int32_t code = 0;
};
DecodeStatus decodeThcOnAnswer(const uint8_t* data, size_t length, ThcOnAnswer& out);

// The THC_PARAMS block of a motion packet.
constexpr uint32_t kThcParamsBase = 4;           // always set
constexpr uint32_t kThcParamsOn = 2;             // THC requested or active
constexpr uint32_t kThcParamsAutoReference = 1;  // the target voltage is sampled
struct ThcParamsBlock {
  uint32_t flags = 0;
  float accelFactor = 0;
  float autoRefSamples = 0;
  float autoRefVarV = 0;
  float recoveryPct = 0;
  float operatingPct = 0;
  float deadbandV = 0;
  float tipMultiplier = 0;
  float targetV = 0;
  float speedPct = 0;
};
constexpr size_t kThcParamsSize = 48;
void encodeThcParams(uint8_t* out, const ThcParamsBlock& block);

}  // namespace bxtarvik

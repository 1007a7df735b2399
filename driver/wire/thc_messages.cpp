/*
 * Writes the THC_ON request and the THC_PARAMS block at fixed offsets and reads the card's answer
 * to THC_ON. Both encoders clear the whole block first, so bytes without a field go out as 0; the
 * caller's buffer must hold kThcOnSize or kThcParamsSize bytes.
 */
#include "wire/thc_messages.h"

#include <cstring>

namespace bxtarvik {

void encodeThcOnRequest(uint8_t* out, const ThcOnRequest& request) {
  std::memset(out, 0, kThcOnSize);
  putHeader(out, msg::THC_ON);
  putU32(out + 8, request.motorMask);
  putI32(out + 32, request.delayMs);
  putF32(out + 44, request.correctionUp);
  putF32(out + 48, request.correctionDown);
  putF32(out + 56, request.antiDive);
  out[72] = 1;
  out[73] = request.zMotor;
}

DecodeStatus decodeThcOnAnswer(const uint8_t* d, size_t length, ThcOnAnswer& out) {
  if (!hasFrameMagic(d, length)) return DecodeStatus::fail("not a card datagram");
  const uint32_t word = getU32(d + 4);
  if (baseId(word) != msg::THC_ON) return DecodeStatus::fail("not an answer to THC_ON");
  // Resetting out clears the code of an earlier refusal; on the failures above, out is left
  // untouched.
  out = ThcOnAnswer{};
  out.refused = (word & ERROR_BIT) != 0;
  out.hasCode = out.refused && length >= 12;
  if (out.hasCode) out.code = getI32(d + 8);
  return DecodeStatus::ok();
}

// convertToV0Layout copies bytes 12..31 and 32..47 of this block by position, so moving a field
// here also changes the V0 packet.
void encodeThcParams(uint8_t* out, const ThcParamsBlock& b) {
  std::memset(out, 0, kThcParamsSize);
  putHeader(out, msg::THC_PARAMS);
  putU32(out + 8, b.flags);
  putF32(out + 12, b.accelFactor);
  putF32(out + 16, b.autoRefSamples);
  putF32(out + 20, b.autoRefVarV);
  putF32(out + 24, b.recoveryPct);
  putF32(out + 28, b.operatingPct);
  putF32(out + 32, b.deadbandV);
  putF32(out + 36, b.tipMultiplier);
  putF32(out + 40, b.targetV);
  putF32(out + 44, b.speedPct);
}

}  // namespace bxtarvik

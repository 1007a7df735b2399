/*
 * Lays out the two axis messages field by field at fixed byte offsets in the caller's 208-byte
 * buffer; the configuration encoder builds on the gains encoder, and bytes no field covers go out
 * as zero.
 */
#include "wire/axis_config_messages.h"

#include <cstring>

#include "wire/frame_header.h"

namespace bxtarvik {

void encodeAxisPid(const AxisPid& r, uint8_t* out) {
  std::memset(out, 0, kAxisMessageBytes);
  putHeader(out, msg::SET_AXIS_PID);
  putU16(out + 8, r.motor);
  putU32(out + 12, r.enabled);
  // The eight gains fill bytes 16 to 47; 48 to 83 stay zero from the memset.
  for (size_t i = 0; i < r.gains.size(); ++i) putI32(out + 16 + 4 * i, r.gains[i]);
  putI32(out + 84, r.maxFollowingError);
}

void encodeAxisConfig(const AxisConfig& r, uint8_t* out) {
  encodeAxisPid(r.pid, out);
  // The call above clears the whole buffer and writes the other message's id, so it has to run
  // first; here the id is replaced.
  putU32(out + 4, msg::SET_AXIS_CFG);
  putI32(out + 88, r.outputKind);
  putI32(out + 92, r.motor);
  putF32(out + 96, r.inputGain);
  putI32(out + 100, r.feedbackSrc);
  putI32(out + 104, r.feedbackId);
  putF32(out + 108, r.feedbackGain);
  putI32(out + 112, r.outputType);
  putI32(out + 116, r.outputId);
  putI32(out + 120, r.driveId);
  for (size_t i = 0; i < r.pins.size(); ++i) putU16(out + 124 + 2 * i, r.pins[i]);
  putI32(out + 132, r.backlash);
  putI32(out + 136, r.backlashSpeed);
  putF32(out + 140, r.scale);
  putF32(out + 144, r.acceleration);
  putF32(out + 148, r.deceleration);
  putF32(out + 152, r.velocity);
  putI32(out + 156, r.softLimitHigh);
  putU32(out + 160, r.softLimitLow);
  // Separate from the limit in r.pid, already written at byte 84.
  putI32(out + 168, r.maxFollowingError);
  putI32(out + 172, r.motionThreshold);
  putI32(out + 176, r.absoluteEncoderOffset);
  putU32(out + 180, r.absoluteEncoder);
  putI32(out + 184, r.alignmentThreshold);
  putI32(out + 188, r.alignmentVelocity);
  putU32(out + 204, r.signature);
}

}  // namespace bxtarvik

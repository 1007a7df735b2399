/*
 * Packs the session, arming and position requests, and unpacks the card's answer to the session
 * request. Requests are cleared before their fields are set, so unused bytes are sent as zero.
 */
#include "wire/session_messages.h"

#include <cstring>

#include "wire/frame_header.h"

namespace bxtarvik {

void encodeSessionRequest(const SessionRequest& r, uint8_t* out) {
  std::memset(out, 0, kSessionRequestBytes);
  putHeader(out, msg::SET_SESSION_ID);
  putU32(out + 8, r.sessionId);
  putU32(out + 12, r.periodMs);
  putU32(out + 16, r.hostWord);
}

DecodeStatus decodeSessionReply(const uint8_t* datagram, size_t length, SessionReplyFields& out) {
  if (datagram == nullptr) return DecodeStatus::fail("no datagram");
  uint8_t d[kSessionReplyBytes] = {};
  // Copying into a zeroed array lets the fixed offsets below be read whatever the length: a
  // 48-byte answer gives firmware and firmwareValid as 0. Bytes past 112 are ignored.
  std::memcpy(d, datagram, length < sizeof d ? length : sizeof d);
  out.key = getU32(d + 8);
  out.motorCount = getI32(d + 12);
  out.encoderCount = getI32(d + 16);
  out.adcCount = getI32(d + 20);
  out.dacCount = getI32(d + 24);
  out.stepgenCount = getI32(d + 28);
  out.countA = getI32(d + 32);
  out.countB = getI32(d + 36);
  out.firmware = getU32(d + 48);
  out.firmwareValid = getU32(d + 52);
  out.tickUs = getF32(d + 108);
  return DecodeStatus::ok();
}

void encodeEnableDrive(const EnableDriveRequest& r, uint8_t* out) {
  std::memset(out, 0, kEnableDriveRequestBytes);
  putHeader(out, msg::ENABLE_DRIVE);
  putU16(out + 8, r.arm ? 1 : 0);
  putU16(out + 10, 1);
  putU32(out + 12, r.sessionId);
  // A disarm sends an empty mask whatever motorMask holds.
  putU16(out + 16, r.arm ? r.motorMask : 0);
}

void encodeAxisPos(const AxisPosRequest& r, uint8_t* out) {
  std::memset(out, 0, kAxisPosRequestBytes);
  putHeader(out, msg::SET_AXISPOS);
  putI32(out + 8, r.motor);
  putF32(out + 12, r.position);
}

}  // namespace bxtarvik

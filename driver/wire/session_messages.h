#pragma once
// The session with the card: SET_SESSION_ID and its answer, ENABLE_DRIVE
// (arm and disarm), and SET_AXISPOS.

#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"

namespace bxtarvik {

struct SessionRequest {
  uint32_t sessionId = 0;
  uint32_t periodMs = 0;
  uint32_t hostWord = 0;
};
constexpr size_t kSessionRequestBytes = 32;
// Writes kSessionRequestBytes.
void encodeSessionRequest(const SessionRequest& r, uint8_t* out);

struct SessionReplyFields {
  uint32_t key = 0;
  int32_t motorCount = 0;
  int32_t encoderCount = 0;
  int32_t adcCount = 0;
  int32_t dacCount = 0;
  int32_t stepgenCount = 0;
  int32_t countA = 0;
  int32_t countB = 0;
  uint32_t firmware = 0;
  uint32_t firmwareValid = 0;  // 1 when firmware holds the card's number
  float tickUs = 0;
};
// Bytes the answer is read as; what the card did not send reads as zero.
constexpr size_t kSessionReplyBytes = 112;
DecodeStatus decodeSessionReply(const uint8_t* datagram, size_t length, SessionReplyFields& out);

struct EnableDriveRequest {
  bool arm = false;
  uint32_t sessionId = 0;
  uint16_t motorMask = 0;  // sent only when arming
};
constexpr size_t kEnableDriveRequestBytes = 20;
void encodeEnableDrive(const EnableDriveRequest& r, uint8_t* out);

struct AxisPosRequest {
  int32_t motor = 0;
  float position = 0;
};
constexpr size_t kAxisPosRequestBytes = 32;
void encodeAxisPos(const AxisPosRequest& r, uint8_t* out);

}  // namespace bxtarvik

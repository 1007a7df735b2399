/*
 * Validates the common header of a datagram and reports the result as a bool or a DecodeStatus.
 */
#include "wire/frame_header.h"

namespace bxtarvik {

bool FrameHeader::read(const uint8_t* data, size_t length, FrameHeader& out) {
  if (data == nullptr || length < kFrameHeaderBytes) return false;
  out.magic = getU32(data);
  if (out.magic != FRAME_MAGIC) return false;
  out.idWord = getU32(data + 4);
  // A refusal of 8 to 11 bytes is still accepted, with code 0.
  out.errorCode = (out.idWord & ERROR_BIT) != 0 && length >= kRefusalBytes ? getU32(data + 8) : 0;
  return true;
}

DecodeStatus decodeAnswer(const uint8_t* data, size_t length, FrameHeader& out) {
  if (!FrameHeader::read(data, length, out)) return DecodeStatus::fail("no frame header");
  return DecodeStatus::ok();
}

}  // namespace bxtarvik

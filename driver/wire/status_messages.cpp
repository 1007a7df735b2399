/*
 * Reads status datagrams at fixed byte offsets into plain structs. Both decodeSystemStatus
 * overloads share one body, while decodeMotorStatus skips the frame header and hands the rest to
 * parseMotorStatus, which walks a stream of type words and values. Message ids are not looked at
 * here, so the caller picks the decoder. The text of a CardMessage stays valid only as long as the
 * datagram's buffer does.
 */
#include "wire/status_messages.h"

#include <cstring>

#include "wire/byte_order.h"
#include "wire/frame_header.h"

namespace bxtarvik {

SystemStatus decodeSystemStatus(const uint8_t* datagram, size_t length) {
  // The failure result is dropped here, so a null datagram yields the default, all-zero status.
  SystemStatus s;
  decodeSystemStatus(datagram, length, s);
  return s;
}

DecodeStatus decodeSystemStatus(const uint8_t* datagram, size_t length, SystemStatus& s) {
  if (datagram == nullptr) return DecodeStatus::fail("no datagram");
  // The zeroed copy keeps every fixed offset below in bounds: 60 bytes received give a real timeB
  // (bytes 56..59) and a thcState of 0.
  uint8_t d[kSystemStatusSize] = {};
  std::memcpy(d, datagram, length < kSystemStatusSize ? length : kSystemStatusSize);
  s.received = length;
  s.bits = getU32(d + 8);
  for (size_t i = 0; i < 3; ++i) s.inputs[i] = getU32(d + 12 + 4 * i);
  for (size_t i = 0; i < 2; ++i) s.outputs[i] = getU32(d + 24 + 4 * i);
  s.fifoVectors = getI32(d + 36);
  s.cmdLevel = getU16(d + 40);
  s.capacity = getI32(d + 44);
  s.line = getI32(d + 48);
  s.timeA = getU32(d + 52);
  s.timeB = getI32(d + 56);
  s.thcState = getU32(d + 60);
  for (size_t j = 0; j < 16; ++j) s.spindleRpm[j] = getF32(d + 64 + 4 * j);
  s.extendedError = getU16(d + 128);
  s.executedVector = getI32(d + 200);
  s.syncPending = getU16(d + 204);
  s.syncRefused = getU16(d + 206);
  s.syncOutputs = getU64(d + 208);
  s.laserState = getU32(d + 216);
  s.laserDuty = getF32(d + 220);
  return DecodeStatus::ok();
}

bool parseMotorStatus(const uint8_t* payload, size_t length, MotorStatusValues& values) {
  // Only the masks are cleared. Old numbers stay in real and integer, so read a slot only when its
  // mask bit is set.
  values.mask.fill(0);
  size_t at = 0;
  while (at + 4 <= length) {
    const uint32_t word = getU32(payload + at);
    at += 4;
    const uint32_t type = word >> 28;
    // A word of type 0 ends the stream, so zero padding after the last value is accepted.
    if (type == 0) return true;
    if ((word & 0x0FF00000u) == 0 || type > 9) return false;
    const size_t size = type == 8 ? 2 : (type == 2 || type == 3 || type == 4 || type == 7) ? 8 : 4;
    // One value follows per set bit, lowest motor first: 0x20100005 is type 2 for motors 0 and 2,
    // so 16 bytes follow.
    for (int m = 0; m < kStatusMotors; ++m) {
      if ((word & (1u << m)) == 0) continue;
      if (at + size > length) return false;
      const auto slot = static_cast<size_t>(m);
      switch (size) {
        case 8:
          values.real[type][slot] = getF64(payload + at);
          break;
        case 4:
          values.integer[type][slot] = getI32(payload + at);
          break;
        default:
          values.integer[type][slot] = getU16(payload + at);
          break;
      }
      values.mask[type] |= 1u << m;
      at += size;
    }
  }
  return true;
}

DecodeStatus decodeMotorStatus(const uint8_t* datagram, size_t length, MotorStatusValues& out) {
  if (datagram == nullptr || length <= kFrameHeaderBytes)
    return DecodeStatus::fail("no values after the header");
  if (!parseMotorStatus(datagram + kFrameHeaderBytes, length - kFrameHeaderBytes, out))
    return DecodeStatus::fail("a value word out of range or a value past the end");
  return DecodeStatus::ok();
}

DecodeStatus decodeCardMessage(const uint8_t* datagram, size_t length, CardMessage& out) {
  if (datagram == nullptr || length < 11) return DecodeStatus::fail("no text after the length word");
  const size_t available = length - 10;
  const uint16_t stated = getU16(datagram + 8);
  // With 20 bytes available, a stated 12 gives 12; a stated 0 or 50 gives all 20.
  const size_t n = stated != 0 && stated < available ? stated : available;
  out.text = std::string_view(reinterpret_cast<const char*>(datagram + 10), n);
  return DecodeStatus::ok();
}

}  // namespace bxtarvik

// The card's status messages over any bytes: SYSTEM_STATUS reads a short
// datagram as if zero-filled to 224 bytes, and MOTOR_STATUS either fails or
// names only motors 0-19.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/card_status.h"
#include "wire/status_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bxtarvik::SystemStatus s = bxtarvik::decodeSystemStatus(data, size);
  std::vector<uint8_t> padded(std::max<size_t>(size, bxtarvik::kSystemStatusSize), 0);
  if (size > 0) std::memcpy(padded.data(), data, size);
  const bxtarvik::SystemStatus p = bxtarvik::decodeSystemStatus(padded.data(), padded.size());
  if (s.bits != p.bits || s.fifoVectors != p.fifoVectors || s.line != p.line || s.laserState != p.laserState)
    std::abort();
  if (s.received != size) std::abort();
  bxtarvik::MotorStatusValues values;
  if (bxtarvik::parseMotorStatus(data, size, values)) {
    for (uint32_t mask : values.mask) {
      if (mask & ~0xFFFFFu) std::abort();
    }
  }
  // The whole datagram: the same values as its payload, never a payload of
  // nothing.
  bxtarvik::MotorStatusValues whole;
  const bool decoded = static_cast<bool>(bxtarvik::decodeMotorStatus(data, size, whole));
  if (decoded && (size <= 8 || !bxtarvik::parseMotorStatus(data + 8, size - 8, values))) std::abort();
  if (decoded && whole.mask != values.mask) std::abort();
  int code = 0;
  (void)bxtarvik::faultCauseText(s.bits, &code);
  return 0;
}

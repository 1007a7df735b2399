/*
 * Lays each configuration record into the caller's buffer at fixed byte offsets. Each encoder
 * zeroes the whole message before it writes the header and fields, so gaps and skipped fields go
 * out as zero, and out must have room for the full size.
 */
#include "wire/config_messages.h"

#include <algorithm>
#include <cstring>

#include "wire/frame_header.h"

namespace bxtarvik {

size_t encodeMiscConfig(const MiscConfig& r, uint8_t* out) {
  // The clamped n, not encoderCount, sets the size, the count sent and the loop, so they agree and
  // the 64-element arrays are not overrun.
  const int n = std::clamp<int>(r.encoderCount, 0, kMiscConfigEncoders);
  const size_t size = miscConfigBytes(n);
  std::memset(out, 0, size);
  putHeader(out, msg::MISC_CONFIG);
  putF32(out + 8, r.dacScale);
  putU32(out + 12, r.flags);
  putU16(out + 16, r.sensorDebounceMs);
  putU16(out + 18, r.dacWatchdogMs);
  putU16(out + 22, static_cast<uint16_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    putI16(out + 24 + 2 * i, r.polarity[k]);
    // The debounce values start right after the n polarities: with n = 4, polarities fill bytes 24
    // to 31, debounces 32 to 39, and the message is 44 bytes.
    putU16(out + 24 + 2 * n + 2 * i, r.debounce[k]);
  }
  return size;
}

void encodeSpindleConfig(const SpindleConfig& r, uint8_t* out) {
  std::memset(out, 0, kSpindleConfigBytes);
  putHeader(out, msg::SET_SPINDLE_CFG);
  putU16(out + 8, r.count);
  // All 12 slots are written whatever count says.
  for (size_t n = 0; n < r.slots.size(); ++n) {
    const SpindleSlot& s = r.slots[n];
    putU16(out + 10 + 2 * n, s.kind);
    putU16(out + 34 + 2 * n, s.device);
    putU16(out + 58 + 2 * n, s.channel);
    putF32(out + 84 + 4 * n, s.scale);
    putU16(out + 132 + 2 * n, s.feedback ? 1 : 0);
    // Without feedback these three fields stay zero, even if the slot holds values.
    if (s.feedback) {
      putU16(out + 156 + 2 * n, s.feedbackIndex);
      putU32(out + 180 + 4 * n, s.countsPerRev);
      putU32(out + 228 + 4 * n, s.sampleMs);
    }
    putU16(out + 276 + 2 * n, s.outputs[0]);
    putU16(out + 300 + 2 * n, s.outputs[1]);
    putU16(out + 324 + 2 * n, s.outputs[2]);
  }
}

void encodeLaserConfig(const LaserConfig& r, uint8_t* out) {
  std::memset(out, 0, kLaserConfigBytes);
  putHeader(out, msg::SET_LASER_CFG);
  putU16(out + 8, r.enable);
  for (size_t i = 0; i < r.inputs.size(); ++i) putU16(out + 10 + 2 * i, r.inputs[i]);
}

void encodeAnalogOut(const AnalogOut& r, uint8_t* out) {
  std::memset(out, 0, kAnalogOutBytes);
  putHeader(out, msg::SET_ANALOG_OUT);
  putI32(out + 8, r.channel);
  putF32(out + 12, r.volts);
}

}  // namespace bxtarvik

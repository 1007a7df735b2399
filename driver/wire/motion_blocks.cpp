/*
 * Lays out records as little message blocks in a buffer the caller provides at full size. Each
 * encoder clears its block first, then writes header and fields at fixed offsets, so bytes no
 * field covers go out as zero.
 */
#include "wire/motion_blocks.h"

#include <cstring>

#include "wire/frame_header.h"

namespace bxtarvik {

void encodeSyncOutputsBlock(const SyncOutputChange* changes, int count, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(syncOutputsBlockBytes(count)));
  putHeader(out, msg::SYNC_OUTPUTS);
  putU32(out + 8, static_cast<uint32_t>(count));
  for (int e = 0; e < count; ++e) {
    const SyncOutputChange& c = changes[e];
    // Entries follow 12 bytes of header and count, 16 bytes apart: entry 2 begins at 12 + 32 = 44.
    uint8_t* q = out + 12 + 16 * e;
    putU32(q, c.vector);
    putU16(q + 4, c.kind);
    putU16(q + 6, c.word);
    putU32(q + 8, c.mask);
    putU32(q + 12, c.values);
  }
}

void encodeLaserPwmBlock(const LaserPwm& r, uint8_t* out) {
  std::memset(out, 0, kLaserPwmBlockBytes);
  putHeader(out, msg::LASER_PWM);
  putU32(out + 8, r.flags);
  putF32(out + 12, r.frequencyHz);
  putF32(out + 16, r.percent);
  putF32(out + 20, r.minPercent);
  putF32(out + 24, r.maxPercent);
  putU16(out + 28, r.pulseMs);
}

void encodeSetOutputs(const OldFirmwareChange& r, uint8_t* out) {
  std::memset(out, 0, kSetOutputsBytes);
  putHeader(out, msg::SET_OUTPUTS);
  putU32(out + 8, r.vector);
  putU32(out + 12, r.mask);
  putU32(out + 16, r.values);
}

}  // namespace bxtarvik

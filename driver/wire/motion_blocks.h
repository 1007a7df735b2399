#pragma once
// The optional blocks of a motion packet the stream worker appends:
// SYNC_OUTPUTS (output changes tied to a vector), LASER_PWM; and SET_OUTPUTS,
// the message that carries such a change to cards too old for the block.

#include <cstdint>

namespace bxtarvik {

struct SyncOutputChange {
  uint32_t vector = 0;
  uint16_t kind = 0;  // 0 card outputs, 1 ladder control bits
  uint16_t word = 0;  // kind 0: 0 outputs 0-31, 1 outputs 32-63
  uint32_t mask = 0;
  uint32_t values = 0;
};
constexpr int syncOutputsBlockBytes(int entries) { return 12 + 16 * entries; }
// Writes syncOutputsBlockBytes(count) bytes.
void encodeSyncOutputsBlock(const SyncOutputChange* changes, int count, uint8_t* out);

struct LaserPwm {
  uint32_t flags = 0;
  float frequencyHz = 0;
  float percent = 0;  // the power, or the test pulse's
  float minPercent = 0;
  float maxPercent = 0;
  uint16_t pulseMs = 0;
};
constexpr int kLaserPwmBlockBytes = 32;
void encodeLaserPwmBlock(const LaserPwm& r, uint8_t* out);

struct OldFirmwareChange {
  uint32_t vector = 0;
  uint32_t mask = 0;
  uint32_t values = 0;
};
constexpr int kSetOutputsBytes = 32;
void encodeSetOutputs(const OldFirmwareChange& r, uint8_t* out);

}  // namespace bxtarvik

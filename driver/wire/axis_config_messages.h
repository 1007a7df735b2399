#pragma once
// SET_AXIS_PID and SET_AXIS_CFG: one motor's servo gains, and its whole
// configuration (which begins with the same gains). Both are 208 bytes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace bxtarvik {

constexpr size_t kAxisMessageBytes = 208;

struct AxisPid {
  uint16_t motor = 0;
  uint32_t enabled = 0;
  // P, I, D, dead band, I limit, bias, velocity feed-forward, low-pass filter.
  std::array<int32_t, 8> gains{};
  int32_t maxFollowingError = 0;
};
void encodeAxisPid(const AxisPid& r, uint8_t* out);

struct AxisConfig {
  AxisPid pid;
  int32_t outputKind = 0;
  int32_t motor = 0;
  float inputGain = 0;
  int32_t feedbackSrc = 0;
  int32_t feedbackId = 0;
  float feedbackGain = 0;
  int32_t outputType = 0;
  int32_t outputId = 0;
  int32_t driveId = 0;
  // Amplifier enable, low and high limit, home sensor; 0xFFFF none.
  std::array<uint16_t, 4> pins{};
  int32_t backlash = 0;
  int32_t backlashSpeed = 0;
  float scale = 0;
  float acceleration = 0;
  float deceleration = 0;
  float velocity = 0;
  int32_t softLimitHigh = 0;
  uint32_t softLimitLow = 0;
  int32_t maxFollowingError = 0;
  int32_t motionThreshold = 0;
  int32_t absoluteEncoderOffset = 0;
  uint32_t absoluteEncoder = 0;
  int32_t alignmentThreshold = 0;
  int32_t alignmentVelocity = 0;
  uint32_t signature = 0;
};
void encodeAxisConfig(const AxisConfig& r, uint8_t* out);

}  // namespace bxtarvik

#pragma once
// The configuration the host downloads besides the axes: MISC_CONFIG (DAC
// scale, flags and the encoders' polarity and debounce), SET_SPINDLE_CFG (up
// to 12 spindles), SET_LASER_CFG (the laser's pins) and SET_ANALOG_OUT.

#include <array>
#include <cstddef>
#include <cstdint>

namespace bxtarvik {

constexpr int kMiscConfigEncoders = 64;
struct MiscConfig {
  float dacScale = 0;
  uint32_t flags = 0;
  uint16_t sensorDebounceMs = 0;
  uint16_t dacWatchdogMs = 0;
  uint16_t encoderCount = 0;  // 1..64
  std::array<int16_t, kMiscConfigEncoders> polarity{};
  std::array<uint16_t, kMiscConfigEncoders> debounce{};
};
constexpr size_t kMiscConfigMaxBytes = 28 + 4 * kMiscConfigEncoders;
constexpr size_t miscConfigBytes(int encoders) { return 28 + 4 * static_cast<size_t>(encoders); }
// Writes miscConfigBytes(r.encoderCount) bytes (encoderCount clamped to 64).
size_t encodeMiscConfig(const MiscConfig& r, uint8_t* out);

constexpr int kSpindleSlots = 12;
constexpr uint16_t kNoPin = 0xFFFF;
struct SpindleSlot {
  uint16_t kind = 0;  // 0 undefined
  uint16_t device = 0;
  uint16_t channel = 0;
  float scale = 0;
  bool feedback = false;
  uint16_t feedbackIndex = 0;
  uint32_t countsPerRev = 0;
  uint32_t sampleMs = 0;
  std::array<uint16_t, 3> outputs{kNoPin, kNoPin, kNoPin};  // on, forward, reverse
};
struct SpindleConfig {
  uint16_t count = 0;
  std::array<SpindleSlot, kSpindleSlots> slots{};
};
constexpr size_t kSpindleConfigBytes = 348;
void encodeSpindleConfig(const SpindleConfig& r, uint8_t* out);

struct LaserConfig {
  uint16_t enable = kNoPin;
  std::array<uint16_t, 3> inputs{kNoPin, kNoPin, kNoPin};  // ready, flow, door
};
constexpr size_t kLaserConfigBytes = 16;
void encodeLaserConfig(const LaserConfig& r, uint8_t* out);

struct AnalogOut {
  int32_t channel = 0;
  float volts = 0;
};
constexpr size_t kAnalogOutBytes = 16;
void encodeAnalogOut(const AnalogOut& r, uint8_t* out);

}  // namespace bxtarvik

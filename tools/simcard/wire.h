#pragma once
// The card's datagram vocabulary as the simulated card reads and writes it:
// little-endian fields at fixed byte offsets, the frame magic, the reply and
// refusal bits, and the message ids. Written from the card's side of the
// protocol; it shares nothing with the driver, so that a misplaced field on
// either side shows up as a disagreement instead of cancelling out.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bx::simcard {

constexpr uint32_t kFrameMagic = 0xAA4321BB;
constexpr uint32_t kReplyBit = 0x40000000;
constexpr uint32_t kErrorBit = 0x20000000;
constexpr uint32_t kBaseIdMask = 0x9FFFFFFF;
constexpr size_t kMaxDatagram = 1400;
constexpr uint16_t kCardPort = 62095;

// Message ids (the low 16 bits of the id word).
namespace msg {
constexpr uint16_t kIdentify = 0x9091;
constexpr uint16_t kSetSessionId = 0xC198;
constexpr uint16_t kEnableDrive = 0xC0D4;
constexpr uint16_t kSetAxisCfg = 0xC0E7;
constexpr uint16_t kSetAxisPid = 0xC0EA;
constexpr uint16_t kSetSpindleCfg = 0xC34A;
constexpr uint16_t kSetLaserCfg = 0x9145;
constexpr uint16_t kMiscConfig = 0xB148;
constexpr uint16_t kSetAxisPos = 0xB14B;
constexpr uint16_t kSetAnalogOut = 0xB11E;
constexpr uint16_t kMotionPacket = 0xB0E3;
constexpr uint16_t kMotionPacketV0 = 0xB0E2;
constexpr uint16_t kMotionVectors = 0xC0FD;
constexpr uint16_t kAxisFormat = 0xB0DD;
constexpr uint16_t kSyncOutputs = 0xC2D3;
constexpr uint16_t kLaserPwm = 0xC357;
constexpr uint16_t kSetOutputs = 0xC2D2;
constexpr uint16_t kZeroEncoderFirst = 0xB132;  // + encoder 0..11
constexpr uint16_t kCardMessage = 0xB0F2;
constexpr uint16_t kSystemStatus = 0xC122;
constexpr uint16_t kMotorStatus = 0xC125;
constexpr uint16_t kFifoUnderrun = 0xC110;
constexpr uint16_t kSetTuneGains = 0xC0F2;
constexpr uint16_t kTuneMove = 0xC156;
constexpr uint16_t kStartHomeSeq = 0xC16C;
constexpr uint16_t kAbortSeq = 0xC174;
constexpr uint16_t kProbeArm = 0xC2B4;
constexpr uint16_t kProbeLatch = 0xC2BE;
constexpr uint16_t kRigidTapStart = 0xC2DC;
constexpr uint16_t kThreadJob = 0xC1AB;
constexpr uint16_t kThreadDone = 0xC1B5;
constexpr uint16_t kThcParams = 0xC358;
constexpr uint16_t kLadderExchange = 0xC356;
constexpr uint16_t kEcatOutBits = 0xB0D8;
constexpr uint16_t kEcatOutValues = 0xB0DA;
}  // namespace msg

// Card refusal codes the simulation gives.
namespace code {
constexpr uint32_t kUnknownMessage = 100;
constexpr uint32_t kAxisOutOfRange = 101;
constexpr uint32_t kBadSignature = 102;
constexpr uint32_t kNotCompleted = 103;
constexpr uint32_t kDisabledAxis = 305;
constexpr uint32_t kSessionMismatch = 351;
constexpr uint32_t kCannotArm = 400;
constexpr uint32_t kAxisEnabled = 500;
constexpr uint32_t kConfigRange = 502;
constexpr uint32_t kOutputBeyondCount = 504;
constexpr uint32_t kKeyLock = 512;
constexpr uint32_t kSharedOutput = 515;
constexpr uint32_t kResendBase = 0x50000000;
}  // namespace code

// Host words of SET_SESSION_ID.
constexpr uint32_t kHostWordCurrent = 0x60025A10;
constexpr uint32_t kHostWordLegacy = 0x40025A10;

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(get_u16(p)); }
inline int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(get_u32(p)); }
inline uint64_t get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}
inline int64_t get_i64(const uint8_t* p) { return static_cast<int64_t>(get_u64(p)); }
inline float get_f32(const uint8_t* p) {
  const uint32_t bits = get_u32(p);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}
inline double get_f64(const uint8_t* p) {
  const uint64_t bits = get_u64(p);
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_i32(uint8_t* p, int32_t v) { put_u32(p, static_cast<uint32_t>(v)); }
inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_f32(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  put_u32(p, bits);
}
inline void put_f64(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  put_u64(p, bits);
}

// True when bytes [from, to) are all zero.
inline bool all_zero(const uint8_t* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace bx::simcard

#pragma once
// The card's datagram protocol: the 8-byte frame header every datagram and
// every packet block begins with, the message ids, explicit little-endian
// field access at byte offsets (no struct overlays on received bytes), and
// the operator texts of the card's refusal codes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace bxtarvik {

constexpr uint32_t FRAME_MAGIC = 0xAA4321BB;
constexpr uint32_t REPLY_BIT = 0x40000000;
constexpr uint32_t ERROR_BIT = 0x20000000;
constexpr uint32_t BASE_ID_MASK = 0x9FFFFFFF;
constexpr uint16_t CARD_PORT = 62095;
constexpr size_t kMaxDatagram = 1400;

// Message ids (base ids).
namespace msg {
constexpr uint32_t IDENTIFY = 0x9091;
constexpr uint32_t SET_LASER_CFG = 0x9145;
constexpr uint32_t MOTION_PACKET_V0 = 0xB0E2;
constexpr uint32_t MOTION_PACKET = 0xB0E3;
constexpr uint32_t CARD_MESSAGE = 0xB0F2;
constexpr uint32_t SET_ANALOG_OUT = 0xB11E;
constexpr uint32_t ZERO_ENCODER = 0xB132;  // + encoder 0..11
constexpr uint32_t MISC_CONFIG = 0xB148;
constexpr uint32_t SET_AXISPOS = 0xB14B;
constexpr uint32_t LADDER_REGS = 0xB192;
constexpr uint32_t ENABLE_DRIVE = 0xC0D4;
constexpr uint32_t SET_AXIS_CFG = 0xC0E7;
constexpr uint32_t SET_AXIS_PID = 0xC0EA;
constexpr uint32_t SET_TUNE_GAINS = 0xC0F2;
constexpr uint32_t FIFO_UNDERRUN = 0xC110;
constexpr uint32_t ECAT_INPUTS = 0xC11F;
constexpr uint32_t SYSTEM_STATUS = 0xC122;
constexpr uint32_t MOTOR_STATUS = 0xC125;
constexpr uint32_t TUNE_MOVE = 0xC156;
constexpr uint32_t START_HOME_SEQ = 0xC16C;
constexpr uint32_t ABORT_SEQ = 0xC174;
constexpr uint32_t SCOPE_STREAM_2 = 0xC17E;
constexpr uint32_t SCOPE_STREAM_1 = 0xC183;
constexpr uint32_t SET_SESSION_ID = 0xC198;
constexpr uint32_t THREAD_JOB = 0xC1AB;
constexpr uint32_t THREAD_DONE = 0xC1B5;
constexpr uint32_t PROBE_ARM = 0xC2B4;
constexpr uint32_t PROBE_LATCH = 0xC2BE;
constexpr uint32_t RIGID_TAP_START = 0xC2DC;
constexpr uint32_t SET_SPINDLE_CFG = 0xC34A;
constexpr uint32_t SCOPE_CHANNELS = 0xC354;
constexpr uint32_t SCOPE_CHANNEL_DATA = 0xC355;
// Blocks of a motion packet.
constexpr uint32_t MOTION_VECTORS = 0xC0FD;
constexpr uint32_t AXIS_FORMAT = 0xB0DD;
constexpr uint32_t SYNC_OUTPUTS = 0xC2D3;
constexpr uint32_t SET_OUTPUTS = 0xC2D2;
constexpr uint32_t LASER_PWM = 0xC357;
constexpr uint32_t THC_PARAMS = 0xC358;
}  // namespace msg

inline uint32_t baseId(uint32_t idWord) { return idWord & BASE_ID_MASK; }

// Little-endian field access; callers check the length first.
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t getI32(const uint8_t* p) { return static_cast<int32_t>(getU32(p)); }
inline uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
inline float getF32(const uint8_t* p) {
  const uint32_t bits = getU32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline double getF64(const uint8_t* p) {
  const uint64_t bits = getU64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putI32(uint8_t* p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }
inline void putU64(uint8_t* p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v));
  putU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void putF32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  putU32(p, bits);
}

// A header: magic and id word, and the error code of a refusal.
struct FrameHeader {
  uint32_t magic = 0;
  uint32_t idWord = 0;
  uint32_t errorCode = 0;  // only when idWord has ERROR_BIT and the datagram holds it

  uint32_t base() const { return baseId(idWord); }
  bool refused() const { return (idWord & ERROR_BIT) != 0; }
  // False for fewer than 8 bytes or another magic.
  static bool read(const uint8_t* data, size_t length, FrameHeader& out);
};

// Writes magic and id at the start of a request.
inline void putHeader(uint8_t* p, uint32_t id) {
  putU32(p, FRAME_MAGIC);
  putU32(p + 4, id);
}

// Operator text of a card refusal code; "" for codes without one.
const char* errorCodeText(uint32_t code);

// text + " — " + errorCodeText(code) (when it has one) + " (code <signed>)"
// (when code is not 0).
std::string formatControllerError(const std::string& text, int32_t code);

}  // namespace bxtarvik

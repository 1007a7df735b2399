#pragma once
// The card's unasked status messages: SYSTEM_STATUS (read as if zero-filled
// to 224 bytes), the MOTOR_STATUS stream of typed values per motor, and the
// card's text messages (CARD_MESSAGE). Every decoder checks lengths before
// it reads; parsers of outside bytes, they are fuzzed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/decode_status.h"

namespace bxtarvik {

constexpr int kStatusMotors = 20;
constexpr size_t kSystemStatusSize = 224;
constexpr int kStatusEcatSlaves = 32;

struct SystemStatus {
  size_t received = 0;  // bytes the card sent, header included
  uint32_t bits = 0;
  std::array<uint32_t, 3> inputs{};
  std::array<uint32_t, 2> outputs{};
  int32_t fifoVectors = 0;
  uint16_t cmdLevel = 0;
  int32_t capacity = 0;
  int32_t line = 0;
  uint32_t timeA = 0;
  int32_t timeB = 0;
  uint32_t thcState = 0;
  std::array<float, 16> spindleRpm{};  // bytes 64..127
  uint16_t extendedError = 0;
  int32_t executedVector = 0;
  uint16_t syncPending = 0;
  uint16_t syncRefused = 0;
  uint64_t syncOutputs = 0;
  uint32_t laserState = 0;
  float laserDuty = 0;
};

// Status bytes from this length on carry the executed vector number.
constexpr size_t kStatusExecutedVectorEnd = 204;

// Decodes a SYSTEM_STATUS datagram (header included); shorter datagrams read
// as if zero-filled to 224 bytes.
SystemStatus decodeSystemStatus(const uint8_t* datagram, size_t length);
// The same for the receive table: fails only without a datagram.
DecodeStatus decodeSystemStatus(const uint8_t* datagram, size_t length, SystemStatus& out);

enum MotorValueType {
  kVectorNumber = 1,
  kCommanded = 2,
  kActual = 3,
  kEncoder = 4,
  kFollowError = 5,
  kAnalogIn = 6,
  kStepGen = 7,
  kMotorStatusWord = 8,
  kProcessValue = 9,
};

struct MotorStatusValues {
  // Per type 1..9: 20 values and the mask of motors (or channels) that had one.
  std::array<std::array<double, kStatusMotors>, 10> real{};      // types 2, 3, 4, 7
  std::array<std::array<int32_t, kStatusMotors>, 10> integer{};  // types 1, 5, 6, 8, 9
  std::array<uint32_t, 10> mask{};
};

// The payload after the 8-byte header. False (values undefined) for a word
// without any of bits 20..27, a type above 9, or a value past the end.
bool parseMotorStatus(const uint8_t* payload, size_t length, MotorStatusValues& values);
// A whole MOTOR_STATUS datagram: at least one byte after the header, and a
// payload parseMotorStatus takes.
DecodeStatus decodeMotorStatus(const uint8_t* datagram, size_t length, MotorStatusValues& out);

// A CARD_MESSAGE's text as the card sent it: the stated length when it is
// shorter than what came, else everything after byte 10.
struct CardMessage {
  std::string_view text;  // points into the datagram
};
DecodeStatus decodeCardMessage(const uint8_t* datagram, size_t length, CardMessage& out);

}  // namespace bxtarvik

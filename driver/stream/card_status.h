#pragma once
// The card's unasked status messages, decoded without touching any state:
// SYSTEM_STATUS (zero-extended to 224 bytes), the MOTOR_STATUS stream of
// typed values per motor, the card's text messages, and the table of fault
// causes the card latches in its status word. Every decoder checks lengths
// before it reads; parsers of outside bytes, they are fuzzed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bxtarvik {

constexpr int kStatusMotors = 20;
constexpr size_t kSystemStatusSize = 224;

struct SystemStatus {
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

// Decodes a SYSTEM_STATUS datagram (header included); shorter datagrams read
// as if zero-filled to 224 bytes.
SystemStatus decodeSystemStatus(const uint8_t* datagram, size_t length);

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

struct FaultCause {
  uint32_t bit;
  const char* text;
  int code;
};
// The 13 causes in their order.
const std::array<FaultCause, 13>& faultCauses();
// Texts of the causes set in bits, in table order, joined by " + ";
// code (may be null) gets the first one's code (untouched when none).
std::string faultCauseText(uint32_t bits, int* code = nullptr);

// A CARD_MESSAGE's text with trailing CR, LF and NUL removed and control
// characters written as '?'; "" when the datagram holds none.
std::string cardMessageText(const uint8_t* datagram, size_t length);
// The log line for a card text and its code (27006 for the card's report of a
// pause in the host's stream, else 0); "" for an empty text.
std::string cardMessageLine(const std::string& text, int* code);

}  // namespace bxtarvik

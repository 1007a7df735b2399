#pragma once
// The ladder engine's messages as the driver speaks them: the status poll and
// its reply, the register reads and writes of the bridge, the exchange block
// of the motion packet and the card's register report. Decoders check every
// length before they read a field; encoders write the whole request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bxtarvik {

namespace ladder {
constexpr uint32_t STATUS = 0xB190;
constexpr uint32_t READ = 0xB18E;
constexpr uint32_t WRITE = 0xB18F;
constexpr uint32_t WRITE_DOUBLE = 0xB191;
constexpr uint32_t REGS = 0xB192;
constexpr uint32_t EXCHANGE = 0xC356;

constexpr uint32_t kStatusReplyWord = 0x4000B190;
constexpr uint32_t kStatusRefusalWord = 0x6000B190;
constexpr size_t kStatusMinBytes = 752;
constexpr size_t kStatusFullBytes = 760;

constexpr uint32_t kAreaBits = 12;
constexpr uint32_t kAreaWords = 13;
constexpr uint32_t kWordTypeDouble = 5;
constexpr uint32_t kWordTypeFloat = 3;

constexpr int kBits = 32;
constexpr int kWords = 50;
constexpr int kRegisters = kBits + kWords;
constexpr int kRequestSlots = 8;
}  // namespace ladder

// Who keeps the registers in step: the motion stream does on cards that
// carry the exchange block in their packets, the bridge on every other one.
inline bool ladderRegistersInStream(uint8_t protocolGeneration, uint16_t firmwareNumber) {
  return protocolGeneration == 1 && firmwareNumber > 0x1003;
}

struct LadderStatus {
  bool running = false;
  bool ready = false;
  int32_t stopReason = 0;
  uint32_t crashAddress = 0;
  uint32_t scanCounter = 0;
  uint32_t lastScanUs = 0;
  uint32_t maxScanUs = 0;
  uint32_t requestCounter = 0;
  std::array<uint32_t, ladder::kRequestSlots> requestType{};
  std::array<uint32_t, ladder::kRequestSlots> requestArgument{};
  uint32_t motors = 0;
  uint32_t contention = 0;
};

// A status reply (id word exactly the reply's, at least 752 bytes); motors and
// contention only from 760 bytes on. False for anything else.
bool decodeLadderStatus(const uint8_t* data, size_t length, LadderStatus& out);

struct LadderRequest {
  int hostCommand = 0;  // 0 none
  std::string commandText;
  int auxIndex = -1;  // -1 none
  std::string name;
  std::string refusal;
};

LadderRequest decodeLadderRequest(uint32_t type, uint32_t argument, const std::array<std::string, 4>& mdi);

const char* ladderStopReasonText(int32_t reason);

// Requests, each written whole into out (sizes 12, 24, 28 and 32).
constexpr size_t kLadderStatusRequestBytes = 12;
constexpr size_t kLadderReadRequestBytes = 24;
constexpr size_t kLadderWriteRequestBytes = 28;
constexpr size_t kLadderWriteDoubleRequestBytes = 32;
void encodeLadderStatusRequest(uint8_t* out);
void encodeLadderRead(uint8_t* out, uint32_t area, uint32_t offset, uint32_t count);
void encodeLadderWrite(uint8_t* out, uint32_t area, uint32_t index, uint32_t valueType, uint32_t value);
void encodeLadderWriteDouble(uint8_t* out, uint32_t index, double value);

// What one datagram means to a register read waiting for (area, offset).
enum class LadderReadVerdict {
  kSkip,    // not the answer: keep waiting
  kFailed,  // the answer, refusing or malformed
  kData,    // the answer with count bytes at data + 32
};
struct LadderReadReply {
  LadderReadVerdict verdict = LadderReadVerdict::kSkip;
  int32_t count = 0;
  uint32_t wordType = 0;
};
LadderReadReply classifyLadderReadReply(const uint8_t* data, size_t length, uint32_t area, uint32_t offset,
                                        size_t capacity);

// The rounding of a word for a 32-bit integer write: nearest, ties to even,
// clamped to the int32 range. The value must not be NaN.
int32_t ladderIntegerWord(double value);

}  // namespace bxtarvik

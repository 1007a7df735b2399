#pragma once
// The ladder engine's messages: the status poll and its reply, the register
// reads and writes of the bridge with their answers, the exchange block of
// the motion packet and the card's register report. Decoders check every
// length before they read a field; encoders write the whole request.

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"
#include "wire/frame_header.h"

namespace bxtarvik {

namespace ladder {
constexpr uint32_t STATUS = msg::LADDER_STATUS;
constexpr uint32_t READ = msg::LADDER_READ;
constexpr uint32_t WRITE = msg::LADDER_WRITE;
constexpr uint32_t WRITE_DOUBLE = msg::LADDER_WRITE_DOUBLE;
constexpr uint32_t REGS = msg::LADDER_REGS;
constexpr uint32_t EXCHANGE = msg::LADDER_EXCHANGE;

constexpr uint32_t kStatusReplyWord = STATUS | REPLY_BIT;
constexpr uint32_t kStatusRefusalWord = STATUS | REPLY_BIT | ERROR_BIT;
constexpr size_t kStatusMinBytes = 752;
constexpr size_t kStatusFullBytes = 760;

constexpr uint32_t kAreaBits = 12;
constexpr uint32_t kAreaWords = 13;
constexpr uint32_t kWordTypeInteger = 2;
constexpr uint32_t kWordTypeDouble = 5;
constexpr uint32_t kWordTypeFloat = 3;

constexpr int kBits = 32;
constexpr int kWords = 50;
constexpr int kRegisters = kBits + kWords;
constexpr int kRequestSlots = 8;
}  // namespace ladder

static_assert(ladder::kStatusReplyWord == 0x4000B190u && ladder::kStatusRefusalWord == 0x6000B190u);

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

// The card's refusal of the status poll (its firmware has no ladder): true
// with the card's code for a datagram of at least 12 bytes with exactly the
// refusal's id word.
bool decodeLadderStatusRefusal(const uint8_t* data, size_t length, uint32_t& code);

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
  kData,    // the answer with count bytes at data + kLadderReadDataOffset
};
constexpr size_t kLadderReadDataOffset = 32;
struct LadderReadReply {
  LadderReadVerdict verdict = LadderReadVerdict::kSkip;
  int32_t count = 0;
  uint32_t wordType = 0;
};
LadderReadReply classifyLadderReadReply(const uint8_t* data, size_t length, uint32_t area, uint32_t offset,
                                        size_t capacity);

// The answer to a register write: kSkip for another message, else whether
// the card took it.
LadderReadVerdict classifyLadderWriteAck(const uint8_t* data, size_t length, uint32_t id);

// The data of a register read: the 32 bits of the bit area, and word k of
// the word area as the card stores it (8 bytes a word for doubles, else 4).
// The caller holds at least 4, or (k + 1) words of bytes.
uint32_t ladderBitsOfRead(const uint8_t* data);
constexpr size_t ladderWordBytes(uint32_t wordType) { return wordType == ladder::kWordTypeDouble ? 8 : 4; }
double ladderWordOfRead(const uint8_t* data, uint32_t wordType, int k);

// The card's register report (base id LADDER_REGS).
constexpr uint32_t kLadderRegsValid = 1;    // the ladder's values are valid
constexpr uint32_t kLadderRegsOffered = 2;  // the card offers its values to a PC that has none yet
constexpr size_t kLadderRegsHeadBytes = 32;
struct LadderRegsReport {
  uint32_t flags = 0;
  uint32_t applied = 0;  // sequence of the newest exchange block the card applied
  uint32_t bits = 0;
  int32_t wordCount = 0;  // 0 to 50
  uint64_t mask = 0;      // the words the report carries, in word order after the head
  std::array<double, ladder::kWords> words{};
  int cutAt = -1;  // the first carried word the datagram ends before; -1 none
};
// Fails under 32 bytes.
DecodeStatus decodeLadderRegs(const uint8_t* data, size_t length, LadderRegsReport& out);

// The exchange block of a motion packet: a 16-byte head and 12 bytes per
// register change.
struct LadderExchangeEntry {
  bool word = false;  // else a bit
  uint16_t index = 0;
  double value = 0.0;
};
constexpr size_t kLadderExchangeHeadBytes = 16;
constexpr size_t kLadderExchangeEntryBytes = 12;
constexpr size_t ladderExchangeBytes(int entries) {
  return kLadderExchangeHeadBytes + kLadderExchangeEntryBytes * static_cast<size_t>(entries);
}
void encodeLadderExchangeEntry(uint8_t* block, int position, const LadderExchangeEntry& entry);
// The head, once the entries are written; returns the block's length.
size_t encodeLadderExchangeHead(uint8_t* block, uint32_t sequence, int entries);

}  // namespace bxtarvik

/*
 * Encodes the ladder requests and the exchange block, and checks and decodes the card's answers.
 * The encoders do not clear the buffer first but set every byte of their request, so a new field
 * must be written explicitly. For a register read, classifyLadderReadReply judges the datagram,
 * and its count and wordType then tell how to take the data with ladderBitsOfRead or
 * ladderWordOfRead.
 */
#include "wire/ladder_messages.h"

namespace bxtarvik {

bool decodeLadderStatus(const uint8_t* d, size_t length, LadderStatus& out) {
  if (length < ladder::kStatusMinBytes || getU32(d) != FRAME_MAGIC ||
      getU32(d + 4) != ladder::kStatusReplyWord)
    return false;
  // Reset only after the checks, so a rejected datagram leaves out as it was, and a reply under
  // 760 bytes gives 0 for motors and contention.
  out = LadderStatus{};
  out.running = getU32(d + 8) != 0;
  out.ready = getU32(d + 12) != 0;
  out.stopReason = getI32(d + 24);
  out.crashAddress = getU32(d + 28);
  out.scanCounter = getU32(d + 32);
  out.lastScanUs = getU32(d + 36);
  out.maxScanUs = getU32(d + 40);
  out.requestCounter = getU32(d + 44);
  // Type and argument alternate, 8 bytes a slot: slot 1 has its type at byte 56 and its argument
  // at 60.
  for (size_t i = 0; i < ladder::kRequestSlots; ++i) {
    out.requestType[i] = getU32(d + 48 + 8 * i);
    out.requestArgument[i] = getU32(d + 52 + 8 * i);
  }
  if (length >= ladder::kStatusFullBytes) {
    out.motors = getU32(d + 752);
    out.contention = getU32(d + 756);
  }
  return true;
}

bool decodeLadderStatusRefusal(const uint8_t* d, size_t length, uint32_t& code) {
  if (d == nullptr || length < 12 || getU32(d) != FRAME_MAGIC || getU32(d + 4) != ladder::kStatusRefusalWord)
    return false;
  code = getU32(d + 8);
  return true;
}

void encodeLadderStatusRequest(uint8_t* out) {
  putHeader(out, ladder::STATUS);
  putU32(out + 8, 0);
}

void encodeLadderRead(uint8_t* out, uint32_t area, uint32_t offset, uint32_t count) {
  putHeader(out, ladder::READ);
  putU32(out + 8, 255);
  putU32(out + 12, area);
  putU32(out + 16, offset);
  putU32(out + 20, count);
}

void encodeLadderWrite(uint8_t* out, uint32_t area, uint32_t index, uint32_t valueType, uint32_t value) {
  putHeader(out, ladder::WRITE);
  putU32(out + 8, 255);
  putU32(out + 12, area);
  putU32(out + 16, index);
  putU32(out + 20, valueType);
  putU32(out + 24, value);
}

// The area is fixed to the words, and the value takes 8 bytes, so this request ends at 32 where
// encodeLadderWrite ends at 28.
void encodeLadderWriteDouble(uint8_t* out, uint32_t index, double value) {
  putHeader(out, ladder::WRITE_DOUBLE);
  putU32(out + 8, 255);
  putU32(out + 12, ladder::kAreaWords);
  putU32(out + 16, index);
  putU32(out + 20, ladder::kWordTypeDouble);
  putF64(out + 24, value);
}

LadderReadReply classifyLadderReadReply(const uint8_t* d, size_t length, uint32_t area, uint32_t offset,
                                        size_t capacity) {
  LadderReadReply r;
  if (length <= 7 || getU32(d) != FRAME_MAGIC) return r;
  const uint32_t idWord = getU32(d + 4);
  if (baseId(idWord) != ladder::READ) return r;
  // A reply for another read is a late answer to an earlier request.
  if (length >= 20 && (getU32(d + 12) != area || getU32(d + 16) != offset)) return r;
  // From here on the datagram is the answer; kFailed stands unless every check below passes.
  r.verdict = LadderReadVerdict::kFailed;
  if ((idWord & ERROR_BIT) != 0 || length < kLadderReadDataOffset) return r;
  const int32_t n = getI32(d + 20);
  // n counts bytes and must fit both the caller's capacity and what arrived: a 40-byte datagram
  // allows at most 8. The length test above keeps the subtraction from wrapping.
  if (n < 0 || static_cast<size_t>(n) > capacity || static_cast<size_t>(n) > length - kLadderReadDataOffset)
    return r;
  r.verdict = LadderReadVerdict::kData;
  r.count = n;
  r.wordType = getU32(d + 24);
  return r;
}

// kData means only that the card accepted the write; no data comes with it.
LadderReadVerdict classifyLadderWriteAck(const uint8_t* d, size_t length, uint32_t id) {
  if (d == nullptr || length <= 7 || getU32(d) != FRAME_MAGIC) return LadderReadVerdict::kSkip;
  const uint32_t idWord = getU32(d + 4);
  if (baseId(idWord) != id) return LadderReadVerdict::kSkip;
  return (idWord & ERROR_BIT) == 0 ? LadderReadVerdict::kData : LadderReadVerdict::kFailed;
}

uint32_t ladderBitsOfRead(const uint8_t* data) { return getU32(data); }

// Word 3 starts at byte 24 for doubles and at byte 12 otherwise. A type that is neither double nor
// float is read as a signed 32-bit integer.
double ladderWordOfRead(const uint8_t* data, uint32_t wordType, int k) {
  const uint8_t* p = data + ladderWordBytes(wordType) * static_cast<size_t>(k);
  if (wordType == ladder::kWordTypeDouble) return getF64(p);
  if (wordType == ladder::kWordTypeFloat) return getF32(p);
  return getI32(p);
}

DecodeStatus decodeLadderRegs(const uint8_t* d, size_t length, LadderRegsReport& out) {
  if (d == nullptr || length < kLadderRegsHeadBytes)
    return DecodeStatus::fail("a register report of under 32 bytes");
  out = LadderRegsReport{};
  out.flags = getU32(d + 8);
  out.applied = getU32(d + 12);
  out.bits = getU32(d + 16);
  int32_t n = getI32(d + 20);
  // Limiting n to 50 keeps k inside words and the mask shift below 64.
  if (n > ladder::kWords) n = ladder::kWords;
  if (n < 0) n = 0;
  out.wordCount = n;
  out.mask = static_cast<uint64_t>(getU32(d + 24)) | (static_cast<uint64_t>(getU32(d + 28)) << 32);
  size_t at = kLadderRegsHeadBytes;
  for (int k = 0; k < n; ++k) {
    // A word whose mask bit is clear takes no bytes: with n = 3 and mask 5, word 0 is at byte 32
    // and word 2 at byte 40, while word 1 stays 0.
    if (((out.mask >> k) & 1u) == 0) continue;
    // A report cut short still decodes as ok, so callers look at cutAt: in the case above a length
    // of 44 gives cutAt 2, and words from there on stay 0.
    if (at + 8 > length) {
      out.cutAt = k;
      break;
    }
    out.words[static_cast<size_t>(k)] = getF64(d + at);
    at += 8;
  }
  return DecodeStatus::ok();
}

// Leaves room for the head, so entries can be written before their number is known: position 2
// starts at byte 40.
void encodeLadderExchangeEntry(uint8_t* block, int position, const LadderExchangeEntry& entry) {
  uint8_t* e = block + ladderExchangeBytes(position);
  putU16(e, entry.word ? 1 : 0);
  putU16(e + 2, entry.index);
  putF64(e + 4, entry.value);
}

// entries must equal the number of positions written, as it sets both the count sent and the
// returned length.
size_t encodeLadderExchangeHead(uint8_t* block, uint32_t sequence, int entries) {
  putHeader(block, ladder::EXCHANGE);
  putU32(block + 8, sequence);
  putU32(block + 12, static_cast<uint32_t>(entries));
  return ladderExchangeBytes(entries);
}

}  // namespace bxtarvik

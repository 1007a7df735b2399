#include "service/ladder_wire.h"

#include <cmath>
#include <cstring>

#include "link/card_protocol.h"

namespace bxtarvik {

bool decodeLadderStatus(const uint8_t* d, size_t length, LadderStatus& out) {
  if (length < ladder::kStatusMinBytes || getU32(d) != FRAME_MAGIC ||
      getU32(d + 4) != ladder::kStatusReplyWord)
    return false;
  out = LadderStatus{};
  out.running = getU32(d + 8) != 0;
  out.ready = getU32(d + 12) != 0;
  out.stopReason = getI32(d + 24);
  out.crashAddress = getU32(d + 28);
  out.scanCounter = getU32(d + 32);
  out.lastScanUs = getU32(d + 36);
  out.maxScanUs = getU32(d + 40);
  out.requestCounter = getU32(d + 44);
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

LadderRequest decodeLadderRequest(uint32_t type, uint32_t argument, const std::array<std::string, 4>& mdi) {
  static const char* const kNames[] = {"Cycle Start", "Feed Hold", "Stop", "Home All"};
  const std::string arg = std::to_string(argument);
  LadderRequest r;
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
      r.hostCommand = static_cast<int>(type);
      r.name = kNames[type - 1];
      break;
    case 5:
      r.name = "MDI " + arg;
      if (argument > 3) {
        r.refusal = "there are MDI lines 0 to 3 only";
      } else if (mdi[argument].empty()) {
        r.refusal = "MDI line " + arg + " is empty - set it in Driver Config";
      } else {
        r.hostCommand = 5;
        r.commandText = mdi[argument];
        r.name += " (" + mdi[argument] + ")";
      }
      break;
    case 6:
      r.name = "Aux " + arg;
      if (argument > 15) {
        r.refusal = "Aux requests are numbered 0 to 15";
      } else {
        r.auxIndex = static_cast<int>(argument);
      }
      break;
    default:
      r.name = "request " + std::to_string(type);
      r.refusal = "this version of Brennix does not know it";
      break;
  }
  return r;
}

const char* ladderStopReasonText(int32_t reason) {
  switch (reason) {
    case 1:
      return "stopped";
    case 2:
      return "stopped (the program ended)";
    case 3:
      return "STOPPED - it crashed";
    case 4:
      return "stopped (the machine was disabled)";
    case 5:
      return "NOT RUN - built by an older Kaltrin; download it again";
    case 6:
      return "NOT AUTORUN - it crashed the card last time; check it, then run it from Kaltrin";
    case 7:
      return "NOT RUN - its C module table does not fit the binary; download it again from Kaltrin";
    default:
      return "not running";
  }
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

void encodeLadderWriteDouble(uint8_t* out, uint32_t index, double value) {
  putHeader(out, ladder::WRITE_DOUBLE);
  putU32(out + 8, 255);
  putU32(out + 12, ladder::kAreaWords);
  putU32(out + 16, index);
  putU32(out + 20, ladder::kWordTypeDouble);
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  putU64(out + 24, bits);
}

LadderReadReply classifyLadderReadReply(const uint8_t* d, size_t length, uint32_t area, uint32_t offset,
                                        size_t capacity) {
  LadderReadReply r;
  if (length <= 7 || getU32(d) != FRAME_MAGIC) return r;
  const uint32_t idWord = getU32(d + 4);
  if (baseId(idWord) != ladder::READ) return r;
  // A reply for another read is a late answer to an earlier request.
  if (length >= 20 && (getU32(d + 12) != area || getU32(d + 16) != offset)) return r;
  r.verdict = LadderReadVerdict::kFailed;
  if ((idWord & ERROR_BIT) != 0 || length < 32) return r;
  const int32_t n = getI32(d + 20);
  if (n < 0 || static_cast<size_t>(n) > capacity || static_cast<size_t>(n) > length - 32) return r;
  r.verdict = LadderReadVerdict::kData;
  r.count = n;
  r.wordType = getU32(d + 24);
  return r;
}

int32_t ladderIntegerWord(double value) {
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return -2147483647 - 1;
  // Ties to even whatever rounding mode a host left set.
  const double low = std::floor(value);
  const double rest = value - low;
  double rounded = low;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(low, 2.0) != 0.0)) rounded = low + 1.0;
  return static_cast<int32_t>(rounded);
}

}  // namespace bxtarvik

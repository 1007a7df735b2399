// The ladder's messages: status decoding at its length limits, the request
// table with its refusals, the read-reply checks and the integer rounding of
// a word write.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "link/card_protocol.h"
#include "service/ladder_wire.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// The size must be at least 112, where the request table ends. The two fields at 752 and 756 are
// written only when the reply is long enough to hold both.
std::vector<uint8_t> statusReply(size_t size) {
  std::vector<uint8_t> d(size);
  putHeader(d.data(), ladder::kStatusReplyWord);
  putU32(d.data() + 8, 1);
  putU32(d.data() + 12, 0);
  putI32(d.data() + 24, 4);
  putU32(d.data() + 28, 0xDEADBEEF);
  putU32(d.data() + 32, 1234);
  putU32(d.data() + 36, 40);
  putU32(d.data() + 40, 95);
  putU32(d.data() + 44, 17);
  // Eight pairs of type and argument, 8 bytes apart. The values differ by slot and by field, so a
  // wrong stride or a swapped pair shows: type 7 is 17, argument 3 is 23.
  for (uint32_t i = 0; i < 8; ++i) {
    putU32(d.data() + 48 + 8 * i, 10 + i);
    putU32(d.data() + 52 + 8 * i, 20 + i);
  }
  if (size >= 760) {
    putU32(d.data() + 752, 6);
    putU32(d.data() + 756, 9);
  }
  return d;
}

TEST(LadderWire, StatusFieldsAndLengthLimits) {
  LadderStatus s;
  auto full = statusReply(760);
  ASSERT_TRUE(decodeLadderStatus(full.data(), full.size(), s));
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.stopReason, 4);
  EXPECT_EQ(s.crashAddress, 0xDEADBEEFu);
  EXPECT_EQ(s.scanCounter, 1234u);
  EXPECT_EQ(s.lastScanUs, 40u);
  EXPECT_EQ(s.maxScanUs, 95u);
  EXPECT_EQ(s.requestCounter, 17u);
  EXPECT_EQ(s.requestType[7], 17u);
  EXPECT_EQ(s.requestArgument[3], 23u);
  EXPECT_EQ(s.motors, 6u);
  EXPECT_EQ(s.contention, 9u);

  // The status object still holds 6 and 9 from the full reply, so the zeros prove that a short one
  // resets them. At 759 bytes the motors field is complete, but the two are taken together or not
  // at all.
  for (size_t size : {752u, 759u}) {
    auto shortReply = statusReply(760);
    shortReply.resize(size);
    ASSERT_TRUE(decodeLadderStatus(shortReply.data(), shortReply.size(), s)) << size;
    EXPECT_EQ(s.motors, 0u) << size;
    EXPECT_EQ(s.contention, 0u) << size;
  }
  auto tooShort = statusReply(751);
  EXPECT_FALSE(decodeLadderStatus(tooShort.data(), tooShort.size(), s));
  // Only the exact reply word: not the refusal, not another message's reply.
  for (uint32_t word : {ladder::kStatusRefusalWord, 0x4000B191u, 0x0000B190u, 0x4080B190u}) {
    // Only the id word changes. The rest stays a full 760-byte status, so the word alone must
    // cause the refusal.
    putU32(full.data() + 4, word);
    EXPECT_FALSE(decodeLadderStatus(full.data(), full.size(), s)) << std::hex << word;
  }
}

TEST(LadderWire, RequestTable) {
  const std::array<std::string, 4> mdi{"G0 X0", "", "M3 S1000", ""};
  struct Case {
    uint32_t type, argument;
    int command;
    const char* text;
    int aux;
    const char* name;
    const char* refusal;
  };
  // Command 0 and aux -1 mean none, and a refused request carries neither. The name is filled in
  // even then. Arguments are unsigned: 4294967295 has to be refused as out of range and not end up
  // as index -1. Types without an argument ignore it, as the 7 with Feed Hold shows.
  const Case cases[] = {
      {1, 0, 1, "", -1, "Cycle Start", ""},
      {2, 7, 2, "", -1, "Feed Hold", ""},
      {3, 0, 3, "", -1, "Stop", ""},
      {4, 0, 4, "", -1, "Home All", ""},
      {5, 0, 5, "G0 X0", -1, "MDI 0 (G0 X0)", ""},
      {5, 2, 5, "M3 S1000", -1, "MDI 2 (M3 S1000)", ""},
      {5, 1, 0, "", -1, "MDI 1", "MDI line 1 is empty - set it in Driver Config"},
      {5, 4, 0, "", -1, "MDI 4", "there are MDI lines 0 to 3 only"},
      {5, 4294967295u, 0, "", -1, "MDI 4294967295", "there are MDI lines 0 to 3 only"},
      {6, 0, 0, "", 0, "Aux 0", ""},
      {6, 15, 0, "", 15, "Aux 15", ""},
      {6, 16, 0, "", -1, "Aux 16", "Aux requests are numbered 0 to 15"},
      {0, 0, 0, "", -1, "request 0", "this version of Brennix does not know it"},
      {9, 3, 0, "", -1, "request 9", "this version of Brennix does not know it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.argument));
    const LadderRequest r = decodeLadderRequest(c.type, c.argument, mdi);
    EXPECT_EQ(r.hostCommand, c.command);
    EXPECT_EQ(r.commandText, c.text);
    EXPECT_EQ(r.auxIndex, c.aux);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.refusal, c.refusal);
  }
}

TEST(LadderWire, StopReasonTexts) {
  EXPECT_STREQ(ladderStopReasonText(1), "stopped");
  EXPECT_STREQ(ladderStopReasonText(2), "stopped (the program ended)");
  EXPECT_STREQ(ladderStopReasonText(3), "STOPPED - it crashed");
  EXPECT_STREQ(ladderStopReasonText(4), "stopped (the machine was disabled)");
  EXPECT_STREQ(ladderStopReasonText(5), "NOT RUN - built by an older Kaltrin; download it again");
  EXPECT_STREQ(ladderStopReasonText(6),
               "NOT AUTORUN - it crashed the card last time; check it, then run it from Kaltrin");
  EXPECT_STREQ(ladderStopReasonText(7),
               "NOT RUN - its C module table does not fit the binary; download it again from Kaltrin");
  // The values just outside 1 to 7, and a negative one, share the fallback text.
  for (int other : {0, 8, -1}) EXPECT_STREQ(ladderStopReasonText(other), "not running");
}

TEST(LadderWire, ReadReplyChecks) {
  // Fields are written only where the buffer has room, so a 12-byte refusal carries no area or
  // offset. The header needs 8 bytes, which is why the seven-byte case builds its own vector.
  auto reply = [](uint32_t idWord, uint32_t area, uint32_t offset, int32_t n, size_t size) {
    std::vector<uint8_t> d(size);
    putHeader(d.data(), idWord);
    if (size >= 20) {
      putU32(d.data() + 12, area);
      putU32(d.data() + 16, offset);
    }
    if (size >= 28) {
      putI32(d.data() + 20, n);
      putU32(d.data() + 24, 5);
    }
    return d;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    LadderReadVerdict verdict;
  };
  // The data starts at byte 32 and the count is in bytes, so 400 fills 432 exactly. The bad
  // lengths miss by one: 401 fits its 433 bytes but exceeds the capacity of 400, and 100 would
  // need 132 bytes where 131 came. kSkip means the datagram does not belong to this read, kFailed
  // that it does but cannot be used.
  const Case cases[] = {
      {"good", reply(0x4000B18E, 13, 0, 400, 432), LadderReadVerdict::kData},
      {"another area", reply(0x4000B18E, 12, 0, 4, 36), LadderReadVerdict::kSkip},
      {"another offset", reply(0x4000B18E, 13, 200, 4, 36), LadderReadVerdict::kSkip},
      {"another message", reply(0x4000B18F, 13, 0, 4, 36), LadderReadVerdict::kSkip},
      {"seven bytes", std::vector<uint8_t>(7, 0), LadderReadVerdict::kSkip},
      {"refused", reply(0x6000B18E, 0, 0, 0, 12), LadderReadVerdict::kFailed},
      {"shorter than 32", reply(0x4000B18E, 13, 0, 0, 28), LadderReadVerdict::kFailed},
      {"negative count", reply(0x4000B18E, 13, 0, -1, 432), LadderReadVerdict::kFailed},
      {"above the capacity", reply(0x4000B18E, 13, 0, 401, 433), LadderReadVerdict::kFailed},
      {"longer than the datagram", reply(0x4000B18E, 13, 0, 100, 131), LadderReadVerdict::kFailed},
  };
  for (const Case& c : cases) {
    const LadderReadReply r = classifyLadderReadReply(c.bytes.data(), c.bytes.size(), 13, 0, 400);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
  }
  const auto good = reply(0x4000B18E, 13, 0, 400, 432);
  const LadderReadReply r = classifyLadderReadReply(good.data(), good.size(), 13, 0, 400);
  EXPECT_EQ(r.count, 400);
  EXPECT_EQ(r.wordType, 5u);
}

TEST(LadderWire, IntegerWordsRoundToEvenAndSaturate) {
  // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. Values outside the range stop
  // at its ends. The minimum is written as a subtraction because 2147483648 does not fit an int.
  const std::pair<double, int32_t> cases[] = {{2.5, 2},
                                              {3.5, 4},
                                              {-2.5, -2},
                                              {-3.5, -4},
                                              {2.4999, 2},
                                              {1e12, 2147483647},
                                              {-1e12, -2147483647 - 1},
                                              {std::numeric_limits<double>::infinity(), 2147483647},
                                              {-std::numeric_limits<double>::infinity(), -2147483647 - 1},
                                              {7.0, 7}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(ladderIntegerWord(value), expected) << value;
}

// The first argument is the card's generation, the second its version. Generation 1 carries the
// registers in the stream from 0x1004 on; for 0 and 2 even a higher version does not count.
TEST(LadderWire, WhoExchangesTheRegisters) {
  EXPECT_TRUE(ladderRegistersInStream(1, 0x1004));
  EXPECT_FALSE(ladderRegistersInStream(1, 0x1003));
  EXPECT_FALSE(ladderRegistersInStream(0, 0x1101)) << "other generations carry no exchange block";
  EXPECT_FALSE(ladderRegistersInStream(2, 0x1101));
}

TEST(LadderWire, RequestsAreWrittenWhole) {
  // Exactly the size of a double write, whose value fills bytes 24 to 31. The buffer is reused
  // without clearing, so each later encoder has to overwrite the fields checked after it.
  uint8_t out[32];
  encodeLadderWriteDouble(out, 7, 1.5);
  EXPECT_EQ(getU32(out + 4), ladder::WRITE_DOUBLE);
  EXPECT_EQ(getU32(out + 8), 255u);
  EXPECT_EQ(getU32(out + 12), 13u);
  EXPECT_EQ(getU32(out + 16), 7u);
  EXPECT_EQ(getU32(out + 20), 5u);
  EXPECT_EQ(getF64(out + 24), 1.5);
  encodeLadderWrite(out, 12, 31, 0, 1);
  EXPECT_EQ(getU32(out + 4), ladder::WRITE);
  EXPECT_EQ(getU32(out + 12), 12u);
  EXPECT_EQ(getU32(out + 16), 31u);
  EXPECT_EQ(getU32(out + 20), 0u);
  EXPECT_EQ(getU32(out + 24), 1u);
  encodeLadderRead(out, 13, 200, 200);
  EXPECT_EQ(getU32(out + 4), ladder::READ);
  EXPECT_EQ(getU32(out + 8), 255u);
  EXPECT_EQ(getU32(out + 16), 200u);
  EXPECT_EQ(getU32(out + 20), 200u);
}

}  // namespace
}  // namespace drivertest

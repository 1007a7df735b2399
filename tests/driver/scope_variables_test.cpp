// Controller variable reads without a card: the access check with its
// texts, the error texts, the request's bytes and the reply decoding of
// every type, and the poll rates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "link/card_protocol.h"
#include "service/variable_poller.h"

namespace {

using namespace bxtarvik;

TEST(ScopeVariables, AccessCheck) {
  struct Case {
    uint32_t address;
    uint32_t type;
    int32_t index;
    const char* text;  // "" passes
  };
  const std::string window =
      "the address is outside the controller's RAM and flash (0x80000000 - 0xAFFFFFFF)";
  // The whole element must fit in the window, not just its first byte. A double at 0xAFFFFFF8 ends
  // exactly at the upper edge, and index 1 moves it 8 bytes further and out. A u16 at 0xAFFFFFFF
  // is both misaligned and outside, and the window text wins, so that check comes first. Doubles
  // need a multiple of 4, not 8.
  const Case cases[] = {
      {0x80000004, 9, 0, ""},
      {0x80000002, 9, 0, "the address is not aligned for double (it must be a multiple of 4)"},
      {0x80000001, 3, 0, "the address is not aligned for u16 (it must be a multiple of 2)"},
      {0x80000002, 8, 0, "the address is not aligned for float (it must be a multiple of 4)"},
      {0x80000003, 2, 0, ""},
      {0xAFFFFFFF, 1, 0, ""},
      {0xAFFFFFFF, 3, 0, window.c_str()},
      {0xAFFFFFF8, 9, 0, ""},
      {0xAFFFFFF8, 9, 1, window.c_str()},
      {0x7FFFFFFF, 1, 0, window.c_str()},
      {0x80000000, 9, 0x7FFFFFFF, window.c_str()},  // would wrap into the window in 32 bits
      {0x80000000, 5, 0x3FFFFFFF, window.c_str()},
      {0x80000000, 0, 0, "unknown type"},
      {0x80000000, 10, 0, "unknown type"},
      {0x80000000, 6, -1, "the array index cannot be negative"},
  };
  for (const Case& c : cases) {
    // The old text shows that a passing check empties the string rather than leaving it alone.
    std::string text = "stale";
    const bool ok = checkVariableAccess(c.address, c.type, c.index, &text);
    EXPECT_EQ(ok, *c.text == '\0') << std::hex << c.address << " type " << c.type << " index " << c.index;
    EXPECT_EQ(text, c.text);
  }
}

TEST(ScopeVariables, ErrorTexts) {
  // Negative codes are failures on this side, positive ones are the controller's own. A positive
  // code without a text of its own is shown by its number.
  EXPECT_EQ(variableErrorText(-2), "no answer from the controller");
  EXPECT_EQ(variableErrorText(-3), "could not send to the controller");
  EXPECT_EQ(variableErrorText(315), "refused: not in this firmware's RAM - is the map from this build?");
  EXPECT_EQ(variableErrorText(155), "refused: the address is not aligned for this type");
  EXPECT_EQ(variableErrorText(42), "refused by the controller (error 42)");
}

TEST(ScopeVariables, RequestBytes) {
  uint8_t r[kReadVariableBytes];
  // The fill is not zero, so the zero checks below prove that the encoder writes all 80 bytes and
  // leaks nothing from the caller's buffer.
  std::memset(r, 0xEE, sizeof r);
  encodeReadVariable(r, 0x80001234, 8, 7);
  EXPECT_EQ(getU32(r), FRAME_MAGIC);
  EXPECT_EQ(getU32(r + 4), 0x90FEu);
  EXPECT_EQ(getU32(r + 8), 0u);
  EXPECT_EQ(getU32(r + 12), 0x80001234u);
  // The array index travels in the request as it is, next to the base address. It is not added to
  // the address here.
  EXPECT_EQ(getU32(r + 16), 7u);
  for (int i = 20; i < 72; ++i) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(r[72], 5);
  for (int i = 73; i < 80; ++i) ASSERT_EQ(r[i], 0) << i;
  // Signed and unsigned types of one width share a wire code, for example 5 and 6 both give 3. The
  // sign matters only when the reply is decoded. Types outside 1 to 9 give 0.
  const uint8_t wire[] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 0};
  for (uint32_t type = 0; type <= 10; ++type) EXPECT_EQ(variableWireCode(type), wire[type]) << type;
}

std::vector<uint8_t> reply(uint32_t idWord) {
  std::vector<uint8_t> r(80, 0);
  putHeader(r.data(), idWord);
  return r;
}

TEST(ScopeVariables, RepliesOfEveryType) {
  auto r = reply(0x90FE | REPLY_BIT);
  // The same bytes read at each type's place and width.
  putU32(r.data() + 8, 0xFFFFFF85u);
  putU64(r.data() + 24, static_cast<uint64_t>(-123456789012345LL));
  putF32(r.data() + 40, 1.5f);
  const double d = -2.25;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  putU64(r.data() + 56, bits);
  // The type is the index, so entry 0 is only a filler.
  const double expected[] = {0, 0x85, -123, 0xFF85, -123, 4294967173.0, -123, -123456789012345.0, 1.5, -2.25};
  for (uint32_t type = 1; type <= 9; ++type) {
    double value = NAN;
    int code = 0;
    ASSERT_EQ(decodeReadVariableReply(r.data(), r.size(), type, &value, &code), 1) << type;
    EXPECT_EQ(value, expected[type]) << type;
  }
  double value = 0;
  int code = 0;
  EXPECT_EQ(decodeReadVariableReply(r.data(), r.size(), 10, &value, &code), 0);
  // A value reply must have all 80 bytes, even for a type whose value lies near the front.
  EXPECT_EQ(decodeReadVariableReply(r.data(), 79, 6, &value, &code), 0);
}

TEST(ScopeVariables, RepliesThatEndOrDoNotEndTheWait) {
  double value = 0;
  int code = 0;
  auto refused = reply(0x90FE | REPLY_BIT | ERROR_BIT);
  putI32(refused.data() + 8, 315);
  refused.resize(12);
  // The result is 1 for a value, -1 for a refusal and 0 for a packet that does not settle the
  // wait. A refusal needs just 12 bytes: the header and the error code at byte 8.
  EXPECT_EQ(decodeReadVariableReply(refused.data(), refused.size(), 6, &value, &code), -1);
  EXPECT_EQ(code, 315);
  // An error reply whose code is zero or negative does not count as an answer, so it cannot be
  // mistaken for a local failure such as -2.
  putI32(refused.data() + 8, 0);
  EXPECT_EQ(decodeReadVariableReply(refused.data(), refused.size(), 6, &value, &code), 0);
  putI32(refused.data() + 8, -4);
  EXPECT_EQ(decodeReadVariableReply(refused.data(), refused.size(), 6, &value, &code), 0);
  const auto request = reply(0x90FE);  // no reply bit: an echo, not an answer
  EXPECT_EQ(decodeReadVariableReply(request.data(), request.size(), 6, &value, &code), 0);
  const auto other = reply(0x90FF | REPLY_BIT);
  EXPECT_EQ(decodeReadVariableReply(other.data(), other.size(), 6, &value, &code), 0);
  // 11 bytes cannot hold the header and an error code.
  EXPECT_EQ(decodeReadVariableReply(other.data(), 11, 6, &value, &code), 0);
  EXPECT_EQ(decodeReadVariableReply(nullptr, 80, 6, &value, &code), 0);
}

TEST(ScopeVariables, PollRates) {
  // Zero or less selects the default of 50, and higher rates are capped at 200.
  EXPECT_EQ(effectivePollRate(0), 50);
  EXPECT_EQ(effectivePollRate(-3), 50);
  EXPECT_EQ(effectivePollRate(1), 1);
  EXPECT_EQ(effectivePollRate(200), 200);
  EXPECT_EQ(effectivePollRate(1000), 200);
}

TEST(ScopeVariables, OneShotReadFailsCleanlyWithoutACard) {
  // The 7 is checked at the end: a failed read must leave the caller's value alone.
  double value = 7;
  std::string text;
  EXPECT_FALSE(
      readControllerVariable("", 62095, 0x80000000, 6, 0, &value, &text, 20, bx::platform::systemClock()));
  EXPECT_EQ(text, "the controller's address is not known yet");
  // The address check comes before the wait for an answer, so the text names the alignment and not
  // a time-out.
  EXPECT_FALSE(readControllerVariable("127.0.0.1", 9, 0x80000002, 9, 0, &value, &text, 20,
                                      bx::platform::systemClock()));
  EXPECT_EQ(text, "the address is not aligned for double (it must be a multiple of 4)");
  // Nobody answers on this port: a time-out, not a hang.
  bx::platform::UdpSocket quiet;
  // Port 0 lets the system pick a free port. The socket stays open but nobody reads from it, so
  // the request arrives and the wait runs its full 30 ms.
  ASSERT_TRUE(quiet.open("127.0.0.1", 0));
  EXPECT_FALSE(readControllerVariable("127.0.0.1", quiet.local().port, 0x80000000, 6, 0, &value, &text, 30,
                                      bx::platform::systemClock()));
  EXPECT_EQ(text, "no answer from the controller");
  EXPECT_EQ(value, 7);
}

}  // namespace

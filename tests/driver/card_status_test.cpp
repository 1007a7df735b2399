// Decoding what the card sends unasked: the motor status stream, the system
// status, the fault-cause table, card texts and IDENTIFY replies.

#include <gtest/gtest.h>

#include <cmath>

#include "link/card_protocol.h"
#include "link/discovery.h"
#include "stream/card_status.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Feeds hand-built datagrams to the card decoders and compares the results with literal values.
// Writer appends words, half-words and doubles to a growing byte vector for the motor status
// stream, whose blocks vary in length. The other datagram tests fill sized buffers at explicit
// offsets, so those offsets also record the layout the decoders must keep. Each test builds its
// own input and shares no state with the others.
struct Writer {
  std::vector<uint8_t> bytes;
  void u32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    putU32(bytes.data() + bytes.size() - 4, v);
  }
  void u16(uint16_t v) {
    bytes.resize(bytes.size() + 2);
    putU16(bytes.data() + bytes.size() - 2, v);
  }
  // Sends the low half of the double first: 1.5 is 0x3FF8000000000000, so the words are 0 and then
  // 0x3FF80000. The copy through memcpy keeps the exact bit pattern, where a cast would convert
  // the value.
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u32(static_cast<uint32_t>(bits));
    u32(static_cast<uint32_t>(bits >> 32));
  }
};

TEST(MotorStatus, Parser) {
  // Actual positions of motors 0 and 1, then status words of motors 2 and 19.
  Writer w;
  // The top four bits give the value type, here 3, and the low 20 bits are the motor mask. Values
  // follow without motor numbers, lowest set bit first, so 1.5 belongs to motor 0 and -2.25 to
  // motor 1.
  w.u32(0x30000000u | 0x00300000u | 0x3u);
  w.f64(1.5);
  w.f64(-2.25);
  // Type 8 carries 16-bit values. The two together fill four bytes, which puts the next header on
  // a word boundary.
  w.u32(0x80000000u | 0x00100000u | (1u << 2) | (1u << 19));
  w.u16(0x200);
  w.u16(0x10);
  w.u32(0);  // end
  MotorStatusValues v;
  ASSERT_TRUE(parseMotorStatus(w.bytes.data(), w.bytes.size(), v));
  EXPECT_EQ(v.mask[kActual], 0x3u);
  EXPECT_EQ(v.real[kActual][0], 1.5);
  EXPECT_EQ(v.real[kActual][1], -2.25);
  EXPECT_EQ(v.mask[kMotorStatusWord], (1u << 2) | (1u << 19));
  EXPECT_EQ(v.integer[kMotorStatusWord][2], 0x200);
  EXPECT_EQ(v.integer[kMotorStatusWord][19], 0x10);

  struct Bad {
    const char* name;
    std::vector<uint32_t> words;
  };
  // The last case has a valid header, but its mask 0x3 calls for two 8-byte values, 16 bytes, and
  // just 12 follow.
  const Bad bad[] = {
      {"no count bit (20..27)", {0x30000001u, 0, 0}},
      {"type above 9", {0xA0100001u, 0}},
      {"value past the end", {0x30100003u, 0, 0, 0}},
  };
  for (const Bad& b : bad) {
    Writer x;
    for (uint32_t word : b.words) x.u32(word);
    EXPECT_FALSE(parseMotorStatus(x.bytes.data(), x.bytes.size(), v)) << b.name;
  }
  // The end of the data ends the stream too; a later value replaces an earlier one.
  Writer y;
  // Type 5 takes one 32-bit value per motor, so each header and value pair is a complete block for
  // motor 0.
  y.u32(0x50100001u);
  y.u32(7);
  y.u32(0x50100001u);
  y.u32(9);
  ASSERT_TRUE(parseMotorStatus(y.bytes.data(), y.bytes.size(), v));
  EXPECT_EQ(v.integer[kFollowError][0], 9);
  EXPECT_TRUE(parseMotorStatus(y.bytes.data(), 2, v));  // fewer than 4 bytes: nothing
}

TEST(SystemStatusDecode, ShortDatagramsReadAsZeros) {
  std::vector<uint8_t> d(40, 0);
  putU32(d.data(), FRAME_MAGIC);
  putU32(d.data() + 4, 0xC122);
  putU32(d.data() + 8, 0x4001);
  // Offset 36 plus four bytes ends exactly at the size of 40, so this value is whole and must
  // still be decoded.
  putI32(d.data() + 36, 0x11223344);  // cut after byte 39: only partly there
  const SystemStatus s = decodeSystemStatus(d.data(), d.size());
  EXPECT_EQ(s.bits, 0x4001u);
  EXPECT_EQ(s.fifoVectors, 0x11223344);
  EXPECT_EQ(s.cmdLevel, 0);
  EXPECT_EQ(s.capacity, 0);
  EXPECT_EQ(s.line, 0);
}

TEST(FaultCauses, TextsAndCodes) {
  struct Case {
    uint32_t bits;
    std::string text;
    int code;
  };
  // A mask with several known bits joins their texts with " + " but yields a single code. Bit 0
  // has no cause: the text is empty and the code reads -1.
  const Case cases[] = {
      {0x00C00000, "FERR + link timeout (controller lost the host stream)", 29005},
      {0x4000, "E-Stop", 29001},
      {0x80008000, "key-lock active + misc firmware error", 29004},
      {0x01100000, "encoder index error + extended error", 29010},
      {0x1, "", -1},
  };
  for (const Case& c : cases) {
    // Reset for each case so that a code left by the previous mask cannot pass for this one's.
    int code = -1;
    EXPECT_EQ(faultCauseText(c.bits, &code), c.text);
    EXPECT_EQ(code, c.code);
  }
  // Pins the table's size, so adding or removing a cause means changing this number too.
  EXPECT_EQ(faultCauses().size(), 13u);
}

TEST(CardMessages, TextsAndThePauseReport) {
  // The stated length sits at offset 8 and the text starts at 10. A stated 0 lets the text run to
  // the end of the datagram, while 3 cuts "abcdef" to "abc".
  auto message = [](const std::string& text, uint16_t stated) {
    std::vector<uint8_t> d(10 + text.size());
    putU32(d.data(), FRAME_MAGIC);
    putU32(d.data() + 4, 0xB0F2);
    putU16(d.data() + 8, stated);
    std::memcpy(d.data() + 10, text.data(), text.size());
    return d;
  };
  const auto plain = message("spindle warm\r\n", 0);
  EXPECT_EQ(cardMessageText(plain.data(), plain.size()), "spindle warm");
  const auto cut = message("abcdef", 3);
  EXPECT_EQ(cardMessageText(cut.data(), cut.size()), "abc");
  // A line break inside the text becomes "?", so one card message cannot show up as two lines, the
  // second posing as a driver error.
  const auto forged = message("ok\nERROR (29001): fake", 0);
  EXPECT_EQ(cardMessageText(forged.data(), forged.size()), "ok?ERROR (29001): fake");
  int code = -1;
  EXPECT_EQ(
      cardMessageLine("####Tarvik milisec since last posStream:123", &code),
      "controller: the PC sent no motion for 123 ms (normally every 10 ms); harmless unless the machine "
      "hesitated here");
  EXPECT_EQ(code, 27006);
  // Ordinary text must overwrite the 27006 left by the call before with 0.
  EXPECT_EQ(cardMessageLine("hello", &code), "controller: hello");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cardMessageLine("", &code), "");
}

TEST(IdentifyReplies, RulesAndTheSendersAddress) {
  // The buffer starts with at least 8 bytes so that both header words fit, and is cut to the
  // requested size at the end; the 7-byte case thus loses part of its id word.
  auto reply = [](uint32_t idWord, size_t size) {
    std::vector<uint8_t> d(std::max<size_t>(size, 8), 0);
    putU32(d.data(), FRAME_MAGIC);
    putU32(d.data() + 4, idWord);
    if (size >= 32) {
      d[8] = 10, d[9] = 77, d[10] = 0, d[11] = 9;  // the card claims 10.77.0.9
      putU16(d.data() + 12, 0x1101);
      putU16(d.data() + 14, 0x5A10);
      putU32(d.data() + 16, 1234);
      putU16(d.data() + 22, 0x9DC8);
      d[31] = 1;
    }
    d.resize(size);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    IdentifyKind kind;
  };
  auto boot = reply(0x9091 | REPLY_BIT, 32);
  // Clears bytes 8 to 15: the claimed address, the firmware and the board id. Byte 31 normally
  // holds the generation, but here it is part of the 0xAA 0x55 mark, so the parsed generation must
  // be 0 and not 0x55.
  std::memset(boot.data() + 8, 0, 8);
  boot[30] = 0xAA;
  boot[31] = 0x55;
  auto noBoard = reply(0x9091 | REPLY_BIT, 32);
  // A zero board id without that mark counts as incomplete, not as a bootloader.
  putU16(noBoard.data() + 14, 0);
  const Case cases[] = {
      {"card", reply(0x9091 | REPLY_BIT, 32), IdentifyKind::Card},
      {"28 bytes", reply(0x9091 | REPLY_BIT, 28), IdentifyKind::Incomplete},
      {"no reply bit", reply(0x9091, 32), IdentifyKind::Incomplete},
      {"error bit", reply(0x9091 | REPLY_BIT | ERROR_BIT, 32), IdentifyKind::NotIdentify},
      {"bit 31", reply(0x80009091 | REPLY_BIT, 32), IdentifyKind::NotIdentify},
      {"other id", reply(0x9092 | REPLY_BIT, 32), IdentifyKind::NotIdentify},
      {"7 bytes", reply(0x9091 | REPLY_BIT, 7), IdentifyKind::NotIdentify},
      {"bootloader", boot, IdentifyKind::Bootloader},
      {"no board id", noBoard, IdentifyKind::Incomplete},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyIdentifyReply(c.d.data(), c.d.size()), c.kind) << c.name;

  const auto card = reply(0x9091 | REPLY_BIT, 32);
  const IdentifyReply r = parseIdentifyReply(card.data(), card.size(), "10.77.0.2");
  EXPECT_EQ(r.address, "10.77.0.2");  // the sender, not the claimed field
  // The first octet lands in the top byte: 10, 77, 0, 9 become 0x0A, 0x4D, 0x00, 0x09.
  EXPECT_EQ(r.fieldAddress, 0x0A4D0009u);
  EXPECT_EQ(r.serial, 1234u);
  EXPECT_EQ(r.firmware, 0x1101);
  EXPECT_EQ(r.boardId, 0x5A10);
  EXPECT_EQ(r.fpga, 0x9DC8);
  EXPECT_EQ(r.generation, 1);
  EXPECT_FALSE(r.bootloader);
  const IdentifyReply b = parseIdentifyReply(boot.data(), boot.size(), "10.77.0.3");
  EXPECT_TRUE(b.bootloader);
  EXPECT_EQ(b.generation, 0);
  EXPECT_EQ(b.address, "10.77.0.3");
}

}  // namespace
}  // namespace drivertest

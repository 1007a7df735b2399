// The receive table: an entry's decoder and handler see only datagrams of
// their base id (reply and refusal bits ignored), a refused decode is dropped
// and counted, and one id cannot have two entries.

#include <gtest/gtest.h>

#include <vector>

#include "wire/receive_table.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

struct Word {
  uint32_t value = 0;
};

// The header fills bytes 0 to 7 and the value bytes 8 to 11, so 12 is the shortest whole form. The
// length check has to come before getU32, which would otherwise read past a short datagram.
DecodeStatus decodeWord(const uint8_t* d, size_t length, Word& out) {
  if (length < 12) return DecodeStatus::fail("shorter than 12 bytes");
  out.value = getU32(d + 8);
  return DecodeStatus::ok();
}

// The buffer is built with room for header and word before it is cut or grown to the asked length.
// With length 11 the last byte of the word is lost; with 20, eight zero bytes follow it.
std::vector<uint8_t> datagram(uint32_t idWord, uint32_t word, size_t length = 12) {
  std::vector<uint8_t> d(length < 12 ? 12 : length, 0);
  putHeader(d.data(), idWord);
  putU32(d.data() + 8, word);
  d.resize(length);
  return d;
}

TEST(ReceiveTable, DispatchesByBaseIdToTheDecodedRecord) {
  ReceiveTable table;
  std::vector<uint32_t> words;
  std::vector<uint32_t> raw;
  table.add<Word>(msg::SYSTEM_STATUS, decodeWord, [&](const Word& w) { words.push_back(w.value); });
  table.addRaw(msg::LADDER_REGS, [&](const FrameHeader& h, const uint8_t*, size_t n) {
    raw.push_back(h.idWord);
    raw.push_back(static_cast<uint32_t>(n));
  });

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // What dispatch returns: whether the id has an entry, not whether the decode worked. The
    // 11-byte datagram is taken and then refused by decodeWord.
    bool taken;
  };
  const Case cases[] = {
      {"plain id", datagram(msg::SYSTEM_STATUS, 7), true},
      {"reply bit", datagram(msg::SYSTEM_STATUS | REPLY_BIT, 8), true},
      {"refusal bits", datagram(msg::SYSTEM_STATUS | REPLY_BIT | ERROR_BIT, 9), true},
      {"too short for the decoder", datagram(msg::SYSTEM_STATUS, 10, 11), true},
      {"raw entry", datagram(msg::LADDER_REGS | REPLY_BIT, 0, 20), true},
      {"no entry", datagram(msg::MOTOR_STATUS, 1), false},
  };
  for (const Case& c : cases) {
    FrameHeader header;
    ASSERT_TRUE(FrameHeader::read(c.bytes.data(), c.bytes.size(), header)) << c.name;
    EXPECT_EQ(table.dispatch(header, c.bytes.data(), c.bytes.size()), c.taken) << c.name;
  }
  // The short datagram's 10 is missing here and shows up as the single rejection below.
  EXPECT_EQ(words, (std::vector<uint32_t>{7, 8, 9}));
  // A raw handler gets the id word with its reply bit still set.
  EXPECT_EQ(raw, (std::vector<uint32_t>{msg::LADDER_REGS | REPLY_BIT, 20}));
  EXPECT_EQ(table.rejected(), 1u);
}

TEST(ReceiveTable, OneEntryPerId) {
  ReceiveTable table;
  table.add<Word>(msg::MOTOR_STATUS, decodeWord, [](const Word&) {});
  // The second entry is refused whether it comes through add or addRaw.
  EXPECT_THROW(table.add<Word>(msg::MOTOR_STATUS, decodeWord, [](const Word&) {}), std::logic_error);
  EXPECT_THROW(table.addRaw(msg::MOTOR_STATUS, [](const FrameHeader&, const uint8_t*, size_t) {}),
               std::logic_error);
  EXPECT_TRUE(table.has(msg::MOTOR_STATUS));
  EXPECT_FALSE(table.has(msg::SYSTEM_STATUS));
}

}  // namespace
}  // namespace drivertest

// The simulated card's ladder, driven by the scripted host: the status reply
// and its ring, the refusal of boards without a ladder, register reads and
// acknowledged writes in each word type, the exchange block of a motion
// packet and the register report, and the deviations it counts.

#include <gtest/gtest.h>

#include <cstring>

#include "card_fixture.h"
#include "ladder_area.h"
#include "packet_builder.h"

namespace simtest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

// The helpers below build ladder requests byte by byte, the fixture's client sends them to a
// running card, and the tests read the answers at fixed byte offsets. State that these requests do
// not set, such as the word type, the read limit or a crash, is put straight into the card through
// modify(), after start(). Register data takes two routes: direct reads and writes, and an
// exchange block appended to a motion packet, which the card answers with a report carrying the
// same exchange number. Violation counts separate accepted traffic from requests the card must
// object to.
SimCardConfig ladderBoard(uint16_t firmware = 0x1003) {
  SimCardConfig c;
  c.board_id = 0x5E70;
  c.firmware = firmware;
  return c;
}

Bytes ladderStatus() { return frame(0xB190, 12); }

Bytes ladderRead(uint32_t area, uint32_t offset, uint32_t count) {
  Bytes b = frame(0xB18E, 24);
  put32(b, 8, 255);
  put32(b, 12, area);
  put32(b, 16, offset);
  put32(b, 20, count);
  return b;
}

// The value field holds 32 bits whatever the type says, so a negative integer travels as its two's
// complement: -7 is sent as 0xFFFFFFF9.
Bytes ladderWrite(uint32_t area, uint32_t index, uint32_t type, uint32_t value) {
  Bytes b = frame(0xB18F, 28);
  put32(b, 8, 255);
  put32(b, 12, area);
  put32(b, 16, index);
  put32(b, 20, type);
  put32(b, 24, value);
  return b;
}

// A double does not fit the 4-byte value field of ladderWrite, so this request has its own id and
// is 32 bytes long: 24 bytes of header and fields, then 8 of value. Area 13 and word type 5 are
// fixed.
Bytes ladderWriteDouble(uint32_t index, double value) {
  Bytes b = frame(0xB191, 32);
  put32(b, 8, 255);
  put32(b, 12, 13);
  put32(b, 16, index);
  put32(b, 20, 5);
  std::memcpy(b.data() + 24, &value, 8);
  return b;
}

// A motion packet without vectors that carries an exchange block.
Bytes exchangePacket(uint16_t sequence, uint32_t exchange,
                     const std::vector<std::tuple<int, int, double>>& entries) {
  PacketSpec spec;
  spec.sequence = sequence;
  Bytes b = motion_packet(spec);
  // Rounds the length up to a multiple of 4 with zero bytes, so that the block starts on a word
  // boundary: 121 bytes would become 124, while 124 stays as it is.
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  const size_t at = b.size();
  b.resize(at + 16 + 12 * entries.size(), 0);
  put32(b, at, kMagic);
  put32(b, at + 4, 0xC356);
  put32(b, at + 8, exchange);
  put32(b, at + 12, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    put16(b, at + 16 + 12 * i, static_cast<uint16_t>(std::get<0>(entries[i])));
    put16(b, at + 18 + 12 * i, static_cast<uint16_t>(std::get<1>(entries[i])));
    const double v = std::get<2>(entries[i]);
    // Entries are 12 bytes apart, so their doubles cannot all lie on 8-byte boundaries; memcpy
    // avoids an unaligned store.
    std::memcpy(b.data() + at + 20 + 12 * i, &v, 8);
  }
  // The packet names the block's position in a 16-bit field, which can be filled in only once the
  // padding has settled where the block starts.
  put16(b, 76, static_cast<uint16_t>(at));
  return b;
}

TEST_F(CardTest, LadderStatusCarriesTheRingAndItsLength) {
  start(ladderBoard());
  card->modify([](CardCore& c) {
    c.state().ladder.motors = 6;
    bx::simcard::ladder_post_request(c, 5, 2);
    bx::simcard::ladder_post_request(c, 6, 9);
  });
  auto reply = client->request(ladderStatus());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 760u);
  EXPECT_EQ(u32(*reply, 4), 0x4000B190u);
  EXPECT_EQ(u32(*reply, 8), 1u);
  // Byte 44 holds the number of posted requests. The pairs follow from byte 48 at 8 bytes each,
  // oldest first, which puts the second pair at byte 56.
  EXPECT_EQ(u32(*reply, 44), 2u);
  EXPECT_EQ(u32(*reply, 48), 5u);
  EXPECT_EQ(u32(*reply, 52), 2u);
  EXPECT_EQ(u32(*reply, 56), 6u);
  EXPECT_EQ(u32(*reply, 60), 9u);
  EXPECT_EQ(u32(*reply, 752), 6u);

  card->modify([](CardCore& c) {
    // A 752-byte reply ends just before the motor count, which the longer form carries at byte
    // 752.
    c.state().ladder.status_bytes = 752;
    bx::simcard::ladder_crash(c, 0x1234);
  });
  reply = client->request(ladderStatus());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 752u);
  EXPECT_EQ(u32(*reply, 8), 0u);
  EXPECT_EQ(i32(*reply, 24), 3);
  EXPECT_EQ(u32(*reply, 28), 0x1234u);
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CardTest, BoardsWithoutALadderRefuseIt) {
  start();  // the default board has no ladder engine
  for (const Bytes& request : {ladderStatus(), ladderRead(12, 0, 4), ladderWrite(12, 0, 0, 1)}) {
    const auto reply = client->request(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(u32(*reply, 4) & (kReply | kError), kReply | kError);
    EXPECT_EQ(u32(*reply, 8), 100u);
  }
}

TEST_F(CardTest, LadderRegistersAreReadAndWrittenInTheirWordType) {
  struct Case {
    uint32_t type;
    size_t bytes;
  };
  for (const Case c : {Case{2, 4}, Case{3, 4}, Case{5, 8}}) {
    SCOPED_TRACE("word type " + std::to_string(c.type));
    start(ladderBoard());
    card->modify([&](CardCore& k) {
      k.state().ladder.word_type = c.type;
      k.state().ladder.max_read_bytes = 256;
    });
    ASSERT_TRUE(client->request(ladderWrite(12, 31, 0, 1)));
    // Sent as an integer in all three rounds. The read below returns the same register in the
    // card's own word type, so -7 comes back as -7, -7.0f or -7.0.
    ASSERT_TRUE(client->request(ladderWrite(13, 2, 2, static_cast<uint32_t>(-7))));
    if (c.type == 5) {
      ASSERT_TRUE(client->request(ladderWriteDouble(3, 2.25)));
    }
    auto bits = client->request(ladderRead(12, 0, 4));
    ASSERT_TRUE(bits);
    // Bits are packed with bit 0 lowest, so bit 31 alone gives 0x80000000.
    EXPECT_EQ(u32(*bits, 32), 0x80000000u);
    auto words = client->request(ladderRead(13, 0, 400));
    ASSERT_TRUE(words);
    // The 50 registers take 200 bytes as 4-byte words, below the limit of 256. As doubles they
    // take 400, so the first reply is cut to 256.
    const size_t n = std::min<size_t>(256, 50 * c.bytes);
    ASSERT_EQ(i32(*words, 20), static_cast<int32_t>(n));
    EXPECT_EQ(u32(*words, 24), c.type);
    ASSERT_EQ(words->size(), 32 + n);
    if (c.type == 5) {
      EXPECT_EQ(f64(*words, 32 + 16), -7.0);
      EXPECT_EQ(f64(*words, 32 + 24), 2.25);
      // Offsets count bytes, not registers: the second read starts where the first was cut and
      // fetches the remaining 400 - 256 = 144.
      auto rest = client->request(ladderRead(13, 256, 144));
      ASSERT_TRUE(rest);
      EXPECT_EQ(i32(*rest, 20), 144);
      EXPECT_EQ(u32(*rest, 16), 256u);
    } else if (c.type == 3) {
      EXPECT_EQ(f32(*words, 32 + 8), -7.0f);
    } else {
      EXPECT_EQ(i32(*words, 32 + 8), -7);
    }
    EXPECT_EQ(violations(), 0u);
  }
}

TEST_F(CardTest, LadderWritesOutOfRangeAreRefusedAndCounted) {
  start(ladderBoard());
  // In order: a bit past 31, a bit value other than 0 or 1, a register past 49, a write to area 14
  // and a read from area 11. Each adds one violation, which makes the five below.
  for (const Bytes& bad : {ladderWrite(12, 32, 0, 1), ladderWrite(12, 0, 0, 2), ladderWrite(13, 50, 2, 0),
                           ladderWrite(14, 0, 2, 0), ladderRead(11, 0, 4)}) {
    const auto reply = client->request(bad);
    ASSERT_TRUE(reply);
    EXPECT_NE(u32(*reply, 4) & kError, 0u);
  }
  EXPECT_EQ(violations(), 5u);
  card->modify([](CardCore& k) { k.state().ladder.no_ack = true; });
  client->send(ladderWrite(12, 1, 0, 1));
  EXPECT_FALSE(client->await(0xB18F, 300)) << "no acknowledgement";
  card->inspect([](const CardCore& c) { EXPECT_EQ(bx::simcard::ladder_register(c, 1), 0); });
}

TEST_F(CardTest, ExchangeBlocksAreAppliedAndReportedBack) {
  start(ladderBoard(0x1101));
  ASSERT_TRUE(client->open_session());
  ASSERT_TRUE(client->send(exchangePacket(0, 41, {{0, 3, 1.0}, {1, 7, 12.0}})));
  ASSERT_TRUE(client->collect_until(
      [](const Bytes& b) { return (u32(b, 4) & 0xFFFF) == 0xB192 && u32(b, 12) == 41; }));
  // This refers into the client's own list, so its fields are checked before more datagrams are
  // collected.
  const Bytes& report = client->seen().back();
  ASSERT_EQ(report.size(), 32u + 8 * 50);
  EXPECT_EQ(u32(report, 8), 3u);
  // The entry {0, 3, 1.0} sets bit 3, and {1, 7, 12.0} sets register 7, found at 32 + 8 * 7 = byte
  // 88.
  EXPECT_EQ(u32(report, 16), 1u << 3);
  EXPECT_EQ(i32(report, 20), 50);
  EXPECT_EQ(f64(report, 32 + 8 * 7), 12.0);
  EXPECT_EQ(violations(), 0u);

  // A bit entry that is neither 0 nor 1, and a block without entries.
  ASSERT_TRUE(client->send(exchangePacket(0, 42, {{0, 4, 2.5}})));
  ASSERT_TRUE(client->send(exchangePacket(0, 43, {})));
  // Waiting for the report on the later block ensures that both packets have been handled before
  // the violations are counted.
  ASSERT_TRUE(client->collect_until(
      [](const Bytes& b) { return (u32(b, 4) & 0xFFFF) == 0xB192 && u32(b, 12) == 43; }));
  EXPECT_EQ(violations(), 2u);
}

}  // namespace
}  // namespace simtest

// The decoders the receive table calls for the ladder, scope, THC and
// EtherCAT messages: each takes a datagram from its shortest whole form on
// and refuses one byte less, through the table as the worker registers them.
// A register report cut inside its words says where.

#include <gtest/gtest.h>

#include <vector>

#include "wire/ethercat_blocks.h"
#include "wire/ladder_messages.h"
#include "wire/receive_table.h"
#include "wire/scope_messages.h"
#include "wire/thc_messages.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

struct Family {
  const char* name;
  uint32_t id;
  size_t shortest;
};

TEST(WireMessageFamilies, EachDecoderTakesItsShortestFormAndRefusesLess) {
  int taken = 0;
  const auto count = [&taken](const auto&) { ++taken; };
  ReceiveTable table;
  table.add<LadderRegsReport>(msg::LADDER_REGS, decodeLadderRegs, count);
  table.add<EcatInputs>(msg::ECAT_INPUTS, decodeEcatInputs, count);
  table.add<ScopeStream1Packet>(msg::SCOPE_STREAM_1, decodeScopeStream1, count);
  table.add<ScopeStream2Packet>(msg::SCOPE_STREAM_2, decodeScopeStream2, count);
  table.add<ChannelSetReply>(msg::SCOPE_CHANNELS, decodeChannelSetReply, count);
  table.add<ChannelDataPacket>(msg::SCOPE_CHANNEL_DATA, decodeChannelData, count);
  table.add<ThcOnAnswer>(msg::THC_ON, decodeThcOnAnswer, count);
  const Family families[] = {
      {"LADDER_REGS", msg::LADDER_REGS, 32},
      {"ECAT_INPUTS", msg::ECAT_INPUTS, 9},
      {"SCOPE_STREAM_1", msg::SCOPE_STREAM_1, 328},
      {"SCOPE_STREAM_2", msg::SCOPE_STREAM_2, 462},
      {"SCOPE_CHANNELS", msg::SCOPE_CHANNELS, 12},
      {"SCOPE_CHANNEL_DATA", msg::SCOPE_CHANNEL_DATA, 16},
      {"THC_ON", msg::THC_ON, 8},
  };
  for (const Family& f : families) {
    for (const size_t length : {f.shortest - 1, f.shortest}) {
      if (length < kFrameHeaderBytes) continue;  // no datagram (below)
      // An exact-size copy: a read past the end is a sanitizer report.
      std::vector<uint8_t> d(length, 0);
      putHeader(d.data(), f.id | REPLY_BIT);
      FrameHeader header;
      ASSERT_TRUE(FrameHeader::read(d.data(), d.size(), header)) << f.name;
      const int before = taken;
      const uint64_t rejected = table.rejected();
      ASSERT_TRUE(table.dispatch(header, d.data(), d.size())) << f.name;
      const bool whole = length >= f.shortest;
      EXPECT_EQ(taken - before, whole ? 1 : 0) << f.name << " at " << length << " bytes";
      EXPECT_EQ(table.rejected() - rejected, whole ? 0u : 1u) << f.name << " at " << length << " bytes";
    }
  }
  // THC_ON's shortest is the header itself: seven bytes are no datagram.
  ThcOnAnswer answer;
  const uint8_t seven[7] = {0xBB, 0x21, 0x43, 0xAA, 0xF0, 0xC2, 0x00};
  EXPECT_FALSE(decodeThcOnAnswer(seven, sizeof seven, answer));
}

TEST(WireMessageFamilies, RegisterReportCutInsideItsWords) {
  // Words 0 and 2 carried, the datagram ends inside word 2's value.
  std::vector<uint8_t> d(32 + 8 + 4, 0);
  putHeader(d.data(), msg::LADDER_REGS | REPLY_BIT);
  putU32(d.data() + 8, kLadderRegsValid);
  putU32(d.data() + 12, 7);
  putU32(d.data() + 16, 0x80000001u);
  putI32(d.data() + 20, 3);
  putU32(d.data() + 24, 0b101);
  putF64(d.data() + 32, 2.5);
  LadderRegsReport r;
  ASSERT_TRUE(decodeLadderRegs(d.data(), d.size(), r));
  EXPECT_EQ(r.applied, 7u);
  EXPECT_EQ(r.bits, 0x80000001u);
  EXPECT_EQ(r.wordCount, 3);
  EXPECT_EQ(r.words[0], 2.5);
  EXPECT_EQ(r.cutAt, 2);
  // A word count past 50 is held to 50.
  putI32(d.data() + 20, 900);
  putU32(d.data() + 24, 0);
  ASSERT_TRUE(decodeLadderRegs(d.data(), d.size(), r));
  EXPECT_EQ(r.wordCount, ladder::kWords);
  EXPECT_EQ(r.cutAt, -1);
}

}  // namespace
}  // namespace drivertest

// The motion packet's space budget: for every axis count and every set of
// optional blocks, a packet filled to the packer's worst-case capacity still
// holds each block the session may append (and the older header's growth)
// within one datagram.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "stream/vector_packer.h"
#include "wire/motion_packet_layout.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

int alignUp4(int n) { return (n + 3) & ~3; }

TEST(PacketBudget, WorstCasePacketsKeepRoomForEveryBlock) {
  std::vector<uint8_t> buffer(kPacketBytes);
  for (int mask = 0; mask < 32; ++mask) {
    PacketBlocks blocks;
    blocks.layout11 = (mask & 1) == 0;
    blocks.thc = (mask & 2) != 0;
    blocks.ladder = (mask & 4) != 0;
    blocks.syncOutputs = (mask & 8) != 0;
    blocks.laserPwm = (mask & 16) != 0;
    const PacketBudget budget = packetBudget(blocks);
    for (int axes = 1; axes <= kPackerSlots; ++axes) {
      VectorPacker packer;
      packer.setAxisCount(axes);
      packer.setExtraFloat(blocks.laserPwm);
      packer.setExtraWords(budget.extraWords);
      const int count = packer.capacity();
      ASSERT_GT(count, 0) << "axes " << axes << " blocks " << mask;
      // Every slot changes in every vector.
      std::vector<BxMotorOutput> records(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i)
        for (int s = 0; s < axes; ++s) records[static_cast<size_t>(i)].motor[s] = 0.001 * (i + 1) * (s + 1);
      const PackResult packed = packer.build(buffer.data(), records.data(), count, 0.0f, nullptr, 0);
      EXPECT_EQ(packed.placed, count) << "axes " << axes << " blocks " << mask;
      int end = packed.length;
      if (blocks.syncOutputs) end = alignUp4(end) + kSyncOutputsBlockRoom;
      if (blocks.ladder) end = alignUp4(end) + kLadderBlockRoom;
      EXPECT_LE(end, budget.blockLimit) << "axes " << axes << " blocks " << mask;
      if (blocks.laserPwm) end = alignUp4(end) + 32;
      if (blocks.thc) end = alignUp4(end) + 48;
      if (!blocks.layout11) end += kV0HeaderGrowth;
      EXPECT_LE(end, kPacketBytes) << "axes " << axes << " blocks " << mask;
    }
  }
}

TEST(PacketBudget, FiguresOfTheFullAndTheBarePacket) {
  PacketBlocks all{false, true, true, true, true};
  EXPECT_EQ(packetBudget(all).extraWords, (267 + 80) >> 2);
  EXPECT_EQ(packetBudget(all).blockLimit, kPacketBytes - 80 - 36 - 52);
  PacketBlocks bare;
  EXPECT_EQ(packetBudget(bare).extraWords, 0);
  EXPECT_EQ(packetBudget(bare).blockLimit, kPacketBytes);
}

}  // namespace
}  // namespace drivertest

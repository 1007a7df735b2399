/*
 * Checks how a device groups its points into read blocks, gathers bit points by register and
 * decides which points can be written. The plan is there once the constructor returns: the tests
 * pass a null BxIO and never publish or start the device. Wanted blocks go to expect_blocks, which
 * compares them in order, while point states are looked up by index in the configuration and bit
 * groups by register address.
 */
#include <gtest/gtest.h>

#include "io/io_catalogue.h"
#include "modbus/modbus_device.h"
#include "modbus/modbus_test_support.h"

namespace {

using bxtest::bit_point;
using bxtest::device_config;
using bxtest::point;

struct BlockShape {
  ModbusTable table;
  uint16_t start;
  uint16_t count;
};

// A size mismatch leaves this helper at once, so the loop cannot index past the shorter list; the
// calling test still runs on.
void expect_blocks(const ModbusDevice& d, const std::vector<BlockShape>& want) {
  const auto& blocks = d.planned_blocks();
  ASSERT_EQ(blocks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(blocks[i].table, want[i].table) << "block " << i;
    EXPECT_EQ(blocks[i].start, want[i].start) << "block " << i;
    EXPECT_EQ(blocks[i].count, want[i].count) << "block " << i;
  }
}

TEST(ModbusReadPlan, GapsAndSpansDecideTheBlocks) {
  {
    ModbusDevice d(
        device_config("D", 1,
                      {point("a", ModbusTable::kHolding, 100), point("b", ModbusTable::kHolding, 109)}),
        nullptr);
    // Registers 101 to 108 lie unused in between. A gap of eight is read along, giving 109 - 100 +
    // 1 = 10 registers.
    expect_blocks(d, {{ModbusTable::kHolding, 100, 10}});
    EXPECT_EQ(d.point_states()[1].blockOffset, 9);
  }
  {
    ModbusDevice d(
        device_config("D", 1,
                      {point("a", ModbusTable::kHolding, 100), point("b", ModbusTable::kHolding, 110)}),
        nullptr);
    // One address further leaves nine unused registers, and the plan splits.
    expect_blocks(d, {{ModbusTable::kHolding, 100, 1}, {ModbusTable::kHolding, 110, 1}});
  }
  {
    ModbusDevice d(
        device_config("D", 1, {point("a", ModbusTable::kCoil, 0), point("b", ModbusTable::kCoil, 33)}),
        nullptr);
    // Coils bear a wider gap: 32 unused ones (1 to 32) are bridged, while 33 in the next case are
    // not.
    expect_blocks(d, {{ModbusTable::kCoil, 0, 34}});
  }
  {
    ModbusDevice d(
        device_config("D", 1, {point("a", ModbusTable::kCoil, 0), point("b", ModbusTable::kCoil, 34)}),
        nullptr);
    expect_blocks(d, {{ModbusTable::kCoil, 0, 1}, {ModbusTable::kCoil, 34, 1}});
  }
}

TEST(ModbusReadPlan, SpanLimitSplitsAFloatAtTheEnd) {
  std::vector<ModbusPoint> points;
  // Points eight apart leave gaps of seven registers, small enough to bridge, so only the total
  // span can force a split.
  for (int a = 0; a <= 112; a += 8)
    points.push_back(point("p" + std::to_string(a), ModbusTable::kHolding, a));
  auto withU16 = points;
  withU16.push_back(point("last", ModbusTable::kHolding, 119));
  ModbusDevice d1(device_config("D", 1, withU16), nullptr);
  expect_blocks(d1, {{ModbusTable::kHolding, 0, 120}});

  auto withFloat = points;
  withFloat.push_back(point("last", ModbusTable::kHolding, 119, ModbusValueType::kFloat));
  ModbusDevice d2(device_config("D", 1, withFloat), nullptr);
  // The float takes registers 119 and 120, which would stretch the span to 121. It moves whole
  // into its own block, and the first one ends at register 112.
  expect_blocks(d2, {{ModbusTable::kHolding, 0, 113}, {ModbusTable::kHolding, 119, 2}});
}

TEST(ModbusReadPlan, TablesSortAndSharedRegistersShareABlock) {
  ModbusDevice d(device_config("D", 1,
                               {point("h", ModbusTable::kHolding, 5), bit_point("b3", 5, 3),
                                bit_point("b0", 5, 0), point("c", ModbusTable::kCoil, 5),
                                point("i", ModbusTable::kInput, 7, ModbusValueType::kU32),
                                point("d", ModbusTable::kDiscrete, 2)}),
                 nullptr);
  // Blocks are ordered by table, not by configuration. Holding register 5 serves three points but
  // is read once; the U32 takes two registers.
  expect_blocks(d, {{ModbusTable::kCoil, 5, 1},
                    {ModbusTable::kDiscrete, 2, 1},
                    {ModbusTable::kInput, 7, 2},
                    {ModbusTable::kHolding, 5, 1}});
  const auto& groups = d.bit_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.at(5), (std::vector<int32_t>{1, 2}));  // configuration order
  const auto& s = d.point_states();
  EXPECT_TRUE(s[0].writable);
  EXPECT_TRUE(s[3].writable);
  EXPECT_FALSE(s[4].writable);
  EXPECT_FALSE(s[5].writable);
}

// Either an input exposure on a holding register or the read-only flag on a coil is enough to bar
// writing.
TEST(ModbusReadPlan, WritableNeedsAWritableTableAndExpose) {
  ModbusPoint heldInput = point("hi", ModbusTable::kHolding, 1);
  heldInput.expose = ModbusExpose::kInput;
  ModbusPoint readOnlyCoil = point("rc", ModbusTable::kCoil, 1);
  readOnlyCoil.readOnly = true;
  ModbusPoint heldOutput = point("ho", ModbusTable::kHolding, 2);
  heldOutput.expose = ModbusExpose::kOutput;
  ModbusDevice d(device_config("D", 1, {heldInput, readOnlyCoil, heldOutput, bit_point("ro", 9, 1)}),
                 nullptr);
  EXPECT_FALSE(d.point_states()[0].writable);
  EXPECT_FALSE(d.point_states()[1].writable);
  EXPECT_TRUE(d.point_states()[2].writable);
  EXPECT_EQ(d.bit_groups().count(9), 1u);
}

TEST(ModbusReadPlan, NoPointsNoBlocks) {
  ModbusDevice d(device_config("D", 1, {}), nullptr);
  EXPECT_TRUE(d.planned_blocks().empty());
  EXPECT_TRUE(d.bit_groups().empty());
}

TEST(ModbusReadPlan, WaitAndStopWithoutAThread) {
  ModbusDevice d(device_config("D", 1, {}), nullptr);
  d.stop();  // never started: returns at once
  EXPECT_TRUE(d.wait_until(0));
  EXPECT_FALSE(d.running());
}

}  // namespace

/*
 * Checks blocks that change an offset and move at once. Whole lines go through run_line, and the
 * recording sink keeps the order of offset and move calls, so a test can tell which offset was in
 * force when a move arrived. The parameterised test then checks where the machine ends for each
 * code that shifts coordinates: named axes go to the new coordinates, the others stay put.
 */
#include <gtest/gtest.h>

#include <string>

#include "interp_fixture.h"

namespace {

using bxtest::InterpTest;

// The offset the sink holds when each move arrives.
std::vector<double> x_offsets_at_moves(const bxtest::RecordingSink& sink) {
  std::vector<double> out;
  // Starts at 0, so a move arriving before any offset call would be recorded against a zero
  // offset.
  double offset = 0;
  for (const auto& c : sink.calls()) {
    if (c.op == "set_work_offset") offset = c.pose().x;
    if (c.op == "straight_move") out.push_back(offset);
  }
  return out;
}

class BlockOffsetOrder : public InterpTest {
 protected:
  // A fatal assertion here leaves run() only; the calling test goes on with its next line.
  void run(const std::string& line) {
    auto r = interp_.run_line(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().message;
  }
};

TEST_F(BlockOffsetOrder, AMoveIsQueuedAgainstTheOffsetItsOwnBlockSelects) {
  run("G10 L2 P2 X50");
  run("G55 G0 X10");
  run("G54 G0 X10");
  run("G0 X20");
  EXPECT_EQ(x_offsets_at_moves(sink_), (std::vector<double>{50, 0, 0}));
  const auto moves = sink_.calls_of("straight_move");
  ASSERT_EQ(moves.size(), 3u);
  // G10 L2 P2 put 50 into the X offset of G55, so X10 lands on machine 60; under G54, whose offset
  // is 0, the same word lands on 10.
  EXPECT_EQ(moves[0].pose().x, 60);
  EXPECT_EQ(moves[1].pose().x, 10);
}

// A block that changes the offset and moves: the axes it names go to the
// new coordinates, the others stay where the machine is.
struct OffsetChangeCase {
  const char* name;
  const char* setup;  // lines run first, ending at a known machine position
  const char* block;
  double x, y, z;  // machine position after the block
};

class OffsetChangeInAMove : public BlockOffsetOrder,
                            public ::testing::WithParamInterface<OffsetChangeCase> {};

TEST_P(OffsetChangeInAMove, AxesTheBlockDoesNotNameKeepTheirMachinePosition) {
  const OffsetChangeCase& c = GetParam();
  std::string setup = c.setup;
  // Splits the setup at newlines and runs the pieces one by one. The last piece has no newline, so
  // its end is set to the string's size, and start = end + 1 then ends the loop.
  for (size_t start = 0, end; start < setup.size(); start = end + 1) {
    end = setup.find('\n', start);
    if (end == std::string::npos) end = setup.size();
    run(setup.substr(start, end - start));
  }
  run(c.block);
  const auto moves = sink_.calls_of("straight_move");
  ASSERT_FALSE(moves.empty());
  // The setup's own moves are recorded too, so the last one belongs to the block under test.
  const BxPose p = moves.back().pose();
  EXPECT_DOUBLE_EQ(p.x, c.x);
  EXPECT_DOUBLE_EQ(p.y, c.y);
  EXPECT_DOUBLE_EQ(p.z, c.z);
  EXPECT_DOUBLE_EQ(state().machine_pos.z, c.z);
  // The program position reads the machine position through the new offset.
  const BxPose work = interp_.machine_to_work(state(), state().machine_pos);
  EXPECT_DOUBLE_EQ(state().work_pos.z, work.z);
}

// In the G54 case the setup leaves the machine at 11, 21, -4, because G55 adds 10, 20, -5 to 1, 1,
// 1; G54 X0 Y0 then goes to 0, 0 and leaves Z at -4. In the G49 case the tool length of 7 had
// raised the machine to Z7, and cancelling it must not move Z.
INSTANTIATE_TEST_SUITE_P(
    Codes, OffsetChangeInAMove,
    ::testing::Values(
        OffsetChangeCase{"G54", "G10 L2 P2 X10 Y20 Z-5\nG55 G0 X1 Y1 Z1", "G54 G0 X0 Y0", 0, 0, -4},
        OffsetChangeCase{"G55", "G10 L2 P2 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G55 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G56", "G10 L2 P3 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G56 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G57", "G10 L2 P4 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G57 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G58", "G10 L2 P5 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G58 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G59", "G10 L2 P6 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G59 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G59_1", "G10 L2 P7 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G59.1 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G59_2", "G10 L2 P8 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G59.2 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G59_3", "G10 L2 P9 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G59.3 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G54_1", "G10 L2 P12 X10 Y20 Z-5\nG0 X1 Y1 Z1", "G54.1 P3 G0 X0 Y0", 10, 20, 1},
        OffsetChangeCase{"G43", "G10 L1 P1 Z7\nG0 X0 Y0 Z0", "G43 H1 G0 X5", 5, 0, 0},
        OffsetChangeCase{"G44", "G10 L1 P1 Z7\nG0 X0 Y0 Z0", "G44 H1 G0 X5", 5, 0, 0},
        OffsetChangeCase{"G43_2", "G10 L1 P1 Z7\nG0 X0 Y0 Z0", "G43.2 H1 G0 X5", 5, 0, 0},
        OffsetChangeCase{"G49", "G10 L1 P1 Z7\nG43 H1 G0 X0 Y0 Z0", "G49 G0 X5", 5, 0, 7},
        // G43.1 takes the block's axis words as the offset; the next block moves.
        OffsetChangeCase{"G43_1", "G0 X0 Y0 Z0\nG43.1 Z7", "G0 X5", 5, 0, 0},
        OffsetChangeCase{"G92_1", "G0 X0 Y0 Z0\nG92 Z5", "G92.1 G0 X5", 5, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockOffsetOrder, BlocksWithoutOffsetChangesSendItTwiceAsBefore) {
  run("G0 X5");
  EXPECT_EQ(sink_.count("set_work_offset"), 2u);
}

}  // namespace

#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace {

using bxtest::InterpTest;

// The offset the sink holds when each move arrives.
std::vector<double> x_offsets_at_moves(const bxtest::RecordingSink& sink) {
  std::vector<double> out;
  double offset = 0;
  for (const auto& c : sink.calls()) {
    if (c.op == "set_work_offset") offset = c.pose().x;
    if (c.op == "straight_move") out.push_back(offset);
  }
  return out;
}

class BlockOffsetOrder : public InterpTest {
 protected:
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
  EXPECT_EQ(moves[0].pose().x, 60);
  EXPECT_EQ(moves[1].pose().x, 10);
}

TEST_F(BlockOffsetOrder, BlocksWithoutOffsetChangesSendItTwiceAsBefore) {
  run("G0 X5");
  EXPECT_EQ(sink_.count("set_work_offset"), 2u);
}

}  // namespace

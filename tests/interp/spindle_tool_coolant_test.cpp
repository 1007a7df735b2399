// S, T, G96/G97/G50 S and the spindle, tool-change, rigid-tap, coolant and
// override codes, block by block into the recording sink.

#include <gtest/gtest.h>

#include <cmath>

#include "interp_fixture.h"

namespace {

using Numbers = std::vector<double>;

class SpindleToolCoolant : public bxtest::InterpTest {
 protected:
  BxMaybeError run(const std::string& text) { return interp_.execute_block(parse(text)); }
  // A failed ASSERT leaves this helper alone, not the test that called it, so the test runs on
  // after the failure is recorded.
  void ok(const std::string& text) {
    auto err = run(text);
    ASSERT_FALSE(err) << text << ": " << err->message;
  }
  // Gives the numeric arguments of the recorded calls of one operation, in call order, so a test
  // can compare values and the number of calls at once.
  std::vector<Numbers> numbers_of(const std::string& op) const {
    std::vector<Numbers> out;
    for (const auto& c : sink_.calls_of(op)) out.push_back(c.numbers);
    return out;
  }
};

TEST_F(SpindleToolCoolant, SWordAloneChangesOnlyARunningSpindle) {
  // With the spindle at rest S is stored and nothing is sent. Once M3 runs, S alone sends the new
  // speed with the direction kept, here 800 and 0.
  ok("S500");
  EXPECT_EQ(state().spindle_speed, 500);
  EXPECT_EQ(sink_.count("set_spindle"), 0u);
  ok("M3");
  sink_.clear();
  ok("S800");
  EXPECT_EQ(numbers_of("set_spindle"), (std::vector<Numbers>{{0, 800, 0}}));
}

TEST_F(SpindleToolCoolant, SpeedIsTakenBeforeTheSpindleStarts) {
  // S is applied before M4 whatever the order in the block, so there is one start at 1000 and none
  // at an old speed. M5 later sends speed 0 with direction 2.
  ok("M4 S1000");
  EXPECT_EQ(numbers_of("set_css"), (std::vector<Numbers>{{0, 0}}));
  EXPECT_EQ(numbers_of("set_spindle"), (std::vector<Numbers>{{0, 1000, 1}}));
  EXPECT_EQ(state().spindle_dir, 1);
  ok("M5");
  EXPECT_EQ(numbers_of("set_spindle").back(), (Numbers{0, 0, 2}));
  EXPECT_EQ(state().spindle_dir, 2);
}

TEST_F(SpindleToolCoolant, ConstantSurfaceSpeedInMillimetresPerMinute) {
  // The spindle speed under G96 depends on X, so both positions are placed at radius 10. The
  // surface speed of 200 m/min is 200000 mm/min, which gives 200000 / (2 pi 10) = 3183 rpm, below
  // the 5000 cap.
  state().machine_pos.x = state().work_pos.x = 10;
  ok("G50 S5000");
  EXPECT_EQ(state().css_max_rpm, 5000);
  EXPECT_EQ(numbers_of("set_css"), (std::vector<Numbers>{{0, 0}})) << "G50 S outside CSS";
  sink_.clear();
  ok("G96 S200 M3");
  ASSERT_FALSE(sink_.calls_of("set_css").empty());
  EXPECT_EQ(sink_.calls_of("set_css").front().numbers, (Numbers{200000, 5000}));
  const auto spindle = numbers_of("set_spindle");
  ASSERT_EQ(spindle.size(), 1u) << "G96 before the spindle runs sends no speed";
  EXPECT_EQ(spindle[0][0], 0);
  EXPECT_NEAR(spindle[0][1], 200000 / (2 * M_PI * 10), 1e-6);
  EXPECT_EQ(spindle[0][2], 0);

  sink_.clear();
  // While G96 is active a new cap is sent at once together with the surface speed. Outside it, as
  // above, the cap is kept in the state and 0, 0 is sent.
  ok("G50 S2500");
  EXPECT_EQ(numbers_of("set_css"), (std::vector<Numbers>{{200000, 2500}}));
  sink_.clear();
  // G97 first takes the sink out of constant surface speed and then gives the running spindle its
  // fixed speed.
  ok("G97 S700");
  EXPECT_EQ(state().css_active, 0);
  EXPECT_EQ(numbers_of("set_css"), (std::vector<Numbers>{{0, 0}}));
  EXPECT_EQ(numbers_of("set_spindle"), (std::vector<Numbers>{{0, 700, 0}}));
}

TEST_F(SpindleToolCoolant, InchSurfaceSpeedIsFeetPerMinute) {
  state().units = Inches;
  // One foot is 304.8 mm, so 100 ft/min is sent as 30480 mm/min and 50 as 15240. The state keeps
  // the programmed figure, not the converted one. The cap is 0 because no G50 was given.
  ok("G96 S100");
  EXPECT_EQ(numbers_of("set_css"), (std::vector<Numbers>{{30480, 0}}));
  ok("S50");  // under CSS an S word is the surface speed
  EXPECT_EQ(state().css_surface_speed, 50);
  EXPECT_EQ(numbers_of("set_css").back(), (Numbers{15240, 0}));
}

TEST_F(SpindleToolCoolant, NegativeSpeedIsRefused) {
  // The refusal takes the whole block with it: M3 stands in the same block and must not start the
  // spindle.
  auto err = run("S-100 M3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(err->message,
            "S-100: a spindle speed cannot be negative; give the direction with M3 or M4 and a positive S");
  EXPECT_EQ(sink_.count("set_spindle"), 0u);
}

TEST_F(SpindleToolCoolant, FeedPerRevolutionUsesTheSpindleSpeed) {
  // 0.1 mm per turn at 1000 rpm is 100 mm/min. Under G96 the 3183 rpm at X10 give about 318
  // instead, and the last case converts 10 inches to 254 mm/min.
  ok("G95 F0.1 S1000");
  EXPECT_DOUBLE_EQ(interp_.effective_feed(), 100);
  state().machine_pos.x = state().work_pos.x = 10;
  ok("G96 S200");
  EXPECT_NEAR(interp_.effective_feed(), 0.1 * 200000 / (2 * M_PI * 10), 1e-9)
      << "under CSS the rpm for the current X";
  ok("G97 G94 F10");
  state().units = Inches;
  EXPECT_DOUBLE_EQ(interp_.effective_feed(), 254);
}

TEST_F(SpindleToolCoolant, ToolSelectAndPocketLookup) {
  // Tool 5 sits in pocket 12, so that a lookup by tool number gives another result than using the
  // number as an index. After M6, entry 0 holds a copy of the tool in the spindle, with its pocket
  // set to 0.
  interp_.tools()[12].number = 5;
  interp_.tools()[12].offset.z = 42;
  ok("T5 M6");
  EXPECT_EQ(numbers_of("select_tool"), (std::vector<Numbers>{{5}}));
  EXPECT_EQ(sink_.count("change_tool"), 1u);
  EXPECT_EQ(interp_.spindle_pocket, 12);
  EXPECT_EQ(state().tool_pocket, 12);
  EXPECT_EQ(state().current_tool, 5);
  EXPECT_EQ(interp_.tools()[0].number, 5);
  EXPECT_EQ(interp_.tools()[0].offset.z, 42);
  EXPECT_EQ(interp_.tools()[0].pocket, 0);

  struct Case {
    const char* line;
    int pocket;
  } cases[] = {{"T7 M6", 7}, {"T1500 M6", 0}, {"T0 M6", 0}};
  for (const Case& c : cases) {
    ok(c.line);
    EXPECT_EQ(interp_.spindle_pocket, c.pocket) << c.line;
  }
  auto err = run("T-2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "T-2: tool numbers are 0 (empty spindle) or above");
}

TEST_F(SpindleToolCoolant, CoolantCodesActInBlockOrderAndReachTheSinkOnce) {
  // The block's codes are worked through in order and the result is sent once, so M9 wins. The
  // numbers are flood, then mist; M7 and M8 add to each other.
  ok("M8 M9");
  EXPECT_EQ(numbers_of("set_coolant"), (std::vector<Numbers>{{0, 0}}));
  ok("M7");
  ok("M8");
  EXPECT_EQ(numbers_of("set_coolant"), (std::vector<Numbers>{{0, 0}, {0, 1}, {1, 1}}));
  EXPECT_TRUE(state().flood && state().mist);
}

TEST_F(SpindleToolCoolant, OverrideEnables) {
  ok("M49");
  EXPECT_FALSE(state().feed_override_enabled || state().speed_override_enabled);
  ok("M48");
  EXPECT_TRUE(state().feed_override_enabled && state().speed_override_enabled);
}

TEST_F(SpindleToolCoolant, RigidTapModeNeedsATurningSpindle) {
  // The refused M29 must leave its mode off. Once the spindle turns, the same code is accepted.
  auto err = run("M29");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(
      err->message,
      "M29 (rigid tapping) needs the spindle turning: M3 S__ for a right-hand tap, M4 S__ for left-hand");
  EXPECT_FALSE(state().m29_active);
  ok("M3 S300");
  ok("M29");
  EXPECT_TRUE(state().m29_active);
}

TEST_F(SpindleToolCoolant, ReplayOfATorchOnlyRecordsItsState) {
  interp_.set_spindle_is_torch(true);
  // While replaying, M3 and M5 must bring the torch state and direction up to date without sending
  // anything to the machine.
  interp_.replaying = true;
  ok("M3");
  EXPECT_TRUE(interp_.torch_on);
  ok("M5");
  EXPECT_FALSE(interp_.torch_on);
  EXPECT_EQ(sink_.count("set_spindle"), 0u);
  EXPECT_EQ(state().spindle_dir, 2);
}

}  // namespace

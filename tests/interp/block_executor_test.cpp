/*
 * Runs single blocks through the interpreter and checks two results: the modal state left behind
 * and the calls that reached the recording sink. Each line is parsed first and then executed, so a
 * test can preset the state, run a block and read both sides. Sink calls accumulate within a test
 * until sink_.clear(), which is why some tests clear it before the step they measure. Reset,
 * surface speed, soft limits and the coordinate transforms are exercised directly on the
 * interpreter.
 */
#include <gtest/gtest.h>

#include "interp_fixture.h"

namespace {

using bxtest::InterpTest;

class BlockExecutor : public InterpTest {
 protected:
  // Parsing and execution are separate steps here; the result tests true when the block was
  // refused, so ASSERT_FALSE(run(...)) means it ran.
  BxMaybeError run(const std::string& text) { return interp_.execute_block(parse(text)); }
};

TEST_F(BlockExecutor, DefaultsOfTheModalState) {
  const BxInterpState s;
  EXPECT_EQ(s.motion_mode, 1);
  EXPECT_EQ(s.path_mode, 2);
  EXPECT_EQ(s.path_tolerance, -1.0);
  EXPECT_EQ(s.spindle_dir, 2);
  EXPECT_EQ(s.canned_code, 81);
  EXPECT_EQ(s.canned_l, 1);
  EXPECT_EQ(s.scale_x, 1.0);
  EXPECT_EQ(s.g76_tool_angle, 60.0);
  EXPECT_EQ(s.g76_finish_passes, 1);
  EXPECT_TRUE(s.feed_override_enabled && s.speed_override_enabled);
  EXPECT_EQ(s.tilted_matrix, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(s.params.size(), 5603u);
  EXPECT_EQ(s.ext_wcs_offsets.size(), 249u);
}

TEST_F(BlockExecutor, BlockWithOnlyAnNWordReportsToTheSink) {
  ASSERT_FALSE(run("N5"));
  // The work offset goes out twice, once ahead of the feed and path modes and once as the closing
  // call after offsets_changed.
  EXPECT_EQ(sink_.ops(), (std::vector<std::string>{"set_line_number", "set_work_offset", "set_feed_mode",
                                                   "set_path_mode", "offsets_changed", "set_work_offset"}));
  EXPECT_EQ(sink_.calls_of("set_line_number")[0].numbers[0], interp_.line_counter);
  EXPECT_EQ(interp_.last_line(), interp_.line_counter);
}

TEST_F(BlockExecutor, FeedModeLastWinsFeedFirstWins) {
  ASSERT_FALSE(run("G93 G94 F100 F200"));
  // G94 comes after G93 and wins the mode, while F100 comes before F200 and wins the feed. The
  // sink hears of the outcome once, as {0, 100}, not of each word.
  EXPECT_EQ(state().feed_mode, 0);
  EXPECT_EQ(state().feed_rate, 100);
  const auto feed = sink_.calls_of("set_feed_mode");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].numbers, (std::vector<double>{0, 100}));
  ASSERT_FALSE(run("G95"));
  EXPECT_EQ(state().feed_mode, 2);
  EXPECT_EQ(state().feed_rate, 100);  // kept without an F word
}

TEST_F(BlockExecutor, G9IsExactStopForItsBlockOnly) {
  ASSERT_FALSE(run("G9 F10"));
  ASSERT_FALSE(run("F10"));
  const auto modes = sink_.calls_of("set_path_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].numbers, (std::vector<double>{1, -1}));
  EXPECT_EQ(modes[1].numbers, (std::vector<double>{0, -1}));
  // The sink's path mode numbers are not the state's: the default state value 2 went out as 0
  // above, and state value 0 goes out as 1, the same number G9 sent for its single block.
  state().path_mode = 0;
  ASSERT_FALSE(run("F10"));
  EXPECT_EQ(sink_.calls_of("set_path_mode").back().numbers[0], 1);
}

TEST_F(BlockExecutor, PercentAndOWordBlocksDoNothingHere) {
  ASSERT_FALSE(run("%"));
  ASSERT_FALSE(run("o100 sub"));
  EXPECT_TRUE(sink_.calls().empty());
}

TEST_F(BlockExecutor, WorkOffsetIsTheMachineMinusWorkPosition) {
  state().wcs_offsets[0].x = 30;
  state().machine_pos.x = 100;
  ASSERT_FALSE(run("N1"));
  const auto offsets = sink_.calls_of("set_work_offset");
  ASSERT_EQ(offsets.size(), 2u);
  // Index 1 is the closing call. Work X is then machine 100 minus offset 30, which gives 70.
  EXPECT_EQ(offsets[1].pose().x, 30);
  EXPECT_EQ(state().work_pos.x, 70);
}

TEST_F(BlockExecutor, ReplayLeavesTheLastLineAlone) {
  ASSERT_FALSE(run("N1"));
  const int executed = interp_.last_line();
  // While replaying, the line number still goes to the sink but last_line() must stay at the line
  // really executed.
  interp_.replaying = true;
  sink_.clear();
  ASSERT_FALSE(run("N2"));
  interp_.replaying = false;
  EXPECT_EQ(interp_.last_line(), executed);
  EXPECT_EQ(sink_.count("set_line_number"), 1u);
  EXPECT_EQ(sink_.count("set_work_offset"), 1u);  // the closing one is skipped
}

TEST_F(BlockExecutor, ResetKeepsParametersOffsetsAndToolAndClearsTheRest) {
  BxInterpState& s = state();
  // Every value set here differs from its default, so a field that reset() keeps can be told from
  // one it clears.
  s.params[7] = 3;
  s.named_params["KEEP"] = 1;
  s.wcs_offsets[2].z = -50;
  s.current_tool = 4;
  s.tlo_mode = 1;
  s.tlo_offset.z = 12;
  s.machine_pos.x = 5;
  s.g92_active = true;
  s.g92_offset.x = 9;
  s.ext_wcs = 3;
  s.ext_wcs_offsets[3].x = 1;
  s.flood = true;
  s.spindle_dir = 0;
  s.motion_mode = 2;
  s.active_wcs = 2;
  s.units = Inches;
  interp_.post_error(bx_error_gcode("old", 3));
  interp_.spindle_pocket = 6;
  interp_.line_counter = 40;
  sink_.clear();

  ASSERT_TRUE(interp_.reset().ok());
  EXPECT_EQ(s.params[7], 3);
  EXPECT_EQ(s.named_params.at("KEEP"), 1);
  EXPECT_EQ(s.wcs_offsets[2].z, -50);
  EXPECT_EQ(s.current_tool, 4);
  EXPECT_EQ(s.tlo_mode, 1);
  EXPECT_EQ(s.tlo_offset.z, 12);
  EXPECT_EQ(s.machine_pos.x, 5);
  EXPECT_FALSE(s.g92_active);
  EXPECT_EQ(s.g92_offset.x, 0);
  EXPECT_EQ(s.ext_wcs, 0);
  EXPECT_EQ(s.ext_wcs_offsets[3].x, 0);
  EXPECT_FALSE(s.flood);
  EXPECT_EQ(s.spindle_dir, 2);
  EXPECT_EQ(s.motion_mode, 1);
  EXPECT_EQ(s.active_wcs, 0);
  EXPECT_EQ(s.units, Millimetres);
  // Work position is worked out again from what survived: X is machine 5 with G92 gone, and Z is
  // machine 0 minus the kept tool length 12, so -12.
  EXPECT_EQ(s.work_pos.x, 5);
  EXPECT_EQ(s.work_pos.z, -12);
  EXPECT_FALSE(interp_.has_error());
  EXPECT_EQ(interp_.last_error().code, -1);
  EXPECT_EQ(interp_.spindle_pocket, 0);
  EXPECT_EQ(interp_.line_counter, 0);
  EXPECT_EQ(interp_.last_line(), 0);
  // The order matters to a sink: offset and surface speed are settled before program_start
  // arrives.
  EXPECT_EQ(sink_.ops(), (std::vector<std::string>{"set_work_offset", "set_css", "program_start"}));
  EXPECT_EQ(sink_.calls_of("set_css")[0].numbers, (std::vector<double>{0, 0}));
}

TEST_F(BlockExecutor, ResetTakesThePlateAngle) {
  interp_.last_plate_angle = 5;
  ASSERT_TRUE(interp_.reset().ok());
  // The plate angle outlives the reset and becomes the active rotation, unlike the offsets that
  // reset() zeroes.
  EXPECT_TRUE(state().rotation_active);
  EXPECT_EQ(state().rotation_angle, 5);
}

TEST_F(BlockExecutor, CssToSink) {
  state().css_active = 1;
  state().css_surface_speed = 200;
  state().css_max_rpm = 3000;
  interp_.css_to_sink();
  state().units = Inches;
  state().css_surface_speed = 500;
  interp_.css_to_sink();
  state().css_active = 0;
  interp_.css_to_sink();
  const auto css = sink_.calls_of("set_css");
  ASSERT_EQ(css.size(), 3u);
  // Surface speed reaches the sink in millimetres: 200 metres become 200000, and under inches 500
  // feet become 500 * 304.8 = 152400. With css_active at 0 both numbers go out as 0, although the
  // state still holds the speed and the rpm limit.
  EXPECT_EQ(css[0].numbers, (std::vector<double>{200000, 3000}));
  EXPECT_DOUBLE_EQ(css[1].numbers[0], 500 * 304.8);
  EXPECT_EQ(css[2].numbers, (std::vector<double>{0, 0}));
}

TEST_F(BlockExecutor, SoftLimitsSwitchPerAxis) {
  interp_.set_soft_limits(4, -10, 10);
  EXPECT_TRUE(interp_.soft_limit_axis_enabled[4]);
  // Equal zero limits are the way to switch an axis off.
  interp_.set_soft_limits(4, 0, 0);
  EXPECT_FALSE(interp_.soft_limit_axis_enabled[4]);
  interp_.set_soft_limits(9, -1, 1);  // ignored
  interp_.set_soft_limits(-1, -1, 1);
}

TEST_F(BlockExecutor, TransformsRoundTrip) {
  BxInterpState& s = state();
  s.wcs_offsets[0] = BxPose(1, 2, 3, 4, 5, 6, 7, 8, 9);
  s.g92_active = true;
  s.g92_offset = BxPose(10, 20, 30, 0, 0, 0, 0, 0, 0);
  s.tlo_mode = 1;
  s.tlo_offset.z = 100;
  const BxPose w(1, 1, 1, 1, 1, 1, 1, 1, 1);
  // The offsets add up per axis: X is 1 + 1 + 10 = 12, Z is 1 + 3 + 30 + 100 = 134 with the tool
  // length, and W is 1 + 9 = 10.
  const BxPose m = interp_.work_to_machine(s, w);
  EXPECT_EQ(m.x, 12);
  EXPECT_EQ(m.z, 134);
  EXPECT_EQ(m.w, 10);
  const BxPose back = interp_.machine_to_work(s, m);
  for (int a = 0; a < kBxAxisCount; ++a) EXPECT_EQ(pose_axis(back, a), 1);
  s.tcp_active = true;  // the tool length stays out under TCP
  EXPECT_EQ(interp_.work_to_machine(s, w).z, 34);
  s.ext_wcs = 2;
  s.ext_wcs_offsets[2].x = 500;
  // An extended offset replaces the G54 one instead of adding to it: 1 + 10 + 500 = 511, without
  // the 1 from wcs_offsets[0].
  EXPECT_EQ(interp_.work_to_machine(s, w).x, 511);
}

}  // namespace

// Jog, hand-wheel, host commands, line queries and the driver's feedback:
// jogs move within the limits and stop where asked, never beside a program;
// the next move starts where a jog, a sync or an abort left the machine; and
// feedback inverts the motor map exactly.

#include <gtest/gtest.h>

#include <cmath>

#include "bxcore/planner_api.h"
#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

// Per-cycle speed and acceleration of one axis while cycling.
struct AxisWatch {
  // Both last values start at zero, so a watch has to begin with its axis at 0 and at rest;
  // otherwise the first sample would count the offset as speed.
  double last = 0.0, last_v = 0.0, worst_v = 0.0, worst_a = 0.0;
  // Call it once per cycle: the divisor takes samples to be 1 ms apart, so a skipped cycle would
  // double the speed seen. Speed is the mean over a cycle, and acceleration the change between two
  // such means.
  void see(double x) {
    const double v = (x - last) / 0.001;
    worst_v = std::max(worst_v, std::fabs(v));
    worst_a = std::max(worst_a, std::fabs(v - last_v) / 0.001);
    last = x;
    last_v = v;
  }
};

TEST_F(PlannerTest, JogRunsAtTheAxisSpeedWithinItsAccelerationAndStops) {
  // Axes are numbered 0 to 8, so 9 is the first index past the end.
  EXPECT_FALSE(tp->jog_start(9, 1, 0.5));
  ASSERT_TRUE(tp->jog_start(0, -1, 2.0));  // fraction capped at 1: 100 mm/s
  EXPECT_TRUE(tp->is_jogging());
  AxisWatch w;
  // At 1000 mm/s2 the axis needs 0.1 s, or 100 cycles, to reach 100 mm/s; 300 cycles leave a long
  // stretch at steady speed, and the same count after the stop covers the braking.
  for (int i = 0; i < 300; ++i) {
    cycles(1);
    w.see(tp->position().x);
  }
  EXPECT_NEAR(w.last_v, -100.0, 1e-6);
  tp->jog_stop();
  for (int i = 0; i < 300; ++i) {
    cycles(1);
    w.see(tp->position().x);
  }
  EXPECT_FALSE(tp->is_jogging());
  EXPECT_EQ(w.last_v, 0.0);
  EXPECT_LE(w.worst_v, 100.0 + 1e-6);
  EXPECT_LE(w.worst_a, 1000.0 * 1.000001);
  // The next move starts where the jog left the machine: no step.
  const double here = tp->position().x;
  tp->straight_move(pose_x(here + 5.0), 6000, false);
  cycles(1);
  // From rest, 1000 mm/s2 moves the axis by about 0.001 mm in one 1 ms cycle. The bound leaves
  // room for that but not for a start from a stale position.
  EXPECT_LE(std::fabs(tp->position().x - here), 0.002);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 5000));
  EXPECT_DOUBLE_EQ(tp->position().x, here + 5.0);
}

TEST_F(PlannerTest, FeedHoldBrakesAJogAndReleaseResumesIt) {
  ASSERT_TRUE(tp->jog_start(0, 1, 1.0));
  AxisWatch w;
  for (int i = 0; i < 150; ++i) {
    cycles(1);
    w.see(tp->position().x);
  }
  tp->set_feedhold(true);
  // Braking from 100 mm/s takes about 100 cycles, so the axis is at a standstill well before this
  // loop ends.
  for (int i = 0; i < 150; ++i) {
    cycles(1);
    w.see(tp->position().x);
  }
  EXPECT_EQ(w.last_v, 0.0);
  EXPECT_TRUE(tp->is_jogging()) << "the jog waits for the release";
  tp->set_feedhold(false);
  // Twenty cycles are enough to see motion again but not full speed, hence the check below asks
  // just for a positive speed.
  for (int i = 0; i < 20; ++i) {
    cycles(1);
    w.see(tp->position().x);
  }
  EXPECT_GT(w.last_v, 0.0);
  EXPECT_LE(w.worst_a, 1000.0 * 1.000001);
}

TEST_F(PlannerTest, JogStepsAddUpAndArriveExactly) {
  ASSERT_TRUE(tp->jog_step(2, -1.5, 0.2));
  // No cycle runs between the two steps, so the second adds to a distance still wholly pending.
  ASSERT_TRUE(tp->jog_step(2, -1.5, 0.2));
  EXPECT_DOUBLE_EQ(tp->mpg_pending(2), -3.0);
  ASSERT_TRUE(cycle_until([&] { return !tp->is_jogging(); }, 10000));
  EXPECT_DOUBLE_EQ(tp->position().z, -3.0);
  EXPECT_EQ(tp->mpg_pending(2), 0.0);
  EXPECT_EQ(tp->mpg_pending(9), 0.0);
}

TEST_F(PlannerTest, HandWheelCountsAreCappedAtAFractionOfASecond) {
  EXPECT_TRUE(tp->mpg_counts(0, 1000, 0.01, 0.5));
  EXPECT_DOUBLE_EQ(tp->mpg_pending(0), 10.0);  // cap 0.5 * 100 * 0.3 = 15
  // These counts ask for 50 mm more, but the total pending stops at 15. The call still succeeds
  // with 5 mm taken, and the final position shows that the excess is dropped, not kept for later.
  EXPECT_TRUE(tp->mpg_counts(0, 5000, 0.01, 0.5));
  EXPECT_DOUBLE_EQ(tp->mpg_pending(0), 15.0);
  EXPECT_FALSE(tp->mpg_counts(0, 0, 0.01, 0.5));
  EXPECT_FALSE(tp->mpg_counts(0, 10, 0.0, 0.5));
  ASSERT_TRUE(cycle_until([&] { return !tp->is_jogging(); }, 10000));
  EXPECT_DOUBLE_EQ(tp->position().x, 15.0);
}

TEST_F(PlannerTest, JogIsRefusedWhileProgramMotionIsPending) {
  tp->straight_move(pose_x(5), 6000, false);
  // No cycle has run yet: a queued move is enough to refuse a jog, even on another axis.
  EXPECT_FALSE(tp->jog_start(1, 1, 1.0));
  EXPECT_FALSE(tp->jog_step(1, 2.0, 1.0));
  EXPECT_FALSE(tp->mpg_counts(1, 10, 0.1, 1.0));
  EXPECT_FALSE(tp->is_jogging());
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 5000));
  EXPECT_EQ(tp->position().y, 0.0) << "nothing was deferred until the program ended";
  EXPECT_TRUE(tp->jog_start(1, 1, 1.0));
}

TEST_F(PlannerTest, JogBrakesBeforeASoftLimitAndStopsOnIt) {
  BxAxisConfig y;
  y.axis_idx = 1;
  y.min_limit = -10.0;
  y.max_limit = 10.0;
  tp->add_axis_config(y);
  ASSERT_TRUE(tp->jog_start(1, 1, 1.0));
  AxisWatch w;
  // There is no jog_stop here; the limit itself has to end the jog. A stop from 100 mm/s at 1000
  // mm/s2 takes 5 mm, so braking must begin well ahead of Y 10.
  for (int i = 0; i < 2000 && tp->is_jogging(); ++i) {
    cycles(1);
    w.see(tp->position().y);
    ASSERT_LE(tp->position().y, 10.0);
  }
  EXPECT_FALSE(tp->is_jogging());
  EXPECT_NEAR(tp->position().y, 10.0, 1e-9);
  EXPECT_LE(w.worst_a, 1000.0 * 1.6) << "brakes instead of hitting the limit";
}

TEST_F(PlannerTest, HostCommandsQueueSixteenInOrder) {
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(tp->post_host_cmd(i, i % 2 ? "odd" : nullptr));
  EXPECT_FALSE(tp->post_host_cmd(16, "full"));
  int code = -1;
  // The text starts non-empty so that the first command, posted with a null text, proves that
  // taking it overwrites the string with an empty one.
  std::string text = "x";
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(tp->take_host_cmd(&code, &text));
    EXPECT_EQ(code, i);
    EXPECT_EQ(text, i % 2 ? "odd" : "");
  }
  EXPECT_FALSE(tp->take_host_cmd(&code, &text));
}

// command = (axis * scale + offset) * counts, negated when reversed; the
// feedback and the sync must invert exactly that.
TEST_F(PlannerTest, MotorFeedbackInvertsTheMotorMapExactly) {
  BxMotorMap m;
  m.motor_idx = 3;
  m.axis_idx = 0;
  m.scale = 2.0;
  m.offset = 3.0;
  m.counts_per_unit = 100.0;
  m.reverse_direction = true;
  tp->add_motor_map(m);
  tp->straight_move(pose_x(7.5), 6000, false);
  // One history entry means the move has finished, so the next cycle's output is the command at
  // rest.
  ASSERT_TRUE(cycle_until([&] { return tp->history_count() == 1; }, 5000));
  const BxMotorOutput out = cycles(1);
  EXPECT_DOUBLE_EQ(out.motor[3], -(7.5 * 2.0 + 3.0) * 100.0);
  tp->set_motor_position(3, out.motor[3]);
  // The command is -1800 counts; undoing it gives 1800 / 100 = 18, less 3 is 15, halved is 7.5.
  EXPECT_DOUBLE_EQ(tp->driver_position().x, 7.5);
  // The mask goes by axis, not motor: bit 0 is X, whereas motor 3 would have given 8.
  EXPECT_EQ(tp->driver_known_mask(), 1u);
  bx_tp_sync_motor_position(tp.get(), 3, out.motor[3]);
  EXPECT_DOUBLE_EQ(tp->position().x, 7.5) << "enabling never makes the next command jump";
  EXPECT_DOUBLE_EQ(cycles(1).motor[3], out.motor[3]);
  tp->set_motor_position(3, std::nan(""));
  EXPECT_DOUBLE_EQ(tp->driver_position().x, 7.5) << "a non-number is not stored";
}

TEST_F(PlannerTest, SyncedPositionIsWhereTheNextMoveStarts) {
  BxMotorMap m;
  m.motor_idx = 0;
  m.axis_idx = 0;
  m.counts_per_unit = 10.0;
  tp->add_motor_map(m);
  bx_tp_sync_motor_position(tp.get(), 0, 250.0);  // homed at X 25
  EXPECT_DOUBLE_EQ(tp->position().x, 25.0);
  tp->straight_move(pose_x(30), 6000, false);
  cycles(1);
  EXPECT_GE(tp->position().x, 25.0);
  EXPECT_LE(tp->position().x, 25.002) << "no step from the old planned end";
}

TEST_F(PlannerTest, TheMoveAfterAnAbortStartsWhereTheMachineStopped) {
  tp->straight_move(pose_x(50), 6000, false);
  // After 100 cycles the move is still far from X 50, so the abort catches the axis in motion and
  // the planned end differs from the real position.
  cycles(100);
  tp->abort();
  const double x = tp->position().x;
  tp->reset_done();
  tp->straight_move(pose_x(0), 6000, false);
  cycles(1);
  EXPECT_LE(std::fabs(tp->position().x - x), 0.002);
}

TEST_F(PlannerTest, LineQueriesAndTheExecutingSegmentFeed) {
  // The -1 values show whether a failed query leaves its outputs alone.
  double feed = -1.0, limit = -1.0;
  EXPECT_FALSE(bx_tp_last_segment_feed(tp.get(), &feed, &limit));
  EXPECT_EQ(feed, -1.0);
  tp->set_path_mode(true, 0.0);
  tp->set_line_number(5);
  tp->straight_move(pose_x(2), 3000, false);
  tp->set_line_number(6);
  tp->straight_move(pose_x(4), 3000, false);
  tp->straight_move(pose_x(6), 3000, false);
  tp->set_line_number(7);
  // Taken from the arc's start at X 6, this puts the centre at X 7, 1 mm from both ends: a half
  // circle.
  const double centre[3] = {1, 0, 0};
  tp->arc_move(pose_x(8), centre, true, 0, 3000);
  cycles(2);
  EXPECT_TRUE(bx_tp_last_segment_feed(tp.get(), &feed, &limit));
  EXPECT_EQ(feed, 3000.0);
  EXPECT_DOUBLE_EQ(limit, 3000.0);
  tp->mark_done();
  ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 10000));
  EXPECT_TRUE(tp->line_is_straight(5));
  EXPECT_FALSE(tp->line_is_straight(6)) << "two moves";
  EXPECT_FALSE(tp->line_is_straight(7)) << "an arc";
  EXPECT_FALSE(tp->line_is_straight(0));
  BxPose start;
  EXPECT_TRUE(bx_tp_line_start_pose(tp.get(), 6, &start));
  EXPECT_DOUBLE_EQ(start.x, 2.0);
  EXPECT_FALSE(bx_tp_line_start_pose(tp.get(), 6, nullptr));
  EXPECT_FALSE(bx_tp_line_start_pose(tp.get(), 99, &start));
}

TEST_F(PlannerTest, StoppedInLineFindsTheLineOfAnAbortedRun) {
  tp->set_path_mode(true, 0.0);
  tp->set_line_number(3);
  tp->straight_move(pose_x(1), 6000, false);
  tp->set_line_number(4);
  tp->straight_move(pose_x(40), 6000, false);
  ASSERT_TRUE(cycle_until([&] { return tp->history_count() == 1; }, 5000));
  cycles(50);
  const BxPose stop = tp->position();
  tp->abort();
  int line = 0, single = -1;
  BxPose start;
  ASSERT_TRUE(tp->stopped_in_line(4, stop, &line, &start, &single));
  EXPECT_EQ(line, 4);
  EXPECT_DOUBLE_EQ(start.x, 1.0);
  EXPECT_EQ(single, 1);
  tp->reset_done();
  EXPECT_FALSE(tp->stopped_in_line(4, stop, &line, &start, &single)) << "the snapshot is gone";
}

TEST_F(PlannerTest, RestoreSpindleCoolantTakesWhatTheMachineStillDoes) {
  tp->set_spindle(0, 1200, kBxSpindleForward);
  tp->set_coolant(true, false);
  tp->straight_move(pose_x(1), 6000, false);
  // The move has to get under way first, so that the spindle and coolant set before it are in
  // effect when the abort comes.
  cycles(5);
  tp->abort_keep_spindle_coolant();
  // This stop and the surface speed after it come between the abort and the restore, which must
  // override both: 1200 forward returns and the surface speed goes back to 0.
  tp->set_spindle(0, 0, kBxSpindleStopped);  // the interpreter's stop
  tp->set_css(100, 0);
  tp->restore_spindle_coolant();
  const BxTPModal m = tp->modal();
  EXPECT_EQ(m.spindle_dir, kBxSpindleForward);
  EXPECT_EQ(m.spindle_rpm, 1200.0);
  EXPECT_EQ(m.css_speed, 0.0);
  EXPECT_EQ(m.coolant_word & 3, 1);
  EXPECT_FALSE(tp->keep_spindle_coolant());
}

}  // namespace

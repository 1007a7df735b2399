// Aborts, done state, e-stop requests, overrides and spindle holds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/io_catalogue.h"
#include "planner_fixture.h"

namespace {

using bxtest::PlannerTest;
using bxtest::pose_x;

TEST_F(PlannerTest, AbortStopsMidMoveAndLeavesTheNamedState) {
  tp->set_line_number(17);
  tp->set_path_mode(true, 0.5);
  tp->straight_move(pose_x(10), 6000, false);
  tp->straight_move(pose_x(20), 6000, false);
  cycles(30);
  const double x = tp->position().x;
  EXPECT_GT(x, 0.0);
  EXPECT_LT(x, 10.0);
  tp->set_executing_line(17);

  tp->abort();
  EXPECT_TRUE(tp->is_done());
  EXPECT_FALSE(tp->motion_pending());
  EXPECT_TRUE(tp->is_aborting());
  EXPECT_TRUE(tp->abort_requested());
  EXPECT_EQ(tp->executing_line(), 1);
  const BxTPModal m = tp->modal();
  EXPECT_EQ(m.line, 1);
  EXPECT_FALSE(m.exact_stop);
  EXPECT_EQ(m.tolerance, -1.0);
  EXPECT_EQ(tp->history_count(), 0) << "history cleared after the snapshot";
  // The stop snapshot holds the executed part and what was still planned.
  tp->stop_snapshot().with_snapshot([](const auto& entries, size_t executed) {
    EXPECT_EQ(executed, 0u);
    EXPECT_EQ(entries.size(), 2u);
    return 0;
  });

  cycles(100);
  EXPECT_DOUBLE_EQ(tp->position().x, x) << "nothing moves after an abort";
  tp->straight_move(pose_x(30), 6000, false);  // discarded until reset_done
  EXPECT_TRUE(tp->is_done());

  tp->reset_done();
  EXPECT_FALSE(tp->is_done());
  EXPECT_FALSE(tp->is_aborting());
  EXPECT_FALSE(tp->abort_requested());
  tp->stop_snapshot().with_snapshot([](const auto& entries, size_t executed) {
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(executed, 0u);
    return 0;
  });
  // Motion resumes from where it stopped.
  tp->straight_move(pose_x(x + 1), 6000, false);
  tp->mark_done();
  EXPECT_TRUE(cycle_until([&] { return tp->is_done(); }, 1000));
  EXPECT_DOUBLE_EQ(tp->position().x, x + 1);
}

TEST_F(PlannerTest, AbortVariantsDifferInAbortRequestedAndKeepSpindle) {
  tp->abort_from_script();
  EXPECT_TRUE(tp->is_aborting());
  EXPECT_FALSE(tp->abort_requested()) << "a running script is not stopped by its own abort";
  tp->reset_done();
  tp->abort_keep_spindle_coolant();
  EXPECT_TRUE(tp->abort_requested());
  EXPECT_TRUE(tp->keep_spindle_coolant());
  tp->reset_done();
  EXPECT_FALSE(tp->keep_spindle_coolant());
}

TEST_F(PlannerTest, DoneOnlyWhenNothingIsQueuedPlannedOrFenced) {
  EXPECT_FALSE(tp->is_done());
  tp->mark_done();
  EXPECT_TRUE(tp->is_done());
  tp->reset_done();
  tp->straight_move(pose_x(1), 6000, false);
  tp->mark_done();
  EXPECT_FALSE(tp->is_done());
  EXPECT_TRUE(tp->motion_pending());
  cycles(1);
  EXPECT_TRUE(tp->motion_pending()) << "planned and running";
  EXPECT_TRUE(cycle_until([&] { return tp->is_done(); }, 1000));
  EXPECT_FALSE(tp->motion_pending());
}

TEST_F(PlannerTest, EstopMailboxCountsAndHolds) {
  int count = -1;
  bool holding = true;
  std::string reason = "x";
  EXPECT_FALSE(tp->estop_request(&count, &holding, &reason));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(holding);
  EXPECT_EQ(reason, "");

  tp->request_estop(nullptr, -5);
  EXPECT_TRUE(tp->estop_request(&count, &holding, &reason));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(holding) << "deadline is now";
  EXPECT_EQ(reason, "script E-stop");

  tp->request_estop("door open", 60000);
  EXPECT_TRUE(tp->estop_request(&count, &holding, &reason));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(holding);
  EXPECT_EQ(reason, "door open");
  EXPECT_TRUE(tp->estop_request(nullptr, nullptr, nullptr)) << "reading does not consume";
}

TEST_F(PlannerTest, OverridesTakeNegativeAndNaNAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in, out;
  };
  for (const Case c : {Case{-0.5, 0.0}, Case{2.5, 2.5}, Case{nan, 0.0}, Case{1.0, 1.0}}) {
    tp->set_fro(c.in);
    tp->set_rapid_override(c.in);
    tp->set_rotary_override(c.in);
    tp->set_spindle_override(c.in);
    EXPECT_EQ(tp->get_fro(), c.out) << c.in;
    EXPECT_EQ(tp->get_rapid_override(), c.out) << c.in;
    EXPECT_EQ(tp->get_rotary_override(), c.out) << c.in;
    EXPECT_EQ(tp->get_spindle_override(), c.out) << c.in;
  }
  tp->set_coolant_override(7);
  EXPECT_EQ(tp->coolant_override(), 3);
  tp->set_coolant_override(-2);
  EXPECT_EQ(tp->coolant_override(), -1);
}

// Feed hold and an override below 0.001 both bring the machine to rest along
// the path at its acceleration (1000 mm/s^2, so at most 1 mm/s less per
// cycle), hold it there, and resume to the exact target.
TEST_F(PlannerTest, FeedHoldAndZeroOverrideRampDownHoldAndResume) {
  for (const bool use_override : {false, true}) {
    SCOPED_TRACE(use_override ? "override 0.0005" : "feed hold");
    tp->reset_done();
    const double start = tp->position().x;
    tp->straight_move(pose_x(start + 50), 6000, false);
    double last = start, last_speed = 0.0;
    auto step = [&] {
      cycles(1);
      const double x = tp->position().x;
      const double speed = (x - last) / 0.001;
      EXPECT_GE(speed, -1e-9);
      EXPECT_LE(std::fabs(speed - last_speed), 1000.0 * 0.001 * 1.000001 + 1e-6) << "x " << x;
      last = x;
      last_speed = speed;
    };
    for (int i = 0; i < 40; ++i) step();
    ASSERT_GT(last_speed, 30.0);
    if (use_override) {
      tp->set_fro(0.0005);
    } else {
      tp->set_feedhold(true);
    }
    int to_rest = 0;
    while (last_speed > 0.0 && to_rest < 1000) {
      step();
      ++to_rest;
    }
    EXPECT_GE(to_rest, 38) << "not stopped dead";
    EXPECT_LE(to_rest, 45);
    const double held = tp->position().x;
    cycles(50);
    EXPECT_DOUBLE_EQ(tp->position().x, held);
    tp->set_feedhold(false);
    tp->set_fro(1.0);
    for (int i = 0; i < 5; ++i) step();
    EXPECT_GT(tp->position().x, held);
    tp->mark_done();
    ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 5000));
    EXPECT_DOUBLE_EQ(tp->position().x, start + 50);
  }
}

TEST_F(PlannerTest, SpindleHoldRefusedDuringACardCycleAndEndOffStopsTheSpindle) {
  BxRigidTapRequest req;
  tp->rigid_tap(req);
  EXPECT_FALSE(tp->spindle_hold_stop());
  tp->abort();
  tp->reset_done();

  tp->set_spindle(0, 1000, kBxSpindleForward);
  EXPECT_TRUE(tp->spindle_hold_stop());
  EXPECT_TRUE(tp->spindle_hold_stopped());
  tp->spindle_hold_end_off();
  EXPECT_FALSE(tp->spindle_hold_stopped());
  EXPECT_EQ(tp->modal().spindle_dir, kBxSpindleStopped);
  EXPECT_EQ(tp->modal().spindle_rpm, 0.0);

  EXPECT_TRUE(tp->spindle_hold_stop());
  EXPECT_TRUE(tp->spindle_hold_restart(std::nan("")));
  EXPECT_FALSE(tp->spindle_hold_restart(1.0)) << "no hold to release";
}

TEST_F(PlannerTest, SpindleHoldStopsMotion) {
  tp->straight_move(pose_x(10), 6000, false);
  cycles(10);
  ASSERT_TRUE(tp->spindle_hold_stop());
  cycles(20);  // ramps down from 10 mm/s at 1000 mm/s^2 first
  const double x = tp->position().x;
  cycles(20);
  EXPECT_DOUBLE_EQ(tp->position().x, x);
  tp->spindle_hold_restart(0.0);
  cycles(5);
  EXPECT_GT(tp->position().x, x);
}

TEST_F(PlannerTest, SpindleHoldRestartWaitsTheDelayWhenTheSpindleRuns) {
  tp->set_spindle(0, 1000, kBxSpindleForward);
  tp->straight_move(pose_x(10), 6000, false);
  cycles(10);
  ASSERT_TRUE(tp->spindle_hold_stop());
  cycles(20);  // ramped down and the hold applied
  const double x = tp->position().x;
  tp->spindle_hold_restart(2.0);  // 2000 cycles of 1 ms
  cycles(1999);
  EXPECT_DOUBLE_EQ(tp->position().x, x);
  EXPECT_GT(tp->dwell_remaining(), 0.0);
  cycles(3);
  EXPECT_GT(tp->position().x, x);
}

TEST_F(PlannerTest, SpindleCoolantOffSwitchesActiveLowOutputsOff) {
  BxIO& io = *tp->io();
  const int dev = io.register_device("card", "Card", false);
  BxIOPoint* spindle = io.register_point(dev, "out0", "", kBxIOOutput);
  BxIOPoint* flood = io.register_point(dev, "out1", "", kBxIOOutput);
  BxIOPoint* speed = io.register_point(dev, "ao0", "", kBxIOOutput);
  io.add_binding("Spindle On", "card", "out0", "", -1, true, true, false);  // active-low
  io.add_binding("Coolant Flood", "card", "out1", "", -1, true, false, false);
  io.add_binding("Spindle Speed", "card", "ao0", "", -1, true, false, false);
  io.resolve_bindings();
  spindle->write(0.0);  // active-low: running
  flood->write(1.0);
  speed->write(0.7);
  tp->spindle_coolant_off();
  EXPECT_EQ(spindle->read(), 1.0) << "off, which is a high level for an active-low output";
  EXPECT_EQ(flood->read(), 0.0);
  EXPECT_EQ(speed->read(), 0.0);
}

TEST_F(PlannerTest, SpindleCoolantOffClearsTheCommandedState) {
  tp->set_spindle(0, 1000, kBxSpindleForward);
  tp->set_coolant(true, true);
  tp->set_coolant_override(1);
  tp->abort_keep_spindle_coolant();
  tp->spindle_coolant_off();
  const BxTPModal m = tp->modal();
  EXPECT_EQ(m.spindle_dir, kBxSpindleStopped);
  EXPECT_EQ(m.spindle_rpm, 0.0);
  EXPECT_EQ(m.coolant_word, 0);
  EXPECT_EQ(tp->coolant_override(), -1);
  EXPECT_FALSE(tp->keep_spindle_coolant());
}

}  // namespace

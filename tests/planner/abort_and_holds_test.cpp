// Aborts, done state, e-stop requests, overrides and spindle holds.

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(tp->executing_line(), 17) << "the line the card ran last stays";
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

// Cycles the planner one at a time along X: the speed of each cycle and the
// largest change of it from one cycle to the next.
class XWatch {
 public:
  explicit XWatch(BxTP& tp) : tp_(tp), last_x_(tp.position().x) {}
  void step() {
    BxMotorOutput out;
    tp_.cycle_update(out);
    const double x = tp_.position().x;
    const double speed = (x - last_x_) / 0.001;
    worst_change_ = std::max(worst_change_, std::fabs(speed - speed_));
    last_x_ = x;
    speed_ = speed;
  }
  double speed() const { return speed_; }
  double worst_change() const { return worst_change_; }

 private:
  BxTP& tp_;
  double last_x_;
  double speed_ = 0.0;
  double worst_change_ = 0.0;
};

constexpr double kSpeedStep = 1000.0 * 0.001 * 1.000001 + 1e-6;  // mm/s per cycle at 1000 mm/s^2

// Three collinear moves at 100 mm/s, stopped in the first 3 mm before its
// end: the machine runs on along the path, slowing by at most the
// acceleration each cycle as under a feed hold, and rests in the second
// move. What was queued goes at once; the planner is done only once the
// machine rests, and the stop snapshot is taken there, so the search for the
// line the machine stopped in finds the second move.
TEST_F(PlannerTest, AStopAlongThePathRampsDownAsAFeedHoldThenEndsAsAnAbort) {
  struct Case {
    const char* what;
    void (BxTP::*stop)();
    bool abort_requested;
  };
  for (const Case c : {Case{"host stop", &BxTP::stop_along_path, true},
                       Case{"script abort", &BxTP::abort_from_script, false}}) {
    SCOPED_TRACE(c.what);
    tp->reset_done();
    const double start = tp->position().x;
    for (int line = 5; line <= 7; ++line) {
      tp->set_line_number(line);
      tp->straight_move(pose_x(start + 30.0 * (line - 4)), 6000, false);
    }
    XWatch watch(*tp);
    for (int i = 0; i < 2000 && tp->position().x < start + 27.0; ++i) watch.step();
    ASSERT_NEAR(watch.speed(), 100.0, 1e-6);

    (tp.get()->*c.stop)();
    EXPECT_TRUE(tp->is_aborting());
    EXPECT_EQ(tp->abort_requested(), c.abort_requested);
    EXPECT_FALSE(tp->is_done()) << "still moving";
    EXPECT_TRUE(tp->motion_pending());
    tp->straight_move(pose_x(0), 6000, false);
    EXPECT_EQ(tp->queued_commands(), 0u) << "a move after the stop is dropped";
    EXPECT_FALSE(tp->jog_start(0, 1, 1.0)) << "no jog while the stop runs down";

    int to_rest = 0;
    for (; !tp->is_done() && to_rest < 1000; ++to_rest) {
      watch.step();
      if (to_rest == 10) (tp.get()->*c.stop)();  // a second one changes nothing
    }
    ASSERT_TRUE(tp->is_done());
    EXPECT_LE(watch.worst_change(), kSpeedStep);
    EXPECT_GE(to_rest, 99) << "not stopped dead";
    const double rest = tp->position().x;
    EXPECT_NEAR(rest - (start + 27.0), 5.0, 0.2) << "100 mm/s comes to rest in 5 mm at 1000 mm/s^2";
    watch.step();
    EXPECT_EQ(watch.speed(), 0.0);
    EXPECT_EQ(tp->history_count(), 0);

    int line = 0, single = 0;
    BxPose line_start;
    ASSERT_TRUE(tp->stopped_in_line(6, tp->position(), &line, &line_start, &single));
    EXPECT_EQ(line, 6);
    EXPECT_DOUBLE_EQ(line_start.x, start + 30.0);
    EXPECT_EQ(single, 1);
    EXPECT_FALSE(tp->stopped_in_line(7, tp->position(), &line, nullptr, nullptr))
        << "the move after the rest never ran";

    tp->reset_done();
    tp->straight_move(pose_x(rest + 1), 6000, false);
    tp->mark_done();
    ASSERT_TRUE(cycle_until([&] { return tp->is_done(); }, 5000));
    EXPECT_DOUBLE_EQ(tp->position().x, rest + 1) << "the next move starts where the machine rests";
  }
}

// A stop along the path ends at once, as an abort, when another stop comes
// that does not wait (an abort: an E-Stop or a disable), when a new job
// begins, and when nothing moves.
TEST_F(PlannerTest, WhatEndsAStopAlongThePathAtOnce) {
  struct Case {
    const char* what;
    bool hold_first;  // a feed hold has brought the machine to rest
    void (*then)(BxTP&);
    bool done_after;
  };
  const Case cases[] = {
      {"an abort during the ramp", false, [](BxTP& t) { t.abort(); }, true},
      {"a new job during the ramp", false, [](BxTP& t) { t.reset_done(); }, false},
      {"a stop at rest under a feed hold", true, [](BxTP&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tp->reset_done();
    tp->set_feedhold(false);
    tp->straight_move(pose_x(tp->position().x + 50), 6000, false);
    XWatch watch(*tp);
    for (int i = 0; i < 60; ++i) watch.step();
    if (c.hold_first) {
      tp->set_feedhold(true);
      for (int i = 0; i < 200; ++i) watch.step();
      ASSERT_EQ(watch.speed(), 0.0);
    }
    tp->stop_along_path();
    if (!c.hold_first) {
      for (int i = 0; i < 5; ++i) watch.step();
      ASSERT_GT(watch.speed(), 0.0) << "the ramp runs";
    }
    c.then(*tp);
    EXPECT_EQ(tp->is_done(), c.done_after);
    EXPECT_FALSE(tp->motion_pending());
    const double x = tp->position().x;
    cycles(20);
    EXPECT_EQ(tp->position().x, x) << "nothing moves after it";
  }
}

// A jog stopped along the path brakes at the axis's acceleration; the stop
// is done once the axis rests.
TEST_F(PlannerTest, AStopAlongThePathBrakesAJog) {
  ASSERT_TRUE(tp->jog_start(0, 1, 1.0));
  XWatch watch(*tp);
  for (int i = 0; i < 150; ++i) watch.step();
  ASSERT_NEAR(watch.speed(), 100.0, 1e-6);
  tp->stop_along_path();
  EXPECT_FALSE(tp->is_done());
  int to_rest = 0;
  for (; !tp->is_done() && to_rest < 1000; ++to_rest) watch.step();
  ASSERT_TRUE(tp->is_done());
  EXPECT_GE(to_rest, 99) << "not stopped dead";
  EXPECT_LE(watch.worst_change(), kSpeedStep);
  EXPECT_FALSE(tp->is_jogging());
  const double x = tp->position().x;
  cycles(20);
  EXPECT_EQ(tp->position().x, x);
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

// The move primitives and their checks: feed required, soft limits (ends
// and arc extremes), axis configuration, CSS, TCP routing, non-finite
// targets and the re-entry correction of arcs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bxcore/kinematics.h"
#include "motion_fixture.h"

namespace {

using bxtest::MotionTest;
using bxtest::SinkCall;

class MovePrimitives : public MotionTest {};

TEST_F(MovePrimitives, FeedAndArcNeedAPositiveFeedRapidDoesNot) {
  const BxMaybeError feed = run("G1 X10");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->code, -3);
  EXPECT_EQ(feed->message, "Feed move requires a positive feed rate (F)");
  EXPECT_EQ(feed->line, interp_.line_counter);
  const BxMaybeError arc = run("G2 X10 Y0 I5 J0");
  ASSERT_TRUE(arc);
  EXPECT_EQ(arc->message, "Arc move requires a positive feed rate (F)");
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(state().machine_pos.x, 0);

  ASSERT_FALSE(run("G0 X10"));
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_TRUE(bxtest::is_rapid(moves()[0]));
  EXPECT_EQ(state().machine_pos.x, 10);
}

TEST_F(MovePrimitives, EveryMoveEndsWithThePositionPublished) {
  state().wcs_offsets[0].x = 30;
  ASSERT_FALSE(interp_.rapid_move(BxPose(50, 0, 0, 0, 0, 0, 0, 0, 0)));
  EXPECT_EQ(state().work_pos.x, 20);
  const std::vector<std::string> ops = sink_.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3], "set_tcp");
  EXPECT_EQ(ops[ops.size() - 2], "straight_move");
  EXPECT_EQ(ops.back(), "offsets_changed");
  EXPECT_EQ(sink_.calls_of("offsets_changed").back().pose(9).x, 50);
}

TEST_F(MovePrimitives, SoftLimitTolerance) {
  interp_.set_soft_limits(0, 0, 100);
  EXPECT_FALSE(interp_.rapid_move(BxPose(100.0000005, 0, 0, 0, 0, 0, 0, 0, 0)));
  const BxMaybeError err = interp_.rapid_move(BxPose(100.00001, 0, 0, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(err->message, "Soft travel limit: X=100.0000 outside [0.0000, 100.0000]");
  EXPECT_EQ(state().machine_pos.x, 100.0000005);  // the failed move left it

  interp_.set_soft_limits_enabled(false);
  EXPECT_FALSE(interp_.rapid_move(BxPose(100.00001, 0, 0, 0, 0, 0, 0, 0, 0)));
}

TEST_F(MovePrimitives, SoftLimitsSkipAxesThePlannerHasNotReferenced) {
  BxTP& planner = attach_planner();
  interp_.set_soft_limits(0, 0, 100);
  planner.set_axis_referenced(0, false);
  EXPECT_FALSE(interp_.rapid_move(BxPose(150, 0, 0, 0, 0, 0, 0, 0, 0)));
  planner.set_axis_referenced(0, true);
  EXPECT_TRUE(interp_.rapid_move(BxPose(160, 0, 0, 0, 0, 0, 0, 0, 0)));
}

TEST_F(MovePrimitives, ArcSoftLimitsFollowTheSweptExtremes) {
  interp_.set_soft_limits(0, -1000, 89);
  state().machine_pos = BxPose(80, -10, 0, 0, 0, 0, 0, 0, 0);
  run_ok({"G90 F100"});
  const BxMaybeError ccw = run("G3 X80 Y10 I0 J10");
  ASSERT_TRUE(ccw);
  EXPECT_EQ(ccw->message, "Soft travel limit: X=90.0000 outside [-1000.0000, 89.0000]");
  EXPECT_EQ(state().machine_pos.y, -10);
  EXPECT_FALSE(run("G2 X80 Y10 I0 J10"));  // round through X70
}

// Under G18 the arc lies in Z/X: its extreme on Z is tested, not one on X/Y.
TEST_F(MovePrimitives, ArcSoftLimitsInTheArcsOwnPlane) {
  interp_.set_soft_limits(2, -1000, 89);
  interp_.set_soft_limits(0, -1000, 1000);
  interp_.set_soft_limits(1, -5, 5);
  state().machine_pos = BxPose(-10, 0, 80, 0, 0, 0, 0, 0, 0);
  run_ok({"G18 F100"});
  const BxMaybeError err = run("G3 X10 Z80 I10 K0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: Z=90.0000 outside [-1000.0000, 89.0000]");
  EXPECT_FALSE(run("G2 X10 Z80 I10 K0"));
  EXPECT_EQ(state().machine_pos.x, 10);
}

// A full circle is checked round its whole turn, in its own plane and in
// either direction, also when its end differs from its start only by the
// rounding of an addition (0.1 + 0.2 against 0.3).
TEST_F(MovePrimitives, FullCircleCrossingASoftLimitIsRefused) {
  struct Case {
    const char* plane;
    int first, second;  // axes of the plane
    const char* block;
  };
  const Case cases[] = {
      {"G17", 0, 1, "X0 Y0.3 I-10 J0"},
      {"G18", 2, 0, "Z0 X0.3 K-10 I0"},
      {"G19", 1, 2, "Y0 Z0.3 J-10 K0"},
  };
  for (const Case& c : cases) {
    for (const char* direction : {"G2", "G3"}) {
      const std::string what = std::string(c.plane) + " " + direction;
      interp_.set_soft_limits_enabled(false);
      for (int a = 0; a < 3; ++a) interp_.set_soft_limits(a, -100, 100);
      interp_.set_soft_limits(c.first, -15, 100);
      interp_.set_soft_limits_enabled(true);
      state().machine_pos = BxPose();
      pose_axis(state().machine_pos, c.second) = 0.1 + 0.2;
      run_ok({std::string("G90 F100 ") + c.plane});
      const BxMaybeError err = run(std::string(direction) + " " + c.block);
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err->message, std::string("Soft travel limit: ") + "XYZ"[c.first] +
                                  "=-20.0000 outside [-15.0000, 100.0000]")
          << what;
      EXPECT_EQ(pose_axis(state().machine_pos, c.second), 0.1 + 0.2) << what;
    }
  }
}

TEST_F(MovePrimitives, AxisWithoutVelocityIsRefusedWhenItMoves) {
  BxTP& planner = attach_planner(0.0, 0.0);
  for (int a = 0; a < kBxAxisCount; ++a) {
    BxAxisConfig axis;
    axis.axis_idx = a;
    axis.max_velocity = a == 1 ? 0.0 : 50.0;
    axis.max_accel = 500.0;
    planner.add_axis_config(axis);
  }
  run_ok({"G1 X10 F100"});
  const BxMaybeError err = run("G1 Y10");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "Axis Y has no velocity/acceleration configured - motion refused. Set Velocity and Accel for its "
            "motor(s) "
            "on the Motors tab.");
  run_ok({"G0 X0", "G2 X10 Y0 I5 J0"});  // no Y offset component: Y does not move
  EXPECT_TRUE(run("G2 X10 Y0 I0 J5"));   // the centre lies off Y
}

// A machine file lists the axes the machine has; a word for another one (a
// program written for another machine, a lathe programmer's U and W for
// incremental X and Z) is refused with its line, naming the axis, before
// anything of the block moves. A planner told of no axis at all judges none.
class AxisWords : public MotionTest {
 protected:
  explicit AxisWords(BxInterpConfig config = BxInterpConfig()) : MotionTest(config) {}
  void configure(std::initializer_list<int> axes) {
    BxTP& planner = attach_planner();
    for (int a : axes) {
      BxAxisConfig axis;
      axis.axis_idx = a;
      axis.max_velocity = 100.0;
      axis.max_accel = 1000.0;
      planner.add_axis_config(axis);
    }
  }
  struct Case {
    const char* line;
    std::string refusal;  // empty: the line runs
  };
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const BxPose before = state().machine_pos;
      sink_.clear();
      const BxMaybeError err = run(c.line);
      if (c.refusal.empty()) {
        EXPECT_FALSE(err) << err->message;
        continue;
      }
      ASSERT_TRUE(err) << "ran";
      EXPECT_EQ(err->code, -3);
      EXPECT_EQ(err->line, interp_.line_counter);
      EXPECT_EQ(err->message, c.refusal);
      EXPECT_TRUE(moves().empty());
      for (int a = 0; a < kBxAxisCount; ++a)
        EXPECT_EQ(pose_axis(state().machine_pos, a), pose_axis(before, a));
    }
  }
};

constexpr const char* kCheckTheMachine =
    " The line is refused rather than run without it - check that the program is written for this machine.";

TEST_F(AxisWords, AMillRefusesAWordForAnAxisItLacks) {
  configure({0, 1, 2});
  const std::string b = std::string(
                            "Axis word B: this machine has no B axis (its machine file configures X, Y "
                            "and Z).") +
                        kCheckTheMachine;
  check({{"G1 X10 Y5 Z-1 F100", ""},
         {"G1 B30 F100", b},
         {"G0 X20 B30", b},
         {"G53 G0 B30", b},
         {"G28 B30", b},
         {"G81 X5 Y5 Z-2 R1 B30", b},
         {"G80", ""},
         {"G1 A0 C0", std::string("Axis words A and C: this machine has no A or C axis (its machine file "
                                  "configures X, Y and Z).") +
                          kCheckTheMachine},
         {"G2 X20 Y15 I5 J5", ""}});
}

TEST_F(AxisWords, APlannerToldOfNoAxisJudgesNone) {
  attach_planner();
  check({{"G1 B30 F100", ""}, {"G1 U5 Y2", ""}});
}

// A preview or a program check has no machine file: every axis word moves.
TEST_F(AxisWords, WithoutAPlannerEveryAxisWordMoves) {
  check({{"G1 X1 Y2 Z3 A4 B5 C6 U7 V8 W9 F100", ""}});
  for (int a = 0; a < kBxAxisCount; ++a) EXPECT_EQ(pose_axis(state().machine_pos, a), a + 1.0) << a;
}

class LatheAxisWords : public AxisWords {
 protected:
  LatheAxisWords() : AxisWords(bxtest::lathe_config()) {}
};

TEST_F(LatheAxisWords, ALatheRefusesYAndTakesNoUOrWForIncrementalXAndZ) {
  configure({0, 2});
  const std::string uw =
      " U and W are axes of their own here, not incremental X and Z: move incrementally "
      "with G91 and X, Z.";
  check({{"G1 X20 Z-5 F100", ""},
         {"G1 Y20 F100",
          std::string("Axis word Y: this machine has no Y axis (its machine file configures X and Z).") +
              kCheckTheMachine},
         {"G0 X10 Y0",
          std::string("Axis word Y: this machine has no Y axis (its machine file configures X and Z).") +
              kCheckTheMachine},
         {"G1 U-2 W-5",
          std::string("Axis words U and W: this machine has no U or W axis (its machine file configures X "
                      "and Z).") +
              kCheckTheMachine + uw},
         {"G1 W-5",
          std::string("Axis word W: this machine has no W axis (its machine file configures X and Z).") +
              kCheckTheMachine + uw},
         {"G91 G1 X-2 Z-5", ""}});
}

// The one-line G76 takes A as the tool's angle: on a lathe without an A
// axis it is the cycle's word, not an axis word.
TEST_F(LatheAxisWords, TheToolAngleOfAThreadCycleIsNoAxisWord) {
  configure({0, 2});
  (void)run("G90 G0 X10 Z2");
  const BxMaybeError err = run("G76 X8 Z-7.5 K1 D0.2 A60 F1.5");
  if (err) {
    EXPECT_EQ(err->message.find("Axis word"), std::string::npos) << err->message;
  }
  EXPECT_EQ(run("G76 X8 Z-7.5 K1 D0.2 A60 B5 F1.5")->message,
            std::string("Axis word B: this machine has no B axis (its machine file configures X and Z).") +
                kCheckTheMachine);
}

// A target the motors cannot be commanded to is refused, naming the axis:
// its motor counts would pass what the motion stream carries, or the move's
// length would overflow, and the machine would wait on a move that never
// ends. An arc is held to its whole circle; an axis without motors to the
// same number in its own units.
TEST_F(MovePrimitives, TargetsBeyondTheMotorsReachAreRefused) {
  BxTP& planner = attach_planner();
  BxMotorMap x;
  x.motor_idx = 0;
  x.axis_idx = 0;
  x.counts_per_unit = 800;  // reach 1.15e13
  planner.add_motor_map(x);
  x.motor_idx = 1;
  x.counts_per_unit = 400;
  x.offset = 1.5e13;  // counts (position + offset) * 400: reach 8e12
  planner.add_motor_map(x);
  const auto text = [](const char* axis, const char* to, const char* reach) {
    return std::string("Move refused: axis ") + axis + " cannot be sent to " + to +
           " - its motors can be commanded to at most " + reach +
           " either way. Check the program's numbers and units.";
  };
  struct Case {
    const char* line;
    std::string text;
  };
  const Case cases[] = {
      {"G0 X1e200", text("X", "1e+200", "8e+12")},
      {"G1 X-9e12 F100", text("X", "9e+12", "8e+12")},
      {"G0 Y1e308", text("Y", "1e+308", "9.2e+15")},
      {"G2 X0 Y0 I1e200 F100", text("X", "2e+200", "8e+12")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const BxMaybeError err = run(c.line);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, -3);
    EXPECT_EQ(err->message, c.text);
  }
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(state().machine_pos.x, 0);
  run_ok({"G0 X-7e12", "G0 Y9e15"});
  EXPECT_EQ(moves().size(), 2u);
}

TEST_F(MovePrimitives, ConstantSurfaceSpeedFollowsTheTargetRadius) {
  BxInterpState& s = state();
  s.css_active = 1;
  s.css_surface_speed = 200;
  s.css_max_rpm = 3000;
  s.spindle_dir = 0;
  s.machine_pos.x = 10;
  s.work_pos.x = 10;
  ASSERT_FALSE(interp_.rapid_move(BxPose(5, 0, 0, 0, 0, 0, 0, 0, 0)));
  const std::vector<SinkCall> calls = sink_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "set_css");
  EXPECT_EQ(calls[0].numbers, (std::vector<double>{200000, 3000}));
  EXPECT_EQ(calls[1].op, "set_spindle");
  EXPECT_EQ(calls[1].numbers, (std::vector<double>{0, 3000, 0}));

  EXPECT_NEAR(interp_.css_rpm(5), 3000, 1e-9);
  s.css_max_rpm = 0;
  EXPECT_NEAR(interp_.css_rpm(10), 200000 / (2 * 3.141592653589793 * 10), 1e-9);
  EXPECT_EQ(interp_.css_rpm(0), 10000);
  s.units = Inches;
  EXPECT_NEAR(interp_.css_rpm(10), 304.8 * 200 / (2 * 3.141592653589793 * 10), 1e-9);

  s.spindle_dir = 2;  // stopped: no CSS calls
  sink_.clear();
  ASSERT_FALSE(interp_.rapid_move(BxPose(1, 0, 0, 0, 0, 0, 0, 0, 0)));
  EXPECT_EQ(sink_.count("set_spindle"), 0u);
}

TEST_F(MovePrimitives, NonFiniteTargetsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  run_ok({"F100"});
  for (BxPose target : {BxPose(nan, 0, 0, 0, 0, 0, 0, 0, 0), BxPose(0, 0, 0, 0, 0, 0, 0, 0, inf)}) {
    for (int kind = 0; kind < 3; ++kind) {
      const double offset[3] = {1, 0, 0};
      const BxMaybeError err = kind == 0   ? interp_.rapid_move(target)
                               : kind == 1 ? interp_.feed_move(target)
                                           : interp_.arc_move(target, offset, true);
      ASSERT_TRUE(err) << kind;
      EXPECT_EQ(err->code, -3);
      EXPECT_NE(err->message.find("is not a finite number"), std::string::npos) << err->message;
    }
  }
  const double bad_offset[3] = {nan, 0, 0};
  EXPECT_TRUE(interp_.arc_move(BxPose(), bad_offset, false));
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(state().machine_pos.x, 0);
}

TEST_F(MovePrimitives, RotaryMotionInAnArcUnderTcpIsRefused) {
  run_ok({"F100"});
  state().tcp_active = true;
  const double offset[3] = {5, 0, 0};
  const BxMaybeError err = interp_.arc_move(BxPose(10, 0, 0, 1, 0, 0, 0, 0, 0), offset, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G2/G3 with rotary (A/B/C) motion is not allowed under TCP (G43.4)");
}

class TcpMoves : public MotionTest {
 protected:
  static BxInterpConfig config(bool in_planner) {
    BxInterpConfig c;
    c.tcp_in_tp = in_planner;
    return c;
  }
  explicit TcpMoves(bool in_planner = false) : MotionTest(config(in_planner)) {
    interp_.kinematics.type = kBxKinTableTable;
    interp_.kinematics.rot1_axis = 'A';
    interp_.kinematics.rot1_dir[0] = 1, interp_.kinematics.rot1_dir[1] = 0,
    interp_.kinematics.rot1_dir[2] = 0;
    interp_.kinematics.rot2_axis = 'C';
    state().tcp_active = true;
    state().tlo_mode = 1;
    state().tlo_offset.z = 50;
    state().machine_pos.a = 30;
  }
};

class PlannerTcpMoves : public TcpMoves {
 protected:
  PlannerTcpMoves() : TcpMoves(true) {}
};

TEST_F(TcpMoves, TheSinkGetsTheJointPose) {
  run_ok({"F100"});
  const BxPose tip(10, 20, 5, 30, 0, 0, 0, 0, 0);
  ASSERT_FALSE(interp_.feed_move(tip));
  const double tool[3] = {0, 0, -50};
  BxPose joints;
  bx_kin_inverse(&joints, &tip, tool, &interp_.kinematics);
  const SinkCall move = moves().back();
  for (int a = 0; a < kBxAxisCount; ++a)
    EXPECT_DOUBLE_EQ(pose_axis(move.pose(), a), pose_axis(joints, a)) << a;
  ASSERT_NE(joints.y, tip.y);
  EXPECT_EQ(sink_.calls_of("set_tcp").back().numbers, (std::vector<double>{0, 0, 0, -50}));
  EXPECT_EQ(state().machine_pos.y, 20);  // the position stays the tool tip
}

TEST_F(PlannerTcpMoves, TheSinkGetsTheTipWhileLimitsAreCheckedOnTheJoints) {
  run_ok({"F100"});
  const BxPose tip(10, 20, 5, 30, 0, 0, 0, 0, 0);
  const double tool[3] = {0, 0, -50};
  BxPose joints;
  bx_kin_inverse(&joints, &tip, tool, &interp_.kinematics);
  ASSERT_NE(joints.y, tip.y);
  ASSERT_FALSE(interp_.feed_move(tip));
  EXPECT_EQ(moves().back().pose().y, 20);
  EXPECT_EQ(sink_.calls_of("set_tcp").back().numbers[0], 1);

  // A limit between the tip and the joint Y: only the joint pose counts.
  const double lo = std::min(joints.y, tip.y), hi = std::max(joints.y, tip.y);
  interp_.set_soft_limits(1, joints.y < tip.y ? (lo + hi) / 2 : -1000,
                          joints.y < tip.y ? 1000 : (lo + hi) / 2);
  const BxMaybeError err = interp_.feed_move(BxPose(10, 20, 5, 30, 0, 0, 0, 0, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("Soft travel limit: Y=", 0), 0u) << err->message;
}

TEST_F(MovePrimitives, ArcAfterReentryKeepsTheProgrammedCentre) {
  run_ok({"F100"});
  state().machine_pos = BxPose(1, 2, 0, 0, 0, 0, 0, 0, 0);
  interp_.reentry_valid = true;
  interp_.reentry_point = BxPose(0.5, 2.5, 0, 0, 0, 0, 0, 0, 0);
  const double offset[3] = {5, 0, 0};
  ASSERT_FALSE(interp_.arc_move(BxPose(11, 2, 0, 0, 0, 0, 0, 0, 0), offset, true));
  const SinkCall arc = moves().back();
  EXPECT_EQ(arc.numbers[9], 5.5);
  EXPECT_EQ(arc.numbers[10], -0.5);
  EXPECT_FALSE(interp_.reentry_valid);

  interp_.reentry_valid = true;
  ASSERT_FALSE(interp_.feed_move(BxPose(12, 2, 0, 0, 0, 0, 0, 0, 0)));
  EXPECT_FALSE(interp_.reentry_valid);  // a straight move drops it
}

}  // namespace

namespace {

using bxtest::MotionTest;
using bxtest::SinkCall;

class CompensatedMoves : public MotionTest {};

// Under G41 a rapid along the tool axis stays in the compensated path; one
// across the plane is compensated like a feed move, after the held moves
// it settles.
TEST_F(CompensatedMoves, RapidsAlongTheToolAxisStayCompensated) {
  interp_.tools()[1].diameter = 2;
  run_ok({"G41 D1", "G1 X10 Y0 F100"});
  const size_t before = moves().size();
  run_ok({"G0 Z5"});
  for (const SinkCall& m : moves()) EXPECT_NE(bxtest::z_of(m), 5) << "sent before the next move is known";
  EXPECT_GE(moves().size(), before);
  // A rapid across the plane is a move of the contour too; it reaches its
  // target when compensation ends.
  run_ok({"G0 X20 Y20", "G40"});
  const auto m = moves();
  ASSERT_GE(m.size(), 2u);
  EXPECT_TRUE(bxtest::is_rapid(m.back()));
  EXPECT_EQ(m.back().numbers, (std::vector<double>{20, 20, 5, 0, 0, 0, 0, 0, 0, 0, 1}));
  bool offset_at_top = false;
  for (const SinkCall& c : m) offset_at_top = offset_at_top || (bxtest::z_of(c) == 5 && bxtest::y_of(c) == 1);
  EXPECT_TRUE(offset_at_top) << "the held Z move went out at the offset point";
}

}  // namespace

// Whole blocks through the motion dispatcher: targets in every mode, G53,
// arcs in R and centre form with their errors, G12/G13, the G93 check,
// wrapped rotaries, the transforms applied once and the G-code filter.

#include <gtest/gtest.h>

#include <cmath>

#include "bxcore/kinematics.h"
#include "interp/motion_dispatch.h"
#include "motion_fixture.h"

namespace {

using bxtest::MotionTest;
using bxtest::SinkCall;

class MotionCommands : public MotionTest {
 protected:
  // Reports a missing move as a test failure and returns an empty call, because back() on an empty
  // vector is undefined.
  const SinkCall last_move() {
    const auto all = moves();
    EXPECT_FALSE(all.empty());
    return all.empty() ? SinkCall{} : all.back();
  }
};

TEST_F(MotionCommands, TargetsInAbsoluteAndIncrementalMode) {
  // Modes and positions carry over from block to block and between run_ok calls: 5 + 10 = 15 here,
  // and the next call needs its G90 to leave incremental mode.
  run_ok({"G0 X5", "G91 G0 X10"});
  EXPECT_EQ(state().machine_pos.x, 15);
  // The first work offset becomes 100, so work X10 is sent as machine X110 while work_pos keeps
  // the programmed 10.
  run_ok({"G90 G10 L2 P1 X100", "G0 X10"});
  EXPECT_EQ(last_move().pose().x, 110);
  EXPECT_EQ(state().work_pos.x, 10);
  // Inches scale the linear axes Y and W to 25.4 mm, but the rotary A stays at 1 degree.
  run_ok({"G20 G0 Y1 A1 W1"});
  EXPECT_DOUBLE_EQ(state().machine_pos.y, 25.4);
  EXPECT_EQ(state().machine_pos.a, 1);
  EXPECT_DOUBLE_EQ(state().machine_pos.w, 25.4);
  run_ok({"G91 G0 Y1 A1 W-1"});
  EXPECT_DOUBLE_EQ(state().machine_pos.y, 50.8);
  EXPECT_EQ(state().machine_pos.a, 2);
  EXPECT_DOUBLE_EQ(state().machine_pos.w, 0);
}

TEST_F(MotionCommands, ModalMotionAndTheWordsThatMove) {
  // With G1 in effect, X2 alone moves, while F200 and S5 alone do not. The second move went out
  // before F200 and so carries feed 100.
  run_ok({"G1 X1 F100", "X2", "F200", "S5"});
  ASSERT_EQ(moves().size(), 2u);
  EXPECT_EQ(moves()[1].numbers[9], 100);
  // G80 cancels the modal motion, which leaves a bare X3 with nothing to do.
  run_ok({"G80", "X3"});
  EXPECT_EQ(moves().size(), 2u);
}

TEST_F(MotionCommands, MachineCoordinateMoves) {
  // The offsets are there to be ignored by G53. G2 without axis words or a centre sends no arc and
  // just makes clockwise motion modal.
  run_ok({"G10 L2 P1 X100 Z-50", "G20", "G2 F100"});
  // Inches still apply to X and Z (1 in is 25.4 mm), but the work offset of 100 does not. With G2
  // modal and no G0 or G1 in the block, the move is a rapid and G2 stays modal.
  run_ok({"G53 X1 Z0.5 C10"});
  SinkCall m = last_move();
  EXPECT_TRUE(bxtest::is_rapid(m));
  EXPECT_DOUBLE_EQ(m.pose().x, 25.4);
  EXPECT_DOUBLE_EQ(m.pose().z, 12.7);
  EXPECT_EQ(m.pose().c, 10);
  EXPECT_EQ(state().motion_mode, kBxMotionCw);
  // A G1 written beside G53 makes the move a feed move and does replace the modal motion.
  run_ok({"G53 G1 X2"});
  m = last_move();
  EXPECT_FALSE(bxtest::is_rapid(m));
  EXPECT_DOUBLE_EQ(m.pose().x, 50.8);
  EXPECT_EQ(state().motion_mode, kBxMotionFeed);

  state().tcp_active = true;
  run_ok({"G53 X0"});
  EXPECT_EQ(sink_.calls_of("set_tcp").back().numbers[0], 0);
  EXPECT_TRUE(state().tcp_active);  // back on after the move
}

class LatheMotion : public MotionTest {
 protected:
  LatheMotion() : MotionTest(bxtest::lathe_config()) {}
};

TEST_F(LatheMotion, DiameterWordsAreHalvedButNotInMachineMoves) {
  ASSERT_TRUE(state().diameter_mode);
  // X40 is a diameter, so the position is the radius 20.
  run_ok({"G0 X40"});
  EXPECT_EQ(state().work_pos.x, 20);
  run_ok({"G53 X40"});
  EXPECT_EQ(state().machine_pos.x, 40);
  // Incremental words are halved as well: from 40, X10 adds 5.
  run_ok({"G91 G0 X10"});
  EXPECT_EQ(state().machine_pos.x, 45);
  // On the lathe G8 selects radius words and G7 goes back to diameters, so the same X40 gives 40
  // and then 20.
  run_ok({"G90 G8 G0 X40"});
  EXPECT_EQ(state().machine_pos.x, 40);
  run_ok({"G7 X40"});
  EXPECT_EQ(state().machine_pos.x, 20);
}

class WrappedA : public MotionTest {
 protected:
  // Static, because it runs to build the base class's argument, before this object exists.
  static BxInterpConfig wrapped() {
    BxInterpConfig c;
    c.wrapped_a = true;
    return c;
  }
  WrappedA() : MotionTest(wrapped()) {}
};

TEST_F(WrappedA, NearestWayRound) {
  struct Case {
    // An absolute word is taken to the nearest equal angle, keeping turns already made: from 350,
    // A10 goes on by 20 to 370, and from 720, A5 gives 725. At exactly half a turn both ways are
    // equally long; from 0, A180 ends at -180 and A-180 at 180.
    double from, word, to;
  };
  for (const Case& c :
       {Case{350, 10, 370}, Case{0, 180, -180}, Case{0, -180, 180}, Case{10, 350, -10}, Case{720, 5, 725}}) {
    state().machine_pos.a = c.from;
    state().work_pos.a = c.from;
    ASSERT_FALSE(run("G0 A" + std::to_string(c.word)));
    EXPECT_DOUBLE_EQ(state().machine_pos.a, c.to) << c.from << " -> " << c.word;
  }
  state().machine_pos.a = 0;
  // Incremental words are not wrapped, so A720 really makes two turns.
  run_ok({"G91 G0 A720"});
  EXPECT_EQ(state().machine_pos.a, 720);
}

TEST_F(MotionCommands, RadiusArcs) {
  // The chord of 10 is exactly twice the radius, the limit case with one possible centre, halfway
  // at X5.
  run_ok({"F100", "G2 X10 Y0 R5"});
  SinkCall arc = last_move();
  ASSERT_EQ(arc.op, "arc_move");
  EXPECT_NEAR(arc.numbers[9], 5, 1e-12);
  EXPECT_NEAR(arc.numbers[10], 0, 1e-12);
  EXPECT_EQ(arc.numbers[12], 0);  // clockwise

  struct Case {
    const char* line;
    // Expected centre, measured from the start. Both (10, 0) and (0, 10) lie 10 from either end;
    // the direction and the sign of R pick one, so changing either of them swaps the centre.
    double i, j;
  };
  // From X0 Y0 to X10 Y10: the short arc for R+, the long one for R-.
  for (const Case& c : {Case{"G2 X10 Y10 R10", 10, 0}, Case{"G2 X10 Y10 R-10", 0, 10},
                        Case{"G3 X10 Y10 R10", 0, 10}, Case{"G3 X10 Y10 R-10", 10, 0}}) {
    state().machine_pos = BxPose();
    state().work_pos = BxPose();
    ASSERT_FALSE(run(c.line)) << c.line;
    arc = last_move();
    EXPECT_NEAR(arc.numbers[9], c.i, 1e-9) << c.line;
    EXPECT_NEAR(arc.numbers[10], c.j, 1e-9) << c.line;
  }
  state().machine_pos = BxPose();
  state().work_pos = BxPose();
  // A chord of 10 needs a radius of at least 5.
  BxMaybeError err = run("G2 X10 Y0 R4.9");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G2/G3 R: radius too small for the move");
  // With equal ends, infinitely many circles of the given radius fit, so R cannot fix a centre.
  err = run("G2 X0 Y0 R4.9");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G2/G3 R: start and end points coincide");
  EXPECT_EQ(state().machine_pos.x, 0);
}

TEST_F(MotionCommands, CentreMustBeEquidistant) {
  run_ok({"F100"});
  // The centre (5, 0) is 5 from the start and sqrt(25 + 100) = 11.180 from the end.
  BxMaybeError err = run("G3 X10 Y10 I5 J0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(
      err->message,
      "Arc centre is 5.000 mm from the start but 11.180 mm from the end. A G2/G3 centre must be the same "
      "distance from both ends: check I/J/K, or use R");
  // The message follows the active units, with four decimals for inches instead of three.
  run_ok({"G20"});
  err = run("G3 X1 Y1 I0.5 J0");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->message,
      "Arc centre is 0.5000 in from the start but 1.1180 in from the end. A G2/G3 centre must be the same "
      "distance from both ends: check I/J/K, or use R");
  run_ok({"G21"});
  // The end radius is 5.05 against 5 at the start, a difference of 0.05 mm that still passes;
  // 0.0501 does not. The position is put back in between because the accepted arc moved it.
  EXPECT_FALSE(run("G2 X10.05 Y0 I5 J0"));
  state().machine_pos = BxPose();
  state().work_pos = BxPose();
  EXPECT_TRUE(run("G2 X10.0501 Y0 I5 J0"));
}

TEST_F(MotionCommands, ArcWithoutCentreNamesThePlanesLetters) {
  run_ok({"F100"});
  const char* tail =
      ") or a radius (R) - this line has neither. If the arc was meant to be modal from an earlier line, "
      "that "
      "line's G2/G3 is not in effect here";
  BxMaybeError err = run("G2 X10");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, std::string("G2/G3 needs an arc centre (I/J") + tail);
  err = run("G18 G2 X10 J5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, std::string("G2/G3 needs an arc centre (I/K") + tail);
  err = run("G19 G3 Y10 I5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, std::string("G2/G3 needs an arc centre (J/K") + tail);
}

// Other controls take P on an arc as a number of turns: refused, naming the
// word, rather than cut once; P of a dwell or a path tolerance on the same
// line is not an arc's.
TEST_F(MotionCommands, AnArcWithAPWordIsRefused) {
  run_ok({"F100"});
  // P1 is refused as well, although one turn is what the arc would make anyway.
  for (const char* block : {"G2 X0 Y0 I5 J0 P2", "G3 X10 Y0 I5 J0 P1"}) {
    const size_t before = moves().size();
    BxMaybeError err = run(block);
    ASSERT_TRUE(err) << block;
    EXPECT_EQ(err->code, -3);
    EXPECT_NE(err->message.find("P word"), std::string::npos) << err->message;
    EXPECT_EQ(moves().size(), before) << block << ": it moved";
  }
  EXPECT_FALSE(run("G64 P0.01 G2 X10 Y0 I5 J0"));
}

TEST_F(MotionCommands, HelicalAndAbsoluteCentreArcs) {
  run_ok({"F100", "G10 L2 P1 X100", "G0 X0 Y0", "G2 X10 Y0 Z-5 I5"});
  SinkCall arc = last_move();
  EXPECT_EQ(arc.pose().z, -5);
  EXPECT_EQ(arc.numbers[9], 5);
  // Under G90.1 the centre is a work position: starting from X10, a centre at X5 is an offset of
  // -5.
  run_ok({"G90.1 G3 X0 Y0 I5 J0 K99"});
  arc = last_move();
  EXPECT_EQ(arc.numbers[9], -5);
  EXPECT_EQ(arc.numbers[10], 0);
  EXPECT_EQ(arc.numbers[11], 0);  // nothing along the plane normal
  EXPECT_EQ(arc.numbers[12], 1);
}

TEST_F(MotionCommands, MirroredArcsTurnTheOtherWay) {
  // Mirroring X negates the end and the centre offset, and must also turn G2 into a
  // counter-clockwise arc, or the path would bulge to the wrong side.
  run_ok({"F100", "G51 I-1", "G2 X10 Y0 I5 J0"});
  SinkCall arc = last_move();
  EXPECT_EQ(arc.pose().x, -10);
  EXPECT_EQ(arc.numbers[9], -5);
  EXPECT_EQ(arc.numbers[12], 1);
  // The factors of 1 undo the mirror before X0 is reached, so the second arc starts at zero again.
  // Two mirrored axes amount to a half turn, which keeps the direction.
  run_ok({"G51 I1 J1 K1", "G0 X0", "G51 I-1 J-1", "G2 X10 Y0 I5 J0"});
  EXPECT_EQ(last_move().numbers[12], 0);  // both mirrored: same sense
}

TEST_F(MotionCommands, FullCircleAboutTheCurrentPoint) {
  // Three moves result: a line out from the centre to X5, a full circle that ends where it starts,
  // and a line back.
  run_ok({"F100", "G12 I5"});
  const auto m = moves();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].op, "straight_move");
  EXPECT_EQ(m[0].pose().x, 5);
  EXPECT_EQ(m[1].op, "arc_move");
  EXPECT_EQ(m[1].pose().x, 5);
  EXPECT_EQ(m[1].numbers[9], -5);
  EXPECT_EQ(m[1].numbers[12], 0);
  EXPECT_EQ(m[2].pose().x, 0);
  // Under G18 the way out runs along Z. Moves add up in the sink, so this circle's line and arc
  // are entries 3 and 4, after the three of G12.
  run_ok({"G18 G13 R2"});
  EXPECT_EQ(moves()[3].pose().z, 2);
  EXPECT_EQ(moves()[4].numbers[11], -2);
  EXPECT_EQ(moves()[4].numbers[12], 1);
  for (const char* bad : {"G12", "G13 I0", "G12 P-1"}) {
    const BxMaybeError err = run(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message, "G12/G13 requires a radius (I, P or R)");
  }
}

TEST_F(MotionCommands, InverseTimeNeedsFOnEveryFeedBlock) {
  // F2 holds for its own block. The bare X2 is still a G1 but has no time of its own, while the
  // later G0 needs none.
  run_ok({"G93 G1 X1 F2"});
  const BxMaybeError err = run("X2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G93 inverse-time requires an F word on each feed (G1/G2/G3) block");
  run_ok({"G0 X10"});
  EXPECT_EQ(state().machine_pos.x, 10);
}

TEST_F(MotionCommands, ScalingIsAppliedOnceToEveryPoint) {
  // X10 Y10 is sent as 20, 20. The next block names X alone: X5 gives 10 and Y must stay 20, where
  // scaling the stored result again would give 40.
  run_ok({"F100", "G51 P2", "G1 X10 Y10", "G1 X5"});
  EXPECT_EQ(last_move().pose().x, 10);
  EXPECT_EQ(last_move().pose().y, 20);
  // Turned by 90 degrees, X10 lands on Y10. The Z move that follows must not turn that point once
  // more.
  run_ok({"G51 I1 J1 K1", "G0 X0 Y0", "G68 R90", "G1 X10", "G1 Z1"});
  EXPECT_NEAR(last_move().pose().x, 0, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 10, 1e-9);
}

TEST_F(MotionCommands, TiltedPlaneIsAppliedOnce) {
  run_ok({"F100", "G68.2 K90", "G1 X10"});
  EXPECT_NEAR(last_move().pose().x, 0, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 10, 1e-9);
  // Names Z alone, so X and Y come from the stored position and would be turned twice if it
  // already held the transformed point.
  run_ok({"G1 Z2"});
  EXPECT_NEAR(last_move().pose().x, 0, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 10, 1e-9);
  EXPECT_NEAR(last_move().pose().z, 2, 1e-9);
}

TEST_F(MotionCommands, PolarWordsKeepTheOtherPolarValue) {
  // X is the radius and Y the angle, so X10 Y90 is the point (0, 10).
  run_ok({"F100", "G16", "G1 X10 Y90"});
  EXPECT_NEAR(last_move().pose().x, 0, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 10, 1e-9);
  // The angle changes to 0 and the radius 10 is remembered; then X5 keeps that angle. After G15,
  // Y3 is a plain coordinate again and X stays where it was.
  run_ok({"Y0"});
  EXPECT_NEAR(last_move().pose().x, 10, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 0, 1e-9);
  run_ok({"X5"});
  EXPECT_NEAR(last_move().pose().x, 5, 1e-9);
  run_ok({"G15 Y3"});
  EXPECT_NEAR(last_move().pose().x, 5, 1e-9);
  EXPECT_NEAR(last_move().pose().y, 3, 1e-9);
}

TEST_F(MotionCommands, AxisWordsOfOtherCodesNeverMove) {
  // Leaves G1 modal, the state in which a stray X word would move. The count must stay at this one
  // move.
  run_ok({"G1 X1 F100"});
  for (const char* line : {"G52 X5", "G51 X1 Y1 P1", "G68 X1 Y1 R0", "G68.2 X1 Y1 Z1", "G69", "G10 L2 P2 X5",
                           "G92 X3", "G43.1 Z1", "G52 X0"}) {
    ASSERT_FALSE(run(line)) << line;
  }
  EXPECT_EQ(moves().size(), 1u);
}

class SecondDialect : public MotionTest {
 protected:
  static BxInterpConfig dialect1() {
    BxInterpConfig c;
    c.dialect = 1;
    return c;
  }
  SecondDialect() : MotionTest(dialect1()) {}
};

TEST_F(SecondDialect, DwellWordsAreNotAMove) {
  // Under this dialect X and U can hold the dwell time: X2. gives 2, while U500 counts in
  // thousandths and gives 0.5.
  run_ok({"G1 X1 F100", "G4 X2.", "G4 U500"});
  EXPECT_EQ(moves().size(), 1u);
  const auto dwells = sink_.calls_of("dwell");
  ASSERT_EQ(dwells.size(), 2u);
  EXPECT_EQ(dwells[0].numbers[0], 2);
  EXPECT_EQ(dwells[1].numbers[0], 0.5);
}

TEST_F(MotionCommands, RefusedCodesStopTheBlock) {
  for (const char* code : {"G5", "G5.2", "G6.2", "G7.1", "G12.1", "G13.1", "G33.1", "G34", "G70", "G71",
                           "G72", "G75", "G77", "G78", "G79"}) {
    const BxMaybeError err = run(std::string(code) + " X10");
    ASSERT_TRUE(err) << code;
    EXPECT_EQ(err->message,
              std::string(code) +
                  " is not supported on this controller. The line stops here rather than running its "
                  "axis words as an ordinary move.");
  }
  EXPECT_TRUE(moves().empty());
}

TEST_F(MotionCommands, IgnoredCodesAreNotedOnceAndTheBlockStillMoves) {
  // Notices are read from the planner; without one, notices() would return an empty list.
  attach_planner();
  interp_.line_counter = 11;
  run_ok({"G8 G0 X10"});
  run_ok({"G8 X20", "G25 X30"});
  EXPECT_EQ(state().machine_pos.x, 30);
  EXPECT_EQ(notices(), (std::vector<std::string>{"G8 on line 12 is not supported here and was ignored.",
                                                 "G25 on line 14 is not supported here and was ignored."}));
  interp_.noted_g_codes.clear();  // as a program end does
  run_ok({"G8"});
  EXPECT_EQ(notices().size(), 1u);
}

TEST(SupportedCodes, Table) {
  // Codes are given as ten times the G number: 311 is G31.1 and 50 is G5. G7 and G8 are not in the
  // table although the lathe test above relies on them, so the table alone does not tell whether a
  // code has an effect.
  for (int c : {0, 10, 40, 90, 311, 385, 401, 435, 531, 593, 683, 810, 815, 889, 890, 923, 990}) {
    EXPECT_TRUE(bx::interp::is_supported_g(c)) << c;
  }
  for (int c : {50, 60, 70, 80, 110, 140, 250, 386, 436, 800 + 91, 1000, -10}) {
    EXPECT_FALSE(bx::interp::is_supported_g(c)) << c;
  }
}

}  // namespace

namespace {

using bxtest::MotionTest;

class FiveAxisMotion : public MotionTest {
 protected:
  FiveAxisMotion() {
    interp_.kinematics.type = kBxKinTableTable;
    interp_.kinematics.rot1_axis = 'A';
    // The first rotary turns about X.
    interp_.kinematics.rot1_dir[0] = 1, interp_.kinematics.rot1_dir[1] = 0,
    interp_.kinematics.rot1_dir[2] = 0;
    interp_.kinematics.rot2_axis = 'C';
  }
};

TEST_F(FiveAxisMotion, OrientToTheTiltedPlane) {
  // Without a tilted plane there is no direction to turn the tool to, so the code is an error.
  BxMaybeError err = run("G53.1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G53.1 requires an active tilted work plane (G68.2)");
  run_ok({"G68.2 J30", "G53.1"});
  const auto m = moves();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(bxtest::is_rapid(m[0]));
  double a1 = 0, a2 = 0;
  const std::array<double, 9>& t = state().tilted_matrix;
  // Entries 2, 5 and 8 are the third column of the matrix, the plane's normal. It is negated
  // because the tool points down into the plane.
  const double dir[3] = {-t[2], -t[5], -t[8]};
  ASSERT_TRUE(bx_kin_angles_from_direction(dir, &interp_.kinematics, 0, 0, &a1, &a2, nullptr));
  EXPECT_DOUBLE_EQ(m[0].pose().a, a1);
  EXPECT_DOUBLE_EQ(m[0].pose().c, a2);
  // Guards against a pass in which both sides are simply zero.
  EXPECT_NE(a1, 0);

  // No rotary axis has this letter, so the second rotary is unusable and the block must be refused
  // even though the plane is still active.
  interp_.kinematics.rot2_axis = 'Q';
  err = run("G53.1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G53.1: no tool-orienting kinematics configured");
}

TEST_F(FiveAxisMotion, IjkOrientsTheRotariesUnderG43_5) {
  // I, J and K form a unit vector 30 degrees away from straight down (sin 30 = 0.5). The expected
  // angles come from the same solver, so this checks that the words reach it, not its mathematics.
  run_ok({"G43.5", "G0 X1 I0 J-0.5 K-0.8660254037844386"});
  double a1 = 0, a2 = 0;
  const double dir[3] = {0, -0.5, -0.8660254037844386};
  ASSERT_TRUE(bx_kin_angles_from_direction(dir, &interp_.kinematics, 0, 0, &a1, &a2, nullptr));
  EXPECT_DOUBLE_EQ(state().machine_pos.a, a1);
  EXPECT_NE(a1, 0);
}

TEST_F(MotionCommands, ReplayOnlyTracksTheModalMotion) {
  interp_.replaying = true;
  // The last motion code, G2, is what remains. The G28, the dwell and the axis words leave no
  // trace, and the position stays at 0.
  run_ok({"G1 X10 F100", "G28", "G2 X1 Y1 R5", "G4 P1"});
  interp_.replaying = false;
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(sink_.count("dwell"), 0u);
  EXPECT_EQ(state().motion_mode, kBxMotionCw);
  EXPECT_EQ(state().machine_pos.x, 0);
}

}  // namespace

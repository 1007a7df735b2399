// The handlers of G words other than motion, and the group-0 codes G28/G30,
// G52 and G92, through whole blocks.

#include <gtest/gtest.h>

#include <cmath>

#include "motion_fixture.h"

namespace {

using bxtest::MotionTest;
using bxtest::SinkCall;

class ModalHandlers : public MotionTest {};

class SecondDialectHandlers : public MotionTest {
 protected:
  // Static because it is called to make the base class's argument, before this object is built.
  static BxInterpConfig dialect1() {
    BxInterpConfig c;
    c.dialect = 1;
    return c;
  }
  SecondDialectHandlers() : MotionTest(dialect1()) {}
};

TEST_F(ModalHandlers, DwellNeedsP) {
  run_ok({"G4 P2"});
  EXPECT_EQ(sink_.calls_of("dwell").at(0).numbers[0], 2);
  const BxMaybeError err = run("G4 X2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(err->message, "G4 requires P word");
}

TEST_F(SecondDialectHandlers, DwellWordsWithoutAPointAreMilliseconds) {
  // A whole number without a point is in milliseconds, so P2000 is 2 s and X2 is 0.002 s, while
  // X2. is 2 s. When both are given, P is taken before X.
  run_ok({"G4 P2000", "G4 X2.", "G4 X2", "G4 P1.5 X9"});
  std::vector<double> seconds;
  for (const SinkCall& c : sink_.calls_of("dwell")) seconds.push_back(c.numbers[0]);
  EXPECT_EQ(seconds, (std::vector<double>{2, 2, 0.002, 1.5}));
  const BxMaybeError err = run("G4 Z1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G4 requires a P, X or U word");
}

TEST_F(SecondDialectHandlers, MiterCornersAndScalingOff) {
  run_ok({"G40.2"});
  EXPECT_EQ(state().miter_corners, 1);
  run_ok({"G40.1"});
  EXPECT_EQ(state().miter_corners, 0);
  // In this dialect G50 ends scaling and puts the factors back to 1; the default dialect leaves
  // scaling on.
  run_ok({"G51 P3", "G50"});
  EXPECT_FALSE(state().scaling_active);
  EXPECT_EQ(state().scale_y, 1);
}

TEST_F(ModalHandlers, SimpleModalCodes) {
  struct Case {
    const char* line;
    int32_t BxInterpState::*member;
    int32_t value;
  };
  // The rows run in order on one interpreter, so a code such as G17 is checked after G19 has moved
  // the value away. In the last row three plane codes share a block and the last one written wins.
  const Case cases[] = {
      {"G18", &BxInterpState::plane, 1},
      {"G19", &BxInterpState::plane, 2},
      {"G17", &BxInterpState::plane, 0},
      {"G20", &BxInterpState::units, Inches},
      {"G21", &BxInterpState::units, 0},
      {"G91", &BxInterpState::distance_mode, 1},
      {"G90", &BxInterpState::distance_mode, 0},
      {"G90.1", &BxInterpState::arc_distance_mode, 1},
      {"G91.1", &BxInterpState::arc_distance_mode, 0},
      {"G99", &BxInterpState::retract_mode, 1},
      {"G98", &BxInterpState::retract_mode, 0},
      {"G61", &BxInterpState::path_mode, 0},
      {"G61.1", &BxInterpState::path_mode, 1},
      {"G64", &BxInterpState::path_mode, 2},
      {"G17 G19 G18", &BxInterpState::plane, 1},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(run(c.line)) << c.line;
    EXPECT_EQ(state().*c.member, c.value) << c.line;
  }
  // A G64 without P stores -1 as its tolerance. With P the value is converted to millimetres: 0.01
  // inch * 25.4 = 0.254.
  EXPECT_EQ(state().path_tolerance, -1);
  run_ok({"G20 G64 P0.01"});
  EXPECT_DOUBLE_EQ(state().path_tolerance, 0.254);
  EXPECT_EQ(sink_.calls_of("set_path_mode").back().numbers[1], state().path_tolerance);
}

TEST_F(ModalHandlers, DiameterModeOnlyOnALathe) {
  // On a machine that is not a lathe the code is accepted but changes nothing.
  run_ok({"G7"});
  EXPECT_FALSE(state().diameter_mode);
}

class LatheHandlers : public MotionTest {
 protected:
  LatheHandlers() : MotionTest(bxtest::lathe_config(false)) {}
};

TEST_F(LatheHandlers, G7ThenG8EndsOff) {
  run_ok({"G7"});
  EXPECT_TRUE(state().diameter_mode);
  // G7 is written last, yet the mode ends off: within this pair G8 takes effect after G7, whatever
  // the word order, unlike the plane codes.
  run_ok({"G8 G7"});
  EXPECT_FALSE(state().diameter_mode);
}

TEST_F(ModalHandlers, CutterCompensationRadius) {
  interp_.tools()[3].diameter = 10;
  // For G41 and G42, D picks a row of the tool table and the radius is half its diameter, 10 / 2 =
  // 5.
  run_ok({"G41 D3"});
  EXPECT_EQ(state().cutter_comp, 1);
  EXPECT_EQ(state().cutter_comp_d, 3);
  EXPECT_EQ(state().cutter_comp_radius, 5);
  // For the .1 codes D is itself the radius, in program units: 3 here, and 3 * 25.4 = 76.2 below
  // under G20.
  run_ok({"G40", "G42.1 D3"});
  EXPECT_EQ(state().cutter_comp, 2);
  EXPECT_TRUE(state().cutter_comp_dynamic);
  EXPECT_EQ(state().cutter_comp_radius, 3);
  run_ok({"G40", "G20 G41.1 D3"});
  EXPECT_DOUBLE_EQ(state().cutter_comp_radius, 76.2);
  run_ok({"G40"});
  EXPECT_EQ(state().cutter_comp, 0);
  EXPECT_EQ(state().cutter_comp_radius, 0);

  // Without a D word the pocket of the current tool picks the row. G20 is still in force here, but
  // the table's radius is not converted.
  state().tool_pocket = 3;
  run_ok({"G42"});
  EXPECT_EQ(state().cutter_comp_d, 3);
  EXPECT_EQ(state().cutter_comp_radius, 5);
  run_ok({"G40"});
  state().tool_pocket = 5000;  // no D word: an index off the table gives no radius
  run_ok({"G41"});
  EXPECT_EQ(state().cutter_comp_radius, 0);
  run_ok({"G40"});
}

TEST_F(ModalHandlers, CutterCompensationRefusals) {
  for (const char* line : {"G41 D1001", "G42 D-1"}) {
    const BxMaybeError err = run(line);
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err->code, -5);
    EXPECT_EQ(err->message, "G41/G42 D index out of range");
  }
  EXPECT_EQ(state().cutter_comp, 0);
  // Set directly rather than through G43.4, so that only the refusal in G41 is tried.
  state().tcp_active = true;
  const BxMaybeError err = run("G41 D1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Cutter compensation (G41/G42) cannot be used while TCP (G43.4) is active");
}

TEST_F(ModalHandlers, ToolLengthOffsets) {
  interp_.tools()[2].offset = BxPose(1, 2, 30, 0, 0, 0, 0, 0, 0);
  run_ok({"G43 H2"});
  EXPECT_EQ(state().tlo_mode, 1);
  EXPECT_EQ(state().tlo_offset.z, 30);
  // G44 negates the whole offset, X as well as Z, not just the length.
  run_ok({"G44 H2"});
  EXPECT_EQ(state().tlo_offset.z, -30);
  EXPECT_EQ(state().tlo_offset.x, -1);
  // G43.2 adds the row to the offset already in force: -30 + 30 = 0 in Z, and -1 + 1 = 0 in X.
  run_ok({"G43.2 H2"});
  EXPECT_EQ(state().tlo_offset.z, 0);
  run_ok({"G20 G43.1 Z1"});
  EXPECT_EQ(state().tlo_mode, 2);
  EXPECT_DOUBLE_EQ(state().tlo_offset.z, 25.4);
  EXPECT_EQ(state().tlo_offset.x, 0);  // absent axes keep their value
  run_ok({"G49"});
  EXPECT_EQ(state().tlo_mode, 0);
  EXPECT_EQ(state().tlo_offset.z, 0);

  // Without an H word G43 takes the row of the tool in the spindle.
  interp_.spindle_pocket = 2;
  run_ok({"G43"});
  EXPECT_EQ(state().tlo_offset.z, 30);
  for (const char* line : {"G43 H1001", "G44 H-1"}) {
    const BxMaybeError err = run(line);
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err->code, -5);
    EXPECT_EQ(err->message, "G43/G44 H index out of range");
  }
}

TEST_F(ModalHandlers, TcpCodes) {
  // The H that G43 refuses raises no error here, and the ordinary length offset mode stays off.
  run_ok({"G43.5 H1001"});
  EXPECT_TRUE(state().tcp_active);
  EXPECT_TRUE(state().tcp_ijk);
  EXPECT_EQ(state().tlo_mode, 0);
  run_ok({"G49", "G43.4"});
  EXPECT_TRUE(state().tcp_active);
  EXPECT_FALSE(state().tcp_ijk);
  run_ok({"G49"});
  // Set directly, so both TCP codes meet active compensation; each has its own message and is
  // checked apart.
  state().cutter_comp = 1;
  BxMaybeError err = run("G43.4");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G43.4 (TCP) cannot be enabled while cutter compensation (G41/G42) is active");
  err = run("G43.5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G43.5 (TCP) cannot be enabled while cutter compensation is active");
  state().cutter_comp = 0;
}

TEST_F(ModalHandlers, ScalingFactors) {
  struct Case {
    const char* line;
    double x, y, z;
    bool active;
  };
  // P gives the factor for all three axes and I, J or K replaces it for its own axis, so P2 J3
  // gives 2, 3, 2. Factors that are all 1 leave scaling inactive, while -1, a mirror, counts as
  // active.
  for (const Case& c : {Case{"G51 P2", 2, 2, 2, true}, Case{"G51 P2 J3", 2, 3, 2, true},
                        Case{"G51 I1 J1 K1", 1, 1, 1, false}, Case{"G51 I-1", -1, 1, 1, true}}) {
    ASSERT_FALSE(run(c.line)) << c.line;
    EXPECT_EQ(state().scale_x, c.x) << c.line;
    EXPECT_EQ(state().scale_y, c.y) << c.line;
    EXPECT_EQ(state().scale_z, c.z) << c.line;
    EXPECT_EQ(state().scaling_active, c.active) << c.line;
  }
  state().work_pos = BxPose(4, 5, 6, 0, 0, 0, 0, 0, 0);
  run_ok({"G50"});  // the default dialect keeps scaling on G50
  EXPECT_TRUE(state().scaling_active);
}

TEST_F(ModalHandlers, RotationAndThePlateAngle) {
  run_ok({"G68 X1 Y2 R30"});
  EXPECT_TRUE(state().rotation_active);
  EXPECT_EQ(state().rotation_centre.x, 1);
  EXPECT_EQ(state().rotation_angle, 30);
  // With a plate angle set, G69 does not end rotation but falls back to that angle about the
  // origin. Rotation is therefore still active when G68.2 comes, and the tilted plane is refused.
  interp_.last_plate_angle = 5;
  run_ok({"G69"});
  EXPECT_TRUE(state().rotation_active);
  EXPECT_EQ(state().rotation_angle, 5);
  EXPECT_EQ(state().rotation_centre.x, 0);
  const BxMaybeError err = run("G68.2 K10");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "G68.2 cannot combine with G68 in-plane rotation (G69 first)");
  EXPECT_FALSE(state().tilted_active);
}

TEST_F(ModalHandlers, TiltedPlanes) {
  run_ok({"G68.2 X1 I90 J90"});
  EXPECT_TRUE(state().tilted_active);
  EXPECT_EQ(state().tilted_origin.x, 1);
  // Rz(90) Rx(90): the plane's Z axis points along machine +X.
  const std::array<double, 9>& m = state().tilted_matrix;
  // The matrix is stored row by row, so entries 2, 5 and 8 are its third column, the plane's Z
  // axis.
  EXPECT_NEAR(m[2], 1, 1e-12);
  EXPECT_NEAR(m[5], 0, 1e-12);
  EXPECT_NEAR(m[8], 0, 1e-12);
  run_ok({"G69"});
  EXPECT_FALSE(state().tilted_active);
  EXPECT_EQ(state().tilted_matrix, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // G68.3 takes its origin from the current work position, not from words in the block.
  state().work_pos.x = 7;
  run_ok({"G68.3"});  // no kinematics: only the origin
  EXPECT_FALSE(state().tilted_active);
  EXPECT_EQ(state().tilted_origin.x, 7);

  // Once a rotary axis is described, the same code builds the matrix from the machine's present A
  // angle and the tilted plane becomes active.
  interp_.kinematics.type = kBxKinTableTable;
  interp_.kinematics.rot1_axis = 'A';
  interp_.kinematics.rot1_dir[0] = 1, interp_.kinematics.rot1_dir[1] = 0, interp_.kinematics.rot1_dir[2] = 0;
  state().machine_pos.a = 90;
  run_ok({"G68.3"});
  EXPECT_TRUE(state().tilted_active);
  // The tool axis (0, 0, 1) turned 90 degrees about X: (0, -1, 0).
  EXPECT_NEAR(state().tilted_matrix[2], 0, 1e-12);
  EXPECT_NEAR(state().tilted_matrix[5], -1, 1e-12);
  EXPECT_NEAR(state().tilted_matrix[8], 0, 1e-12);
}

TEST_F(ModalHandlers, PolarAndMacroCalls) {
  // G16 makes the current work position the centre of the polar coordinates.
  state().work_pos.y = 3;
  run_ok({"G16"});
  EXPECT_TRUE(state().polar_active);
  EXPECT_EQ(state().polar_origin.y, 3);
  run_ok({"G15"});
  EXPECT_FALSE(state().polar_active);
  for (const char* line : {"G65 P100", "G66", "G67"}) {
    const BxMaybeError err = run(line);
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err->message,
              "G65/G66/G67 macro calls are not supported \u2014 use an O-word subroutine (o<n> call) or M98");
  }
}

TEST_F(ModalHandlers, G92SetsTheCurrentPoint) {
  // The machine stands at 100 and the work offset is 30, so the reading is 70 and G92 X0 must
  // store 70 to make it zero. G92.2 suspends that offset but keeps it, G92.3 brings it back, and
  // G92.1 clears it for good.
  state().machine_pos.x = 100;
  run_ok({"G10 L2 P1 X30", "G92 X0"});
  EXPECT_EQ(state().g92_offset.x, 70);
  EXPECT_EQ(state().work_pos.x, 0);
  run_ok({"G92.2"});
  EXPECT_EQ(state().work_pos.x, 70);
  run_ok({"G92.3"});
  EXPECT_EQ(state().work_pos.x, 0);
  run_ok({"G92.1"});
  EXPECT_FALSE(state().g92_active);
  EXPECT_EQ(state().g92_offset.x, 0);
  EXPECT_EQ(state().work_pos.x, 70);
}

TEST_F(ModalHandlers, G92ReadsTheProgrammedValueUnderEveryOffset) {
  // Every kind of offset is nonzero somewhere, so one left out of the G92 calculation shows up in
  // a reading. Y, for instance, stands at 50 - 20 - 4 = 26 before G92 makes it read 2.
  state().machine_pos = BxPose(100, 50, 80, 0, 0, 0, 0, 0, 0);
  state().ext_wcs_offsets[3] = BxPose(10, 20, 30, 0, 0, 0, 0, 0, 0);
  interp_.tools()[1].offset.z = 15;
  run_ok({"G54.1 P3", "G43 H1", "G52 Y4", "G92 X1 Y2 Z3"});
  EXPECT_DOUBLE_EQ(state().work_pos.x, 1);
  EXPECT_DOUBLE_EQ(state().work_pos.y, 2);
  EXPECT_DOUBLE_EQ(state().work_pos.z, 3);
  run_ok({"G92 X5"});  // the unnamed axes keep their reading
  EXPECT_DOUBLE_EQ(state().work_pos.x, 5);
  EXPECT_DOUBLE_EQ(state().work_pos.z, 3);
}

TEST_F(ModalHandlers, G52IsItsOwnShift) {
  // Giving the same shift twice must not add up: the reading is -5, not -10. The shift is held
  // apart from the G54 offset, which stays 0, and an axis the block does not name keeps its shift.
  run_ok({"G52 X5", "G52 X5"});
  EXPECT_EQ(state().work_pos.x, -5);
  EXPECT_EQ(state().wcs_offsets[0].x, 0);
  run_ok({"G52 Y2"});
  EXPECT_EQ(state().work_pos.x, -5);
  EXPECT_EQ(state().work_pos.y, -2);
  run_ok({"G55", "G52 X0 Y0"});
  EXPECT_EQ(state().work_pos.x, 0);
  EXPECT_EQ(state().work_pos.y, 0);
  // A move to work X0 ends at machine X1, so the shift applies to programmed targets as well as to
  // the reading.
  run_ok({"G52 X1", "G0 X0"});
  EXPECT_EQ(state().machine_pos.x, 1);
}

TEST_F(ModalHandlers, ReturnToMachineZero) {
  state().machine_pos = BxPose(10, 20, 30, 40, 0, 0, 0, 0, 0);
  // G28 makes two rapids, first to the point given in the block and then to machine zero. Work Z10
  // with an offset of -50 is machine Z-40.
  run_ok({"G10 L2 P1 Z-50", "G28 Z10"});
  auto m = moves();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(bxtest::is_rapid(m[0]) && bxtest::is_rapid(m[1]));
  EXPECT_EQ(m[0].pose().z, -40);
  EXPECT_EQ(m[0].pose().x, 10);
  EXPECT_EQ(m[1].pose().z, 0);
  EXPECT_EQ(m[1].pose().x, 10);  // only the named axis goes home
  EXPECT_EQ(m[1].pose().a, 40);

  // Without axis words every axis goes home. The list of moves keeps growing through the test, so
  // the sizes and indices below continue from the earlier blocks.
  run_ok({"G30"});
  m = moves();
  ASSERT_EQ(m.size(), 4u);
  for (int a = 0; a < kBxAxisCount; ++a) EXPECT_EQ(pose_axis(m[3].pose(), a), 0) << a;

  state().machine_pos.z = 25;
  // Under G91 the word is a distance from the present position, so Z0 keeps the middle point at 25
  // and the work offset plays no part.
  run_ok({"G91 G28 Z0"});
  m = moves();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[4].pose().z, 25);  // up by nothing, not to work Z0
  EXPECT_EQ(m[5].pose().z, 0);
  // X and Z both stand at zero after the earlier returns, so the increments themselves are the
  // middle point.
  run_ok({"G91 G28 Z5 X1"});
  m = moves();
  EXPECT_EQ(m[6].pose().z, 5);
  EXPECT_EQ(m[6].pose().x, 1);
}

TEST_F(ModalHandlers, ReturnToZeroWordsDoNotMoveTheModalMotion) {
  // The first block names no axis and moves nothing, so both moves counted belong to G28. Its
  // rapids must not replace G1 as the modal motion.
  run_ok({"G1 F100", "G28 X5"});
  EXPECT_EQ(moves().size(), 2u);
  EXPECT_EQ(state().motion_mode, kBxMotionFeed);
}

}  // namespace

namespace {

using bxtest::MotionTest;

class PlaneUnderCompensation : public MotionTest {};

TEST_F(PlaneUnderCompensation, HeldSegmentGoesOutBeforeThePlaneChanges) {
  // A diameter of 2 gives a radius of 1, so with compensation to the left a line along +X is cut
  // at Y1.
  interp_.tools()[1].diameter = 2;
  run_ok({"G41 D1", "G1 X10 Y0 F100"});
  // Counts the moves already sent, so the entry at this index is the first one that G18 causes.
  // The end of a compensated line depends on what follows, which is why it is held, and it has to
  // be settled in the old plane.
  const size_t held = moves().size();
  run_ok({"G18"});
  const auto m = moves();
  ASSERT_GT(m.size(), held);
  EXPECT_EQ(bxtest::x_of(m[held]), 10);  // the held line to its offset end
  EXPECT_EQ(bxtest::y_of(m[held]), 1);
  EXPECT_EQ(bxtest::y_of(m.back()), 0);  // and back onto the path
  EXPECT_EQ(state().plane, 1);
}

}  // namespace

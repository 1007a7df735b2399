// Work coordinate selection, G10 in all its forms, the program transform,
// the motion-mode setter and the tool table with its file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "motion_fixture.h"

namespace {

using bxtest::MotionTest;

// Lines of G-code go to the interpreter through run_ok or run, and the tests compare its state,
// tool table and recorded sink calls with worked values. Lines in one test act on the same state,
// so an earlier G20, G54.1 or G43 decides what a later G10 writes. Where a value would otherwise
// need motion or a tool change, the test sets it in state() before the line that reads it. Tool
// records are also reached directly and through a table file, and the last fixture attaches a
// planner to supply the position.
class WorkOffsets : public MotionTest {};

TEST_F(WorkOffsets, SelectionOfStandardAndExtendedSystems) {
  run_ok({"G54.1"});
  // G54.1 without a P word selects the first extended system.
  EXPECT_EQ(state().ext_wcs, 1);
  run_ok({"G59.2"});
  // active_wcs counts from zero: G54 is 0, G55 is 1, so G59.2 is 7. An ext_wcs of 0 means a
  // standard system is in force.
  EXPECT_EQ(state().active_wcs, 7);
  EXPECT_EQ(state().ext_wcs, 0);
  // With both on one line, G55 wins and the extended selection ends.
  run_ok({"G54.1 P5 G55"});
  EXPECT_EQ(state().active_wcs, 1);
  EXPECT_EQ(state().ext_wcs, 0);
  run_ok({"G54.1 P248"});
  EXPECT_EQ(state().ext_wcs, 248);
  EXPECT_EQ(state().active_wcs, 1);  // kept meanwhile
  for (const char* bad : {"G54.1 P249", "G54.1 P0"}) {
    const BxMaybeError err = run(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->code, -5);
    EXPECT_EQ(err->message, "G54.1 P out of range (1-248)");
    EXPECT_EQ(err->line, interp_.line_counter);
  }
  // The refused selections left the last good one in force.
  EXPECT_EQ(state().ext_wcs, 248);
}

TEST_F(WorkOffsets, G10L2WritesTheChosenOffset) {
  // P0 writes the active fixture, here G54. P1 to P9 land at index P - 1 of the standard offsets,
  // and from P10 on at index P - 9 of the extended ones, so P10 gives 1 and P257 gives 248.
  run_ok({"G10 L2 P0 X1", "G10 L2 P3 Y2 A45", "G10 L2 P10 X3", "G10 L2 P257 Z4"});
  EXPECT_EQ(state().wcs_offsets[0].x, 1);
  EXPECT_EQ(state().wcs_offsets[2].y, 2);
  EXPECT_EQ(state().wcs_offsets[2].a, 45);
  EXPECT_EQ(state().ext_wcs_offsets[1].x, 3);
  EXPECT_EQ(state().ext_wcs_offsets[248].z, 4);
  // With G54.1 P7 active, P0 now means extended system 7, and G54 keeps its earlier 1. Under G20
  // the linear U word is scaled, so U1 is stored as 25.4.
  run_ok({"G54.1 P7", "G10 L2 P0 X9", "G20", "G10 L2 P9 U1 B1"});
  EXPECT_EQ(state().ext_wcs_offsets[7].x, 9);
  EXPECT_EQ(state().wcs_offsets[0].x, 1);
  EXPECT_EQ(state().wcs_offsets[8].u, 25.4);
  EXPECT_EQ(state().wcs_offsets[8].b, 1);  // degrees are never scaled
}

TEST_F(WorkOffsets, G10Refusals) {
  struct Case {
    const char* line;
    int32_t code;
    const char* message;
  };
  // Code -3 is for a missing or unsupported word, -5 for a P out of range. P1001 is one past the
  // last pocket, and P258 would be extended system 249, one past the last.
  const Case cases[] = {
      {"G10 P1 X0", -3, "G10 requires L word"},
      {"G10 L1 X0", -3, "G10 L1 requires P word"},
      {"G10 L2 X0", -3, "G10 L2/L20 requires P word"},
      {"G10 L3 P1", -3, "G10 L3 not supported"},
      {"G10 L1 P1001 Z5", -5, "G10 P pocket out of range"},
      {"G10 L1 P-1 Z5", -5, "G10 P pocket out of range"},
      {"G10 L2 P258 X1", -5,
       "G10 P out of range (0 for the active fixture, 1-9 for G54-G59.3, or 10+ for G54.1)"},
      {"G10 L20 P-1 X1", -5,
       "G10 P out of range (0 for the active fixture, 1-9 for G54-G59.3, or 10+ for G54.1)"},
  };
  for (const Case& c : cases) {
    const BxMaybeError err = run(c.line);
    ASSERT_TRUE(err) << c.line;
    EXPECT_EQ(err->code, c.code) << c.line;
    EXPECT_EQ(err->message, c.message) << c.line;
  }
  EXPECT_EQ(state().wcs_offsets[0].x, 0);
}

TEST_F(WorkOffsets, G10L20MakesTheCurrentPointReadTheValue) {
  state().machine_pos.x = 100;
  // L20 solves for the offset: machine position less the wanted reading, so 100 - 0 here, and 100
  // - 25.4 once X1 is in inches.
  run_ok({"G10 L20 P1 X0"});
  EXPECT_EQ(state().wcs_offsets[0].x, 100);
  run_ok({"G20", "G10 L20 P1 X1"});
  EXPECT_DOUBLE_EQ(state().wcs_offsets[0].x, 100 - 25.4);
  EXPECT_DOUBLE_EQ(state().work_pos.x, 25.4);

  // With G52, G92 and a tool length the point still reads what was given.
  run_ok({"G21", "G52 Z3", "G92 Z7"});
  // The tool length is set after G52 and G92 have run, so that only the L20 line below has to
  // account for it.
  state().tlo_mode = 1;
  state().tlo_offset.z = 20;
  state().machine_pos.z = 50;
  run_ok({"G10 L20 P1 Z5"});
  EXPECT_DOUBLE_EQ(state().work_pos.z, 5);
  const auto offsets = sink_.calls_of("set_work_offset");
  // The sink gets the whole shift between machine and work position, 50 - 5 = 45, not the
  // fixture's own share of it.
  EXPECT_DOUBLE_EQ(offsets.back().pose().z, 45);
}

TEST_F(WorkOffsets, G10L1WritesAPocket) {
  // R is a radius and the table keeps diameters, so R2 becomes 4. The record also takes the pocket
  // number as its tool number.
  run_ok({"G10 L1 P3 X1 Z-2 C90 R2 Q3"});
  const BxTool& t = interp_.tools()[3];
  EXPECT_EQ(t.offset.x, 1);
  EXPECT_EQ(t.offset.z, -2);
  EXPECT_EQ(t.offset.c, 90);
  EXPECT_EQ(t.diameter, 4);
  EXPECT_EQ(t.orientation, 3);
  EXPECT_EQ(t.number, 3);
  EXPECT_EQ(t.pocket, 3);
  // L11 is accepted for the same pocket. R2 in inches is 2 * 2 * 25.4 = 101.6.
  run_ok({"G20", "G10 L11 P3 R2"});
  EXPECT_DOUBLE_EQ(interp_.tools()[3].diameter, 101.6);
}

TEST_F(WorkOffsets, G10L1OnTheSpindlePocketUnderG43TakesEffectAtOnce) {
  // The pocket in the spindle is what links a table write to the active tool length. After G49 the
  // same write changes the table but the active length stays 0.
  interp_.spindle_pocket = 4;
  run_ok({"G43 H4", "G10 L1 P4 Z12"});
  EXPECT_EQ(state().tlo_offset.z, 12);
  run_ok({"G49", "G10 L1 P4 Z13"});
  EXPECT_EQ(state().tlo_offset.z, 0);
}

TEST_F(WorkOffsets, G10AxisWordsNeverMove) {
  // G1 is modal, so an axis word that G10 did not consume could be taken for a feed move.
  run_ok({"G1 F100", "G10 L2 P1 X5", "G10 L20 P1 Y5", "G10 L1 P2 Z5"});
  EXPECT_TRUE(moves().empty());
}

TEST_F(WorkOffsets, ProgramTransformRotatesInTheActivePlane) {
  state().rotation_active = true;
  state().rotation_angle = 90;
  BxPose p(1, 0, 0, 0, 0, 0, 0, 0, 0);
  // The pose is changed in place as well as returned, which is why both r and p are checked. The
  // tolerance is there because the cosine of 90 degrees is not exactly zero in floating point.
  const BxPose r = interp_.apply_program_transform(p);
  EXPECT_NEAR(r.x, 0, 1e-12);
  EXPECT_NEAR(r.y, 1, 1e-12);
  EXPECT_NEAR(p.y, 1, 1e-12);
  // In plane 1 the first axis is Z and the second is X, so a quarter turn carries Z1 to X1.
  state().plane = 1;
  BxPose q(0, 0, 1, 0, 0, 0, 0, 0, 0);
  interp_.apply_program_transform(q);
  EXPECT_NEAR(q.z, 0, 1e-12);
  EXPECT_NEAR(q.x, 1, 1e-12);

  // Rotation goes off so that scaling is seen alone. X is 10 + (11 - 10) * 2 = 12, Y keeps its
  // factor of 1, and Z mirrors about 0 to -4.
  state().rotation_active = false;
  state().scaling_active = true;
  state().scaling_centre = BxPose(10, 0, 0, 0, 0, 0, 0, 0, 0);
  state().scale_x = 2;
  state().scale_z = -1;
  BxPose s(11, 3, 4, 0, 0, 0, 0, 0, 0);
  interp_.apply_program_transform(s);
  EXPECT_EQ(s.x, 12);
  EXPECT_EQ(s.y, 3);
  EXPECT_EQ(s.z, -4);
}

TEST_F(WorkOffsets, MotionModeSetter) {
  // The code is ten times the G number, so 815 splits into cycle 81 and subcode 5. The cycle's
  // words come from the parsed line.
  EXPECT_TRUE(interp_.set_motion_mode(815, parse("G81.5 R2 Z-3 P0.5 Q1 L4")));
  EXPECT_EQ(state().motion_mode, kBxMotionCanned);
  EXPECT_EQ(state().canned_code, 81);
  EXPECT_EQ(state().canned_subcode, 5);
  EXPECT_EQ(state().canned_r, 2);
  EXPECT_EQ(state().canned_z, -3);
  EXPECT_EQ(state().canned_p, 0.5);
  EXPECT_EQ(state().canned_q, 1);
  EXPECT_EQ(state().canned_l, 4);
  EXPECT_TRUE(interp_.set_motion_mode(730, parse("G73")));
  // A cycle without L goes back to 1 and does not inherit the 4 of the cycle before.
  EXPECT_EQ(state().canned_l, 1);
  // K is scaled by the units in force: 0.1 inch is a lead of 2.54.
  state().units = Inches;
  EXPECT_TRUE(interp_.set_motion_mode(330, parse("G33 K0.1")));
  EXPECT_EQ(state().motion_mode, kBxMotionThread);
  EXPECT_FALSE(state().thread_is_g32);
  EXPECT_DOUBLE_EQ(state().thread_lead, 2.54);
  EXPECT_TRUE(interp_.set_motion_mode(320, parse("G32")));
  EXPECT_DOUBLE_EQ(state().thread_lead, 2.54);  // kept without F
  state().m29_active = true;
  EXPECT_TRUE(interp_.set_motion_mode(800, parse("G80")));
  EXPECT_EQ(state().motion_mode, kBxMotionNone);
  EXPECT_FALSE(state().m29_active);
  EXPECT_TRUE(interp_.set_motion_mode(30, parse("G3")));
  EXPECT_EQ(state().motion_mode, kBxMotionCcw);
  // False means the code is not a mode this setter stores. The mode set by G3 must survive both
  // refusals.
  EXPECT_FALSE(interp_.set_motion_mode(382, parse("G38.2")));
  EXPECT_FALSE(interp_.set_motion_mode(900, parse("G90")));
  EXPECT_EQ(state().motion_mode, kBxMotionCcw);
}

TEST_F(WorkOffsets, CurrentMachinePoseWithoutPlannerIsTheOwnPosition) {
  state().machine_pos = BxPose(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(interp_.current_machine_pose().w, 9);
}

// The configuration goes in through the base constructor, so a lathe needs a fixture class of its
// own.
class LatheModes : public MotionTest {
 protected:
  LatheModes() : MotionTest(bxtest::lathe_config()) {}
};

TEST_F(LatheModes, G76IsLeftToTheLatheThreadingCycle) {
  EXPECT_FALSE(interp_.set_motion_mode(760, parse("G76")));
}

class ToolTable : public MotionTest {
 protected:
  // The file is named after the running test, so tests do not overwrite each other's tables, while
  // a second call in one test replaces the first file. The stream is a temporary that closes at
  // the end of its statement, so the text is on disk before the path is returned.
  std::string write_file(const std::string& text) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("bx_tools_" + name + ".tbl");
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(ToolTable, RecordAccessChecksThePocket) {
  // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
  // an int literal.
  for (int pocket : {-1, 1001, -2147483647 - 1}) {
    const BxResult<BxTool> r = interp_.get_tool(pocket);
    ASSERT_FALSE(r.ok()) << pocket;
    EXPECT_EQ(r.error().code, -5);
    EXPECT_EQ(r.error().message, "Pocket index out of range");
    EXPECT_EQ(r.error().line, 0);
    EXPECT_FALSE(interp_.set_tool(pocket, BxTool()).ok());
  }
  ASSERT_TRUE(interp_.get_tool(0).ok());
  // Pocket 0 can be read but is not counted. A record whose own pocket field is 0 marks its place
  // as empty, so storing one in 7 lowers the count to 999.
  EXPECT_EQ(interp_.tool_count(), 1000);
  BxTool empty;
  empty.pocket = 0;
  ASSERT_TRUE(interp_.set_tool(7, empty).ok());
  EXPECT_EQ(interp_.tool_count(), 999);

  std::vector<int> seen;
  interp_.tool_each([&](int pocket, const BxTool&) {
    seen.push_back(pocket);
    // Returning false ends the walk. Pocket 8 is still listed because it is pushed before the
    // test, and the emptied 7 is passed over.
    return pocket < 8;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 8}));
}

TEST_F(ToolTable, FileLinesFillPockets) {
  const std::string path = write_file(
      "T5 P12 D6 Z-30\n"
      "t5 d6\n"
      "; a comment line\n"
      "\n"
      "T0 P3 D6\n"
      "T4 X2 ;note Z9\r\n"
      "T6 R2 D7 X+1.5x\n"
      "T9 P1001 D1\n");
  // P picks the pocket, and without it the tool number does. T0 and a pocket past 1000 are skipped
  // without failing the load, and T9 P1001 does not fall back to pocket 9. Text after a semicolon
  // is dropped, and a number is read up to the first character that cannot belong to it, so X+1.5x
  // gives 1.5.
  ASSERT_TRUE(interp_.load_tool_file(path).ok());
  const auto& tools = interp_.tools();
  EXPECT_EQ(tools[12].number, 5);
  EXPECT_EQ(tools[12].pocket, 12);
  EXPECT_EQ(tools[12].diameter, 6);
  EXPECT_EQ(tools[12].offset.z, -30);
  EXPECT_EQ(tools[5].number, 5);
  EXPECT_EQ(tools[5].diameter, 6);
  EXPECT_EQ(tools[3].diameter, 0);
  EXPECT_EQ(tools[4].offset.x, 2);
  EXPECT_EQ(tools[4].offset.z, 0);
  EXPECT_EQ(tools[6].diameter, 7);  // the later D wins
  EXPECT_EQ(tools[6].offset.x, 1.5);
  EXPECT_EQ(tools[9].number, 0);
}

TEST_F(ToolTable, FileErrors) {
  const BxResult<void> missing = interp_.load_tool_file("/nonexistent/bx/tools.tbl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, -1);
  EXPECT_EQ(missing.error().message, "Cannot open tool file: /nonexistent/bx/tools.tbl");

  // Loading is not all or nothing: it stops at the line it cannot read, with earlier lines already
  // in the table and later ones unread.
  const std::string path = write_file("T2 D3\nT3 Dx\nT4 D5\n");
  const BxResult<void> bad = interp_.load_tool_file(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -1);
  EXPECT_NE(bad.error().message.find("line 2"), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("\"Dx\""), std::string::npos) << bad.error().message;
  EXPECT_EQ(interp_.tools()[2].diameter, 3);  // lines before it stay
  EXPECT_EQ(interp_.tools()[4].diameter, 0);
  // strtod would read nan as a number, but the table must refuse it.
  EXPECT_FALSE(interp_.load_tool_file(write_file("T2 Dnan\n")).ok());
}

}  // namespace

namespace {

using bxtest::MotionTest;

class CurrentPosition : public MotionTest {};

// G10 L20 and G92 take where the machine stands: the planner's commanded
// position with the axes the driver reports replaced by its report.
TEST_F(CurrentPosition, DriverReportedAxesWinOverTheCommandedPosition) {
  BxTP& planner = attach_planner();
  // Motor 0 is mapped to axis 1, which is Y, so Y is the one axis with a report.
  BxMotorMap motor;
  motor.motor_idx = 0;
  motor.axis_idx = 1;
  planner.add_motor_map(motor);
  planner.set_motor_position(0, 42);
  // These values differ from the planner's so that a result taken from the interpreter's own
  // position would show.
  state().machine_pos = BxPose(7, 8, 9, 0, 0, 0, 0, 0, 0);
  const BxPose here = interp_.current_machine_pose();
  EXPECT_EQ(here.x, planner.position().x);
  EXPECT_DOUBLE_EQ(here.y, BxTP::axis_from_motor(motor, 42));
  run_ok({"G10 L20 P1 Y0"});
  // Asking for a reading of 0 makes the offset equal to the position used, which exposes the
  // source G10 L20 took it from.
  EXPECT_DOUBLE_EQ(state().wcs_offsets[0].y, here.y);
}

}  // namespace

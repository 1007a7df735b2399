// Turning tool-centre-point control on or off, or changing the tool under it,
// moves nothing: the machine position becomes the same joints read in the
// new state (the tip under TCP, the joints without it), with the program
// position after it, so that words left out and incremental moves mean the
// tip the machine holds. Checked against the kinematics' own transforms.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bxcore/kinematics.h"
#include "motion_fixture.h"

namespace {

BxKinematics table_table() {
  BxKinematics k;
  k.type = kBxKinTableTable;
  k.rot1_axis = 'A';
  k.rot1_dir[0] = 1.0;
  k.rot1_dir[1] = 0.0;
  k.rot2_axis = 'C';
  k.table_pivot[0] = 300.0;
  k.table_pivot[1] = 300.0;
  k.table_pivot[2] = -100.0;
  return k;
}

// Joints of the machine after the set-up moves: tool 1 (100 mm) under G43,
// the table turned.
const BxPose kJoints(310, 290, 40, 20, 0, 30, 0, 0, 0);
const char* const kSetUp[] = {"G10 L1 P1 Z100", "G10 L1 P2 Z60", "G43 H1", "G0 X310 Y290 Z-60 A20 C30 F600"};

BxPose tip_of(const BxPose& joints, double tool_length, const BxKinematics& kin) {
  const double tool[3] = {0.0, 0.0, -tool_length};
  BxPose tip;
  bx_kin_forward(&tip, &joints, tool, &kin);
  return tip;
}

void expect_pose(const BxPose& got, const BxPose& want, const std::string& what) {
  for (int a = 0; a < kBxAxisCount; ++a)
    EXPECT_NEAR(pose_axis(got, a), pose_axis(want, a), 1e-9) << "XYZABCUVW"[a] << ", " << what;
}

struct Row {
  const char* what;
  std::vector<std::string> lines;
  bool tcp;             // after the lines
  double tool;          // the tool length of the frame after them
  double tool_in_work;  // the tool length the program position leaves out
  bool fails = false;   // the last line fails after the codes before it took effect
};

class TcpFrame : public bxtest::MotionTest, public ::testing::WithParamInterface<Row> {
 protected:
  TcpFrame() { interp_.kinematics = table_table(); }
};

TEST_P(TcpFrame, TheMachinePositionIsTheSameJointsInTheNewState) {
  const Row& row = GetParam();
  for (const char* line : kSetUp) ASSERT_FALSE(run(line)) << line;
  expect_pose(state().machine_pos, kJoints, "after the set-up");
  const size_t moves_before = moves().size();
  for (size_t i = 0; i < row.lines.size(); ++i) {
    const bool fails = row.fails && i + 1 == row.lines.size();
    ASSERT_EQ(static_cast<bool>(run(row.lines[i])), fails) << row.lines[i];
  }
  EXPECT_EQ(moves().size(), moves_before) << "nothing moves";
  EXPECT_EQ(state().tcp_active, row.tcp);
  const BxPose want = row.tcp ? tip_of(kJoints, row.tool, interp_.kinematics) : kJoints;
  expect_pose(state().machine_pos, want, row.what);
  BxPose work = want;
  work.z -= row.tool_in_work;
  expect_pose(state().work_pos, work, std::string(row.what) + ", the program position");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TcpFrame,
    ::testing::Values(Row{"G43.4", {"G43.4"}, true, 100, 0}, Row{"G43.5 H2", {"G43.5 H2"}, true, 60, 0},
                      Row{"G43.4, G49", {"G43.4", "G49"}, false, 0, 0},
                      Row{"G43.4, G43 H2", {"G43.4", "G43 H2"}, true, 60, 0},
                      Row{"G43.4, G10 L1 of the spindle's tool in use",
                          {"G10 L1 P0 Z100", "G43", "G43.4", "G10 L1 P0 Z80"},
                          true,
                          80,
                          0},
                      Row{"G43.4, M2", {"G43.4", "M2"}, false, 0, 100},
                      Row{"G43.4 and G43 on a bad H in one block", {"G43.4 G43 H2000"}, true, 100, 0, true}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name;
      for (const char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// G53 moves to joints with TCP off for that one move; the position after it
// is the tip of those joints.
TEST_F(TcpFrame, AMoveInMachineCoordinatesEndsAsTheTipOfItsJoints) {
  for (const char* line : kSetUp) ASSERT_FALSE(run(line)) << line;
  ASSERT_FALSE(run("G43.4"));
  const BxPose tip = tip_of(kJoints, 100, interp_.kinematics);
  ASSERT_FALSE(run("G53 G0 Z10"));
  const BxPose joints(tip.x, tip.y, 10, 20, 0, 30, 0, 0, 0);
  expect_pose(moves().back().pose(), joints, "the joints G53 went to");
  EXPECT_TRUE(state().tcp_active);
  expect_pose(state().machine_pos, tip_of(joints, 100, interp_.kinematics), "after G53");
}

// Operator lines: each job takes the planner's position (its joints) and
// reads it under the TCP state the lines before left, so an incremental move
// moves the tip by what it says, whichever of the two does the kinematics.
TEST(TcpFrameOnAPlanner, LinesUnderTcpMoveTheTipByTheirIncrement) {
  for (const bool in_planner : {false, true}) {
    BxTPConfig tp_config;
    tp_config.max_velocity = 100.0;
    tp_config.max_accel = 1000.0;
    BxTP planner(tp_config);
    const BxKinematics kin = table_table();
    planner.set_kinematics(kin);
    BxInterpConfig config;
    config.tcp_in_tp = in_planner;
    BxInterp interp(config, &planner);
    interp.kinematics = kin;
    ASSERT_TRUE(interp.start(&planner));
    auto line = [&](const std::string& text) {
      interp.submit_line(text);
      interp.wait_idle();
      ASSERT_FALSE(interp.has_error()) << text << ": " << interp.last_error().message;
      BxMotorOutput out;
      for (int k = 0; k < 100000 && planner.cycle_update(out); ++k) {
      }
    };
    for (const char* text : kSetUp) line(text);
    const std::string what = in_planner ? "planner TCP" : "interpreter TCP";
    expect_pose(planner.position(), kJoints, what);
    line("G43.4");
    const BxPose tip = tip_of(kJoints, 100, kin);
    line("G91 G1 Z-10 X5 F600");
    line("G90");
    BxPose want = tip;
    want.z -= 10;
    want.x += 5;
    expect_pose(tip_of(planner.position(), 100, kin), want, what);
    line("G49");
    const BxPose joints = planner.position();
    line("G91 G1 Z10");
    BxPose up = joints;
    up.z += 10;
    expect_pose(planner.position(), up, what + ", after G49");
    interp.stop();
  }
}

}  // namespace

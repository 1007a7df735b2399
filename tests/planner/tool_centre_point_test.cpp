// Tool-centre-point motion as the motors see it: every cycle's commanded
// joint positions, differentiated here, stay within each joint's velocity and
// (with the one-cycle allowance of a corner) its acceleration, on a
// table-table and a head-head machine, over scripted and seeded random
// programs; every move runs and the tip ends exactly where it was sent.
// No threads: the program is queued before the first cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bxcore/kinematics.h"
#include "planner/planner.h"
#include "planner/segment.h"
#include "planner_fixture.h"

namespace {

struct JointLimit {
  double velocity;
  double accel;
};

// X, Y fast; Z slow; the rotaries in between.
constexpr JointLimit kLimits[6] = {{250, 1500}, {250, 1500}, {10, 80}, {180, 720}, {180, 720}, {180, 720}};
constexpr char kLetters[] = "XYZABC";

struct Machine {
  const char* name;
  BxKinematics kin;
  BxVec3 tool;
  char rot1, rot2;  // rotary letters the programs turn
  double tilt;      // the first rotary's travel, +-
};

Machine table_table() {
  Machine m{"table-table", {}, {0.0, 0.0, -80.0}, 'A', 'C', 60.0};
  m.kin.type = kBxKinTableTable;
  m.kin.rot1_axis = 'A';
  m.kin.rot1_dir[0] = 1.0;
  m.kin.rot1_dir[1] = 0.0;
  m.kin.rot2_axis = 'C';
  m.kin.table_pivot[2] = -40.0;
  return m;
}

Machine head_head() {
  Machine m{"head-head", {}, {0.0, 0.0, -120.0}, 'B', 'C', 60.0};
  m.kin.type = kBxKinHeadHead;  // B about Y, C about Z
  m.kin.pivot2_offset[2] = -30.0;
  return m;
}

// One programmed move: the tip pose and its feed (0: a rapid).
struct Move {
  BxPose tip;
  double feed;
};

std::string describe(const Machine& m, double cycle, const std::vector<Move>& program) {
  std::ostringstream s;
  s << m.name << ", cycle " << cycle << " s, program:";
  for (size_t i = 0; i < program.size(); ++i) {
    const BxPose& p = program[i].tip;
    s << "\n  line " << i + 2 << ": " << (program[i].feed > 0 ? "G1" : "G0") << " X" << p.x << " Y" << p.y
      << " Z" << p.z << " A" << p.a << " B" << p.b << " C" << p.c;
    if (program[i].feed > 0) s << " F" << program[i].feed;
  }
  return s.str();
}

bool same_pose(const BxPose& a, const BxPose& b) {
  for (int i = 0; i < kBxAxisCount; ++i)
    if (pose_axis(a, i) != pose_axis(b, i)) return false;
  return true;
}

BxPose joints_of(const Machine& m, const BxPose& tip) {
  BxPose j;
  bx_kin_inverse(&j, &tip, m.tool.data(), &m.kin);
  return j;
}

// Runs the program under TCP and checks every cycle's motor commands (one
// motor per axis, one count per unit). The machine goes to the program's
// first tip (line 1, with a jump from the origin when TCP comes on) and rests
// there for a dwell; the check starts in the dwell.
// With on_motors the limits are the motors', the axes' own four times higher.
void run_and_check(const Machine& m, double cycle, const BxPose& start, const std::vector<Move>& program,
                   const std::string& what, bool on_motors = false) {
  BxTPConfig c = bxtest::simple_config(64);
  c.max_velocity = 400.0;
  c.max_accel = 4000.0;
  BxTP tp(c);
  ASSERT_TRUE(tp.set_cycle_time(cycle));
  for (int i = 0; i < 6; ++i) {
    BxAxisConfig a;
    a.axis_idx = i;
    const double own = on_motors ? 4.0 : 1.0;
    a.max_velocity = own * kLimits[i].velocity;
    a.max_accel = own * kLimits[i].accel;
    tp.add_axis_config(a);
    BxMotorMap mm;
    mm.motor_idx = i;
    mm.axis_idx = i;
    if (on_motors) {
      mm.velocity = kLimits[i].velocity;
      mm.acceleration = kLimits[i].accel;
    }
    tp.add_motor_map(mm);
  }
  tp.set_kinematics(m.kin);
  tp.set_tcp(true, m.tool.data());
  tp.set_line_number(1);
  tp.straight_move(start, 600.0, false);  // from the origin: a jump, left out of the check
  tp.dwell(0.02);
  for (size_t i = 0; i < program.size(); ++i) {
    tp.set_line_number(static_cast<int>(i) + 2);
    tp.straight_move(program[i].tip, program[i].feed, program[i].feed <= 0.0);
  }
  tp.mark_done();

  BxMotorOutput out;
  for (int i = 0; i < 200000 && out.motion_code != kMotionDwell; ++i) tp.cycle_update(out);
  ASSERT_EQ(out.motion_code, kMotionDwell) << what;
  double prev[6], prev_v[6] = {};
  for (int i = 0; i < 6; ++i) prev[i] = out.motor[i];
  double worst_v[6] = {}, worst_a[6] = {};
  long worst_v_cycle[6] = {}, worst_a_cycle[6] = {};
  std::set<int32_t> lines;
  long k = 0;
  const long budget = static_cast<long>(120.0 / cycle);
  for (; k < budget && tp.cycle_update(out); ++k) {
    if (out.line != 0) lines.insert(out.line);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(std::isfinite(out.motor[i])) << what;
      const double v = (out.motor[i] - prev[i]) / cycle;
      const double a = (v - prev_v[i]) / cycle;
      if (std::fabs(v) / kLimits[i].velocity > worst_v[i]) {
        worst_v[i] = std::fabs(v) / kLimits[i].velocity;
        worst_v_cycle[i] = k;
      }
      if (std::fabs(a) / kLimits[i].accel > worst_a[i]) {
        worst_a[i] = std::fabs(a) / kLimits[i].accel;
        worst_a_cycle[i] = k;
      }
      prev[i] = out.motor[i];
      prev_v[i] = v;
    }
  }
  ASSERT_LT(k, budget) << "the program never ended\n" << what;
  for (int i = 0; i < 6; ++i) {
    EXPECT_LE(worst_v[i], 1.0 + 1e-9)
        << kLetters[i] << " at " << worst_v[i] << "x its velocity, cycle " << worst_v_cycle[i] << "\n"
        << what;
    EXPECT_LE(worst_a[i], 2.0) << kLetters[i] << " at " << worst_a[i] << "x its acceleration, cycle "
                               << worst_a_cycle[i] << "\n"
                               << what;
  }
  for (size_t i = 0; i < program.size(); ++i) {
    const bool moves =
        i == 0 ? !same_pose(program[0].tip, start) : !same_pose(program[i].tip, program[i - 1].tip);
    if (moves) {
      EXPECT_EQ(lines.count(static_cast<int32_t>(i) + 2), 1u) << "line " << i + 2 << " never ran\n" << what;
    }
  }
  EXPECT_EQ(tp.last_fault(), "") << what;
  const BxPose end = program.back().tip;
  EXPECT_TRUE(same_pose(tp.tip_pose(), end)) << "the tip ends off its target\n" << what;
  const BxPose joints = joints_of(m, end);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(out.motor[i], pose_axis(joints, i)) << kLetters[i] << " ends off its target\n" << what;
}

BxPose tip(const Machine& m, double x, double y, double z, double r1, double r2) {
  BxPose p(x, y, z, 0, 0, 0, 0, 0, 0);
  pose_axis(p, m.rot1 - 'A' + 3) = r1;
  pose_axis(p, m.rot2 - 'A' + 3) = r2;
  return p;
}

// Moves that drive a joint hard where the tip moves gently: the rotaries turn
// a point far from their axes (Z follows the tilt), and a long tilt at full
// feed.
TEST(ToolCentrePoint, ScriptedMovesKeepEveryJointWithinItsLimits) {
  for (const Machine& m : {table_table(), head_head()}) {
    for (const double cycle : {0.001, 0.00025}) {
      const BxPose start = tip(m, 40, 0, 0, 0, 0);
      const std::vector<std::vector<Move>> programs = {
          {{tip(m, 40, 0, 0, m.tilt, 0), 3000}, {tip(m, 40, 0, 0, -m.tilt, 90), 3000}},
          {{tip(m, 40, 0, 0, m.tilt, 180), 0}, {tip(m, -40, 20, 0, 0, 0), 0}},
          {{tip(m, 40, 30, -10, 30, 0), 6000},
           {tip(m, -20, 30, -10, 30, 45), 6000},
           {tip(m, -20, -30, 5, -45, 90), 6000},
           {tip(m, 40, 0, 0, 0, 0), 6000}},
      };
      for (const std::vector<Move>& p : programs) {
        run_and_check(m, cycle, start, p, describe(m, cycle, p));
      }
    }
  }
}

TEST(ToolCentrePoint, MovesKeepEveryJointWithinItsMotorsLimits) {
  for (const Machine& m : {table_table(), head_head()}) {
    const BxPose start = tip(m, 40, 0, 0, 0, 0);
    const std::vector<std::vector<Move>> programs = {
        {{tip(m, 40, 0, 0, m.tilt, 0), 3000}, {tip(m, 40, 0, 0, -m.tilt, 90), 3000}},
        {{tip(m, 40, 0, 0, m.tilt, 180), 0}, {tip(m, -40, 20, 0, 0, 0), 0}},
    };
    for (const std::vector<Move>& p : programs)
      run_and_check(m, 0.001, start, p, "limits on the motors, " + describe(m, 0.001, p), true);
  }
}

TEST(ToolCentrePoint, RandomProgramsKeepEveryJointWithinItsLimits) {
  for (const Machine& m : {table_table(), head_head()}) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> xy(-50.0, 50.0), z(-20.0, 10.0), tilt(-m.tilt, m.tilt),
          turn(-180.0, 180.0), feed(300.0, 6000.0), unit(0.0, 1.0);
      const double cycle = seed % 4 == 0 ? 0.00025 : 0.001;
      const BxPose start = tip(m, xy(rng), xy(rng), z(rng), 0, 0);
      std::vector<Move> program;
      BxPose at = start;
      const int n = 3 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        BxPose next = at;
        if (unit(rng) < 0.7)
          next = tip(m, xy(rng), xy(rng), z(rng), pose_axis(at, m.rot1 - 'A' + 3),
                     pose_axis(at, m.rot2 - 'A' + 3));
        if (unit(rng) < 0.6) pose_axis(next, m.rot1 - 'A' + 3) = tilt(rng);
        if (unit(rng) < 0.6) pose_axis(next, m.rot2 - 'A' + 3) = turn(rng);
        program.push_back({next, unit(rng) < 0.2 ? 0.0 : feed(rng)});
        at = next;
      }
      const std::string what = "seed " + std::to_string(seed) + ", " + describe(m, cycle, program);
      run_and_check(m, cycle, start, program, what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The table-table machine with no tool, its table turning about the origin.
Machine bare_table() {
  Machine m = table_table();
  m.tool = {0.0, 0.0, 0.0};
  m.kin.table_pivot[2] = 0.0;
  return m;
}

// A planner whose axes have the joints' limits (no motor map).
std::unique_ptr<BxTP> planner_with_joint_limits() {
  BxTPConfig c = bxtest::simple_config(64);
  c.max_velocity = 400.0;
  c.max_accel = 4000.0;
  auto tp = std::make_unique<BxTP>(c);
  for (int i = 0; i < 6; ++i) {
    BxAxisConfig a;
    a.axis_idx = i;
    a.max_velocity = kLimits[i].velocity;
    a.max_accel = kLimits[i].accel;
    tp->add_axis_config(a);
  }
  return tp;
}

// The speeds were planned for one kinematics record and another one comes in
// before the move runs: with the table's pivot 400 mm away, turning C at the
// planned speed would drive X five times past its velocity. The governor holds
// every joint within its velocity, says so, and the move still ends exactly.
TEST(ToolCentrePoint, GovernorHoldsJointsTheSpeedsWereNotPlannedFor) {
  Machine m = bare_table();
  const std::unique_ptr<BxTP> planner = planner_with_joint_limits();
  BxTP& tp = *planner;
  tp.set_kinematics(m.kin);
  tp.set_tcp(true, m.tool.data());
  tp.dwell(0.01);
  const BxPose end = tip(m, 0, 0, 0, 0, 90);
  tp.straight_move(end, 60.0 * 180.0, false);
  tp.mark_done();
  BxMotorOutput out;
  tp.cycle_update(out);
  ASSERT_EQ(out.motion_code, kMotionDwell);
  m.kin.table_pivot[1] = -400.0;
  tp.set_kinematics(m.kin);
  BxPose prev = tp.position();
  double worst = 0.0;
  for (int k = 0; k < 200000 && tp.cycle_update(out); ++k) {
    const BxPose p = tp.position();
    for (int i = 0; i < 6; ++i)
      worst = std::max(worst, std::fabs(pose_axis(p, i) - pose_axis(prev, i)) / 0.001 / kLimits[i].velocity);
    prev = p;
  }
  ASSERT_TRUE(tp.is_done());
  EXPECT_LE(worst, 1.0 + 1e-9);
  EXPECT_EQ(tp.last_fault(), "TCP joint-velocity governor active (near singularity)");
  EXPECT_TRUE(same_pose(tp.tip_pose(), end));
  EXPECT_TRUE(same_pose(tp.position(), joints_of(m, end)));
}

// The same unforeseen joints from the first cycle under TCP: the move before
// runs without it, and TCP turns on for a turn of C about a pivot 400 mm
// away. Its first cycle would step X's speed by three times what its
// acceleration allows in a cycle; the governor holds that cycle as it holds
// the ones after it. (The braking at the move's end, planned for the record
// the move was planned with, is more than slowing the path can help.)
TEST(ToolCentrePoint, GovernorHoldsTheFirstCycleUnderTcp) {
  Machine m = bare_table();
  const std::unique_ptr<BxTP> planner = planner_with_joint_limits();
  BxTP& tp = *planner;
  tp.set_tcp(false, m.tool.data());
  tp.straight_move(tip(m, 0, 0, -1, 0, 0), 600.0, false);
  tp.set_tcp(true, m.tool.data());
  const BxPose end = tip(m, 0, 0, -1, 0, 90);
  tp.straight_move(end, 60.0 * 180.0, false);
  tp.mark_done();
  BxMotorOutput out;
  tp.cycle_update(out);
  m.kin.table_pivot[1] = -400.0;
  tp.set_kinematics(m.kin);
  BxPose prev = tp.position();
  double prev_v[6] = {}, first[6] = {};
  bool turned = false;
  for (int k = 0; k < 200000 && tp.cycle_update(out) && !turned; ++k) {
    const BxPose p = tp.position();
    turned = p.c > 0.0;
    for (int i = 0; i < 6; ++i) {
      const double v = (pose_axis(p, i) - pose_axis(prev, i)) / 0.001;
      if (turned) first[i] = std::fabs(v - prev_v[i]) / 0.001 / kLimits[i].accel;
      prev_v[i] = v;
    }
    prev = p;
  }
  ASSERT_TRUE(turned);
  for (int i = 0; i < 6; ++i)
    EXPECT_LE(first[i], 1.0 + 1e-9) << kLetters[i] << " at " << first[i] << " x its acceleration";
}

}  // namespace

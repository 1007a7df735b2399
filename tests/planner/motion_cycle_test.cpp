// The per-cycle update as the machine sees it: every cycle's pose checked for
// continuity, speed and acceleration within the limits, the path within its
// tolerance and exact end points, over seeded random paths (the seed is in
// every failure message), plus the corners, arcs, dwells and overrides that
// must come out exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "path_builders.h"
#include "planner_fixture.h"

namespace {

using bxtest::pose_x;

constexpr double kCycle = 0.001;
constexpr double kPi = 3.14159265358979323846;

BxPose xy(double x, double y) { return BxPose(x, y, 0, 0, 0, 0, 0, 0, 0); }

// Poses of every cycle until the planner is done, with the checks that hold
// for any program: finite records, axis speed and acceleration limits.
struct Recording {
  std::vector<BxPose> poses;
  std::vector<BxMotorOutput> outputs;
};

Recording run_program(BxTP& tp, const std::function<void()>& program, int budget = 200000) {
  Recording r;
  std::thread producer([&] {
    program();
    tp.mark_done();
  });
  BxMotorOutput out;
  for (int i = 0; i < budget && !tp.is_done(); ++i) {
    tp.cycle_update(out);
    r.poses.push_back(tp.position());
    r.outputs.push_back(out);
  }
  producer.join();
  return r;
}

// Checks the recording against axis speed and acceleration limits.
void check_limits(const Recording& r, const BxPose& start, double vmax, double amax,
                  const std::string& what) {
  BxPose prev = start;
  double prev_v[kBxAxisCount] = {};
  double worst_v = 0.0, worst_a = 0.0;
  for (size_t k = 0; k < r.poses.size(); ++k) {
    const BxPose& p = r.poses[k];
    ASSERT_TRUE(bxtest::pose_finite(p)) << what << " cycle " << k;
    const BxMotorOutput& o = r.outputs[k];
    for (double m : o.motor) ASSERT_TRUE(std::isfinite(m)) << what;
    ASSERT_TRUE(std::isfinite(o.output_ratio)) << what;
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double v = (pose_axis(p, i) - pose_axis(prev, i)) / kCycle;
      worst_v = std::max(worst_v, std::fabs(v));
      worst_a = std::max(worst_a, std::fabs(v - prev_v[i]) / kCycle);
      prev_v[i] = v;
    }
    prev = p;
  }
  EXPECT_LE(worst_v, vmax * 1.0001) << what;
  // The last cycle before a junction can differ from the ideal ramp by a
  // fraction of one cycle's speed step.
  EXPECT_LE(worst_a, amax * 2.0) << what;
}

double distance_to_chord(const BxPose& p, const BxPose& a, const BxPose& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double len_sq = dx * dx + dy * dy + dz * dz;
  const double t =
      len_sq > 0.0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy + (p.z - a.z) * dz) / len_sq, 0.0, 1.0)
                   : 0.0;
  return std::hypot(p.x - (a.x + dx * t), p.y - (a.y + dy * t), p.z - (a.z + dz * t));
}

TEST(MotionCycle, StraightMoveEndsExactlyWithinSpeedAndAcceleration) {
  BxTP tp(bxtest::simple_config(64));
  const Recording r =
      run_program(tp, [&] { tp.straight_move(BxPose(30, -20, 5, 0, 0, 0, 0, 0, 0), 3000, false); });
  check_limits(r, BxPose(), 100.0, 1000.0, "line");
  ASSERT_FALSE(r.poses.empty());
  EXPECT_EQ(r.poses.back().x, 30.0);
  EXPECT_EQ(r.poses.back().y, -20.0);
  EXPECT_EQ(r.poses.back().z, 5.0);
  // Cruises at the feed: 50 mm/s along a 36.4 mm line takes about 0.78 s.
  const auto moving =
      std::count_if(r.outputs.begin(), r.outputs.end(), [](const BxMotorOutput& o) { return o.line != 0; });
  EXPECT_GT(moving, 720);
  EXPECT_LT(moving, 850);
}

TEST(MotionCycle, OverrideAboveOneNeverPassesTheAxisOrPathLimits) {
  BxTPConfig c = bxtest::simple_config(64);
  c.max_velocity = 80.0;
  BxTP tp(c);
  BxAxisConfig x;
  x.axis_idx = 0;
  x.max_velocity = 40.0;
  x.max_accel = 500.0;
  tp.add_axis_config(x);
  tp.set_fro(3.0);
  tp.set_rapid_override(2.0);
  const Recording r = run_program(tp, [&] {
    tp.straight_move(xy(50, 0), 3000, false);  // X alone: 40 mm/s at most
    tp.straight_move(xy(50, 60), 3000, true);  // a rapid in Y: 80 mm/s at most
  });
  check_limits(r, BxPose(), 80.0, 1000.0, "override");
  double worst_x = 0.0;
  for (size_t k = 1; k < r.poses.size(); ++k)
    worst_x = std::max(worst_x, std::fabs(r.poses[k].x - r.poses[k - 1].x) / kCycle);
  EXPECT_LE(worst_x, 40.0 * 1.0001);
  EXPECT_GT(worst_x, 39.0);
}

TEST(MotionCycle, ExactStopCornersStopAndBlendedCornersStayWithinTolerance) {
  long moving[2] = {};  // executing cycles: blended, exact stop
  for (const bool exact : {true, false}) {
    BxTP tp(bxtest::simple_config(64));
    const Recording r = run_program(tp, [&] {
      tp.set_path_mode(exact, 0.5);
      tp.straight_move(xy(20, 0), 6000, false);
      tp.straight_move(xy(20, 20), 6000, false);
    });
    check_limits(r, BxPose(), 100.0, 1000.0, exact ? "exact" : "blended");
    // The corner at (20, 0): exact stop passes through it at rest.
    size_t nearest = 0;
    double nearest_d = 1e9;
    for (size_t k = 0; k < r.poses.size(); ++k) {
      const double d = std::hypot(r.poses[k].x - 20.0, r.poses[k].y);
      if (d < nearest_d) {
        nearest_d = d;
        nearest = k;
      }
      const double off = std::min(distance_to_chord(r.poses[k], xy(0, 0), xy(20, 0)),
                                  distance_to_chord(r.poses[k], xy(20, 0), xy(20, 20)));
      EXPECT_LE(off, 0.5 + 1e-9) << "cycle " << k;
    }
    if (exact) {
      EXPECT_EQ(nearest_d, 0.0);
      ASSERT_GT(nearest, 0u);
      // Arrives and leaves at about one cycle's speed step (1 mm/s).
      const BxPose& before = r.poses[nearest - 1];
      const BxPose& after = r.poses[nearest + 1];
      EXPECT_LE(std::hypot(before.x - 20.0, before.y) / kCycle, 2.0) << "at rest in the corner";
      EXPECT_LE(std::hypot(after.x - 20.0, after.y) / kCycle, 2.0);
    } else {
      EXPECT_GT(nearest_d, 0.001) << "the blend cuts the corner";
    }
    EXPECT_EQ(r.poses.back().x, 20.0);
    EXPECT_EQ(r.poses.back().y, 20.0);
    moving[exact ? 1 : 0] =
        std::count_if(r.outputs.begin(), r.outputs.end(), [](const BxMotorOutput& o) { return o.line != 0; });
  }
  EXPECT_LT(moving[0] + 20, moving[1]) << "the blended corner is taken without a stop";
}

TEST(MotionCycle, ArcsKeepTheirRadius) {
  BxTP tp(bxtest::simple_config(64));
  const double centre[3] = {10.0, 0.0, 0.0};
  const Recording r = run_program(tp, [&] { tp.arc_move(xy(0, 0), centre, true, 0, 6000); });  // full circle
  check_limits(r, BxPose(), 100.0, 1000.0 * 1.5, "arc");
  double worst = 0.0;
  for (const BxPose& p : r.poses) worst = std::max(worst, std::fabs(std::hypot(p.x - 10.0, p.y) - 10.0));
  EXPECT_LT(worst, 1e-9);
  EXPECT_NEAR(r.poses.back().x, 0.0, 1e-9);
  EXPECT_NEAR(r.poses.back().y, 0.0, 1e-9);
}

TEST(MotionCycle, DwellLastsItsTime) {
  BxTP tp(bxtest::simple_config(64));
  tp.dwell(0.25);
  BxMotorOutput out;
  int dwelling = 0;
  for (int i = 0; i < 1000; ++i) {
    tp.cycle_update(out);
    if (out.motion_code == kMotionDwell && out.line != 0) ++dwelling;
    if (tp.history_count() == 1) break;
  }
  EXPECT_EQ(dwelling, 250);
}

// Seeded random polylines with arcs: the path stays within its tolerance of
// the programmed geometry, the limits hold and the end is exact.
TEST(MotionCycle, RandomPathsStayWithinToleranceAndLimits) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> len(0.005, 4.0), turn(-2.5, 2.5), tol(0.005, 0.1);
    BxTP tp(bxtest::simple_config(seed % 2 ? 256 : 16));
    std::vector<BxPose> points{BxPose()};
    const double tolerance = tol(rng);
    double heading = 0.0;
    for (int i = 0; i < 60; ++i) {
      heading += turn(rng);
      const double l = len(rng);
      points.push_back(xy(points.back().x + l * std::cos(heading), points.back().y + l * std::sin(heading)));
    }
    const Recording r = run_program(tp, [&] {
      tp.set_path_mode(false, tolerance);
      for (size_t i = 1; i < points.size(); ++i) tp.straight_move(points[i], 6000, false);
    });
    const std::string what = "seed " + std::to_string(seed);
    check_limits(r, BxPose(), 100.0, 1000.0, what);
    for (size_t k = 0; k < r.poses.size(); ++k) {
      double off = 1e9;
      for (size_t i = 1; i < points.size(); ++i)
        off = std::min(off, distance_to_chord(r.poses[k], points[i - 1], points[i]));
      ASSERT_LE(off, tolerance + 1e-6) << what << " cycle " << k;
    }
    EXPECT_EQ(r.poses.back().x, points.back().x) << what;
    EXPECT_EQ(r.poses.back().y, points.back().y) << what;
  }
}

TEST(MotionCycle, ToolCentrePointRoundTripsThroughTheKinematics) {
  BxTP tp(bxtest::simple_config(64));
  BxKinematics kin;
  kin.type = kBxKinHeadHead;
  tp.set_kinematics(kin);
  const double tool[3] = {0.0, 0.0, -100.0};
  Recording r = run_program(tp, [&] {
    tp.set_tcp(true, tool);
    tp.straight_move(BxPose(10, 5, 0, 0, 30, 20, 0, 0, 0), 6000, false);
  });
  ASSERT_FALSE(r.poses.empty());
  // Every cycle's joints, through the forward transform, give the tip pose of
  // the last cycle; at the end that is the programmed tip.
  BxPose tip;
  const BxPose joints = tp.position();
  bx_kin_forward(&tip, &joints, tool, &kin);
  bxtest::expect_pose_eq(tip, tp.tip_pose(), 1e-9, "tip");
  bxtest::expect_pose_eq(tp.tip_pose(), BxPose(10, 5, 0, 0, 30, 20, 0, 0, 0), 1e-9, "end");
  EXPECT_GT(std::fabs(joints.x - 10.0), 1.0) << "the joints differ from the tip under a tilted head";
}

TEST(MotionCycle, ToolCentrePointSoftLimitAbortsWithoutWaiting) {
  BxTP tp(bxtest::simple_config(64));
  BxKinematics kin;
  kin.type = kBxKinHeadHead;
  tp.set_kinematics(kin);
  BxAxisConfig x;
  x.axis_idx = 0;
  x.min_limit = -5.0;
  x.max_limit = 50.0;
  tp.add_axis_config(x);
  const double tool[3] = {0.0, 0.0, -100.0};
  tp.set_tcp(true, tool);
  tp.straight_move(BxPose(0, 0, 0, 0, 60, 0, 0, 0, 0), 6000, false);  // the head tilts: X joint leaves -5
  tp.straight_move(BxPose(0, 0, 0, 0, 0, 0, 0, 0, 0), 6000, false);
  BxMotorOutput out;
  for (int i = 0; i < 100000 && !tp.is_aborting(); ++i) tp.cycle_update(out);
  ASSERT_TRUE(tp.is_aborting());
  EXPECT_NE(tp.last_fault().find("TCP soft travel limit: X="), std::string::npos) << tp.last_fault();
  for (int i = 0; i < 10; ++i) tp.cycle_update(out);
  EXPECT_TRUE(tp.is_done());
  EXPECT_FALSE(tp.motion_pending());
  EXPECT_GE(tp.position().x, -5.0 - 1e-6) << "the joints stay at the last valid pose";
}

}  // namespace

// The per-cycle update as the machine sees it: every cycle's pose checked for
// continuity, speed and acceleration within the limits, the path within its
// tolerance and exact end points, over seeded random paths (the seed is in
// every failure message), plus the corners, arcs, dwells and overrides that
// must come out exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "path_builders.h"
#include "planner/segment_eval.h"
#include "planner_fixture.h"

namespace {

using bxtest::pose_x;

constexpr double kCycle = 0.001;

BxPose xy(double x, double y) { return BxPose(x, y, 0, 0, 0, 0, 0, 0, 0); }

// Poses of every cycle until the planner is done, with the checks that hold
// for any program: finite records, axis speed and acceleration limits.
struct Recording {
  std::vector<BxPose> poses;
  std::vector<BxMotorOutput> outputs;
};

Recording run_program(BxTP& tp, const std::function<void()>& program, int budget = 200000,
                      const std::function<void(int)>& before_cycle = nullptr) {
  Recording r;
  std::thread producer([&] {
    program();
    tp.mark_done();
  });
  BxMotorOutput out;
  for (int i = 0; i < budget && !tp.is_done(); ++i) {
    if (before_cycle) before_cycle(i);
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

// Everything is queued before the first cycle: no producer thread.
Recording run_queued(BxTP& tp, int budget = 200000) {
  tp.mark_done();
  Recording r;
  BxMotorOutput out;
  for (int i = 0; i < budget && !tp.is_done(); ++i) {
    tp.cycle_update(out);
    r.poses.push_back(tp.position());
    r.outputs.push_back(out);
  }
  return r;
}

double path_length(const Recording& r, BxPose from) {
  double sum = 0.0;
  for (const BxPose& p : r.poses) {
    sum += std::hypot(p.x - from.x, p.y - from.y, p.z - from.z);
    from = p;
  }
  return sum;
}

// How far the path gets from a point: a circle that starts there runs to its
// far side when this reaches its diameter.
double farthest_from(const Recording& r, const BxPose& at) {
  double d = 0.0;
  for (const BxPose& p : r.poses) d = std::max(d, std::hypot(p.x - at.x, p.y - at.y, p.z - at.z));
  return d;
}

// Full circles after lines, both directions, one with a centre offset of J0
// (start angle -pi, end angle +pi) and one at coordinates that do not round.
TEST(MotionCycle, FullCirclesRunWholeAfterLines) {
  BxTP tp(bxtest::simple_config(64));
  struct Circle {
    BxPose start;
    double centre[3];
    bool ccw;
  };
  const Circle circles[] = {
      {xy(50, 50), {10, 0, 0}, false},
      {xy(60, 50), {0, -7.5, 0}, true},
      {xy(70.3, 41.7), {-3.3, 4.1, 0}, false},
  };
  double expected = 0.0;
  BxPose at;
  for (const Circle& c : circles) {
    tp.straight_move(c.start, 3000, false);
    tp.arc_move(c.start, c.centre, c.ccw, 0, 3000);
    expected += std::hypot(c.start.x - at.x, c.start.y - at.y) +
                2 * std::numbers::pi * std::hypot(c.centre[0], c.centre[1]);
    at = c.start;
  }
  const Recording r = run_queued(tp);
  check_limits(r, BxPose(), 100.0, 1000.0, "full circles");
  // Blends at the corners only shorten the path, by far less than a circle.
  const double length = path_length(r, BxPose());
  EXPECT_LT(length, expected + 1e-6);
  EXPECT_GT(length, expected - 0.5);
  for (const Circle& c : circles) {
    EXPECT_GT(farthest_from(r, c.start), 2 * std::hypot(c.centre[0], c.centre[1]) - 1e-3)
        << "circle from " << c.start.x << ", " << c.start.y;
  }
  EXPECT_EQ(r.poses.back().x, 70.3);
  EXPECT_EQ(r.poses.back().y, 41.7);
}

// One full circle from the origin in each plane, at a centre offset that
// does not round (a third), and a helix that closes in its plane.
TEST(MotionCycle, FullCirclesRunWholeInEveryPlane) {
  for (int plane = 0; plane < 3; ++plane) {
    for (bool ccw : {false, true}) {
      for (double rise : {0.0, -2.0}) {
        const BxPlaneAxes ax = plane_axes_of(plane);
        BxTP tp(bxtest::simple_config(64));
        const BxPose start(12.3456789, 98.7654321, 50.0000001, 0, 0, 0, 0, 0, 0);
        tp.straight_move(start, 3000, false);
        double centre[3] = {0, 0, 0};
        centre[ax.first] = 10.0 / 3;
        centre[ax.second] = -10.0 / 3;
        BxPose end = start;
        pose_axis(end, ax.normal) += rise;
        tp.arc_move(end, centre, ccw, plane, 3000);
        const Recording r = run_queued(tp);
        check_limits(r, BxPose(), 100.0, 1000.0, "full circle in plane " + std::to_string(plane));
        const std::string what =
            "plane " + std::to_string(plane) + (ccw ? " ccw" : " cw") + (rise != 0.0 ? " helix" : "");
        const double radius = std::hypot(centre[ax.first], centre[ax.second]);
        double farthest = 0.0;  // in the plane, from the circle's start
        for (const BxPose& p : r.poses) {
          farthest = std::max(farthest, std::hypot(pose_axis(p, ax.first) - pose_axis(start, ax.first),
                                                   pose_axis(p, ax.second) - pose_axis(start, ax.second)));
        }
        EXPECT_GT(farthest, 2 * radius - 1e-3) << what;
        const double expected =
            std::hypot(start.x, start.y, start.z) + std::hypot(rise, 2 * std::numbers::pi * radius);
        const double length = path_length(r, BxPose());
        EXPECT_LT(length, expected + 1e-6) << what;
        EXPECT_GT(length, expected - 0.5) << what;
        for (int i = 0; i < kBxAxisCount; ++i)
          EXPECT_EQ(pose_axis(r.poses.back(), i), pose_axis(end, i)) << what;
      }
    }
  }
}

// A circle split into a near-full arc and the short arc that closes it, at
// coordinates that do not round, in either direction: both run, the short
// one too.
TEST(MotionCycle, ANearFullArcAndTheShortArcClosingItBothRun) {
  for (bool ccw : {false, true}) {
    for (double gap : {0.01, 1e-4}) {  // radians left for the short arc
      BxTP tp(bxtest::simple_config(64));
      const BxPose start(70.3, 41.7, 0, 0, 0, 0, 0, 0, 0);
      const double o1 = -3.3, o2 = 4.1, r = std::hypot(o1, o2);
      const double c1 = start.x + o1, c2 = start.y + o2;
      const double a = std::atan2(-o2, -o1) + (ccw ? -gap : gap);
      const BxPose split(c1 + r * std::cos(a), c2 + r * std::sin(a), 0, 0, 0, 0, 0, 0, 0);
      tp.straight_move(start, 3000, false);
      const double first[3] = {o1, o2, 0};
      tp.arc_move(split, first, ccw, 0, 3000);
      const double second[3] = {c1 - split.x, c2 - split.y, 0};
      tp.arc_move(start, second, ccw, 0, 3000);
      const Recording r_run = run_queued(tp);
      const std::string what = std::string(ccw ? "ccw" : "cw") + " gap " + std::to_string(gap);
      check_limits(r_run, BxPose(), 100.0, 1000.0, what);
      // The corner into the circle is blended: a little shorter, never longer.
      const double circle = path_length(r_run, BxPose()) - std::hypot(start.x, start.y);
      EXPECT_LT(circle, 2 * std::numbers::pi * r + 1e-6) << what;
      EXPECT_GT(circle, 2 * std::numbers::pi * r - 0.5) << what;
      EXPECT_EQ(r_run.poses.back().x, start.x) << what;
      EXPECT_EQ(r_run.poses.back().y, start.y) << what;
    }
  }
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

// A seeded random polyline of 60 lines from the origin, with the path
// tolerance it runs at.
struct RandomPath {
  std::vector<BxPose> points{BxPose()};
  double tolerance = 0.0;
};

RandomPath random_path(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> len(0.005, 4.0), turn(-2.5, 2.5), tol(0.005, 0.1);
  RandomPath path;
  path.tolerance = tol(rng);
  double heading = 0.0;
  for (int i = 0; i < 60; ++i) {
    heading += turn(rng);
    const double l = len(rng);
    const BxPose& last = path.points.back();
    path.points.push_back(xy(last.x + l * std::cos(heading), last.y + l * std::sin(heading)));
  }
  return path;
}

// Every cycle within the tolerance of the programmed lines, and the end exact.
void check_follows(const Recording& r, const RandomPath& path, const std::string& what) {
  const std::vector<BxPose>& points = path.points;
  for (size_t k = 0; k < r.poses.size(); ++k) {
    double off = 1e9;
    for (size_t i = 1; i < points.size(); ++i)
      off = std::min(off, distance_to_chord(r.poses[k], points[i - 1], points[i]));
    ASSERT_LE(off, path.tolerance + 1e-6) << what << " cycle " << k;
  }
  ASSERT_FALSE(r.poses.empty()) << what;
  EXPECT_EQ(r.poses.back().x, points.back().x) << what;
  EXPECT_EQ(r.poses.back().y, points.back().y) << what;
}

// Seeded random polylines: the path stays within its tolerance of the
// programmed geometry, the limits hold and the end is exact.
TEST(MotionCycle, RandomPathsStayWithinToleranceAndLimits) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    BxTP tp(bxtest::simple_config(seed % 2 ? 256 : 16));
    const RandomPath path = random_path(rng);
    const Recording r = run_program(tp, [&] {
      tp.set_path_mode(false, path.tolerance);
      for (size_t i = 1; i < path.points.size(); ++i) tp.straight_move(path.points[i], 6000, false);
    });
    const std::string what = "seed " + std::to_string(seed);
    check_limits(r, BxPose(), 100.0, 1000.0, what);
    check_follows(r, path, what);
  }
}

// The same paths fed slower than they run, as a host that falls behind
// feeds them: the planner keeps running out of path and must brake toward
// the end of what it has, and the next move comes while it brakes, sometimes
// a cycle before the corner. Late moves may cost roundness, never the limits.
TEST(MotionCycle, PathsFedSlowerThanTheyRunStayWithinToleranceAndLimits) {
  struct Feed {
    const char* what;
    int every_min, every_max;  // cycles between two moves
  };
  const Feed feeds[] = {{"a move each cycle", 1, 1},
                        {"a move each 25 cycles", 25, 25},
                        {"a move each 80 cycles", 80, 80},
                        {"moves 0 to 150 cycles apart", 0, 150},
                        {"moves 0 to 300 cycles apart", 0, 300}};
  for (const Feed& feed : feeds) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      std::mt19937_64 rng(seed);
      BxTP tp(bxtest::simple_config(seed % 2 ? 256 : 16));
      const RandomPath path = random_path(rng);
      const std::vector<BxPose>& points = path.points;
      tp.set_path_mode(false, path.tolerance);
      std::uniform_int_distribution<int> gap(feed.every_min, feed.every_max);
      Recording r;
      BxMotorOutput out;
      size_t next = 1;
      int wait = 0;
      for (int i = 0; i < 200000 && !(next == points.size() && tp.is_done()); ++i) {
        if (next < points.size() && --wait <= 0 && tp.queued_commands() + 1 < size_t(tp.queue_depth())) {
          tp.straight_move(points[next++], 6000, false);
          if (next == points.size()) tp.mark_done();
          wait = gap(rng);
        }
        tp.cycle_update(out);
        r.poses.push_back(tp.position());
        r.outputs.push_back(out);
      }
      const std::string what = std::string(feed.what) + ", seed " + std::to_string(seed);
      ASSERT_TRUE(tp.is_done()) << what;
      check_limits(r, BxPose(), 100.0, 1000.0, what);
      check_follows(r, path, what);
    }
  }
}

// Distance of p from the polyline through points: searched first near the
// chord that held the previous pose (hint), then, when that finds nothing
// close, along the whole polyline.
double off_polyline(const BxPose& p, const std::vector<BxPose>& points, size_t& hint, double tolerance) {
  auto nearest = [&](size_t from, size_t to) {
    double best = 1e9;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, points.size()); ++i) {
      const double d = distance_to_chord(p, points[i - 1], points[i]);
      if (d < best) {
        best = d;
        hint = i;
      }
    }
    return best;
  };
  const double near = nearest(hint > 50 ? hint - 50 : 1, hint + 400);
  return near <= tolerance ? near : nearest(1, points.size());
}

// A long window and an override that keeps changing (toggled every cycle,
// swept like a knob, or jumping at random): the speeds are re-planned a piece
// per cycle, and every cycle stays within the axis limits and the path
// tolerance, and the program ends exactly on its last point.
TEST(MotionCycle, ChangingOverrideKeepsEveryCycleWithinTheLimits) {
  struct Knob {
    const char* what;
    std::function<double(int, std::mt19937_64&)> at;
  };
  const Knob knobs[] = {
      {"toggled", [](int cycle, std::mt19937_64&) { return cycle % 2 ? 1.0 : 0.6; }},
      {"swept",
       [](int cycle, std::mt19937_64&) {
         const double phase = (cycle % 800) / 400.0;
         return 0.1 + 1.9 * (phase <= 1.0 ? phase : 2.0 - phase);
       }},
      {"jumping",
       [](int cycle, std::mt19937_64& rng) {
         static double now = 1.0;
         if (cycle == 0) now = 1.0;
         if (rng() % 10 == 0) now = std::uniform_real_distribution<double>(0.0, 2.5)(rng);
         return now;
       }},
  };
  for (const Knob& knob : knobs) {
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      std::vector<BxPose> points{BxPose()};
      double heading = 0.0;
      for (int i = 0; i < 1200; ++i) {
        heading += u(rng) < 0.05 ? 3.0 * (u(rng) - 0.5) : 0.6 * (u(rng) - 0.5);
        const double l = u(rng) < 0.1 ? 2.0 * u(rng) : 0.05 + 0.4 * u(rng);
        points.push_back(
            xy(points.back().x + l * std::cos(heading), points.back().y + l * std::sin(heading)));
      }
      BxTP tp(bxtest::simple_config(1024));
      std::mt19937_64 knob_rng(seed + 100);
      bool spread = false;
      const Recording r = run_program(
          tp,
          [&] {
            tp.set_path_mode(false, 0.02);
            for (size_t i = 1; i < points.size(); ++i) tp.straight_move(points[i], 6000, false);
          },
          400000,
          [&](int cycle) {
            tp.set_fro(knob.at(cycle, knob_rng));
            spread = spread || tp.replan_under_way();
          });
      const std::string what = std::string(knob.what) + " seed " + std::to_string(seed);
      EXPECT_TRUE(spread) << what << ": no re-plan was spread over cycles";
      check_limits(r, BxPose(), 100.0, 1000.0, what);
      size_t hint = 1;
      for (size_t k = 0; k < r.poses.size(); ++k)
        ASSERT_LE(off_polyline(r.poses[k], points, hint, 0.02 + 1e-6), 0.02 + 1e-6) << what << " cycle " << k;
      ASSERT_FALSE(r.poses.empty());
      EXPECT_EQ(r.poses.back().x, points.back().x) << what;
      EXPECT_EQ(r.poses.back().y, points.back().y) << what;
    }
  }
}

// Lines of 0.5 mm (unless told otherwise) along a wide arc, queued at once
// into a planner with a long window.
struct LongRun {
  BxTP tp{bxtest::simple_config(1024)};
  std::vector<BxPose> poses;
  BxPose end;

  LongRun(int lines, double feed, double length = 0.5, double turn = 0.002) {
    double heading = 0.0;
    BxPose p;
    for (int i = 0; i < lines; ++i) {
      heading += turn;
      p.x += length * std::cos(heading);
      p.y += length * std::sin(heading);
      tp.straight_move(p, feed, false);
    }
    end = p;
    tp.mark_done();
  }
  void cycle() {
    BxMotorOutput out;
    tp.cycle_update(out);
    poses.push_back(tp.position());
  }
  double speed() const {  // of the last cycle
    const size_t n = poses.size();
    return n < 2 ? 0.0
                 : std::hypot(poses[n - 1].x - poses[n - 2].x, poses[n - 1].y - poses[n - 2].y) / kCycle;
  }
};

// A feed hold while the speeds are still being re-planned after an override
// change: the machine brakes at its acceleration (1 mm/s a cycle) to rest,
// stays there, and after the release runs on to the exact end.
TEST(MotionCycle, FeedHoldDuringASpreadReplanBrakesAtTheLimitAndResumes) {
  LongRun run(1000, 3000);  // 50 mm/s
  for (int i = 0; i < 1500; ++i) run.cycle();
  ASSERT_NEAR(run.speed(), 50.0, 1e-6);
  run.tp.set_fro(1.6);
  run.cycle();
  run.cycle();
  ASSERT_TRUE(run.tp.replan_under_way()) << "the re-plan of a long window takes several cycles";
  run.tp.set_feedhold(true);
  double before = run.speed();
  int braking = 0;
  for (; braking < 1000 && run.speed() > 0.0; ++braking) {
    run.cycle();
    const double now = run.speed();
    ASSERT_LE(now, before + 1e-9) << "cycle " << braking;
    // Speeds from chords: a corner the cycle crosses shortens its chord by
    // about 1e-5 mm/s here.
    ASSERT_LE(before - now, 1000 * kCycle + 1e-4) << "cycle " << braking;
    before = now;
  }
  EXPECT_LE(braking, 55 + 2) << "brakes at the acceleration limit from at most 52 mm/s";
  const BxPose held = run.tp.position();
  for (int i = 0; i < 100; ++i) run.cycle();
  EXPECT_EQ(run.tp.position().x, held.x);
  EXPECT_EQ(run.tp.position().y, held.y);
  run.tp.set_feedhold(false);
  for (int i = 0; i < 200000 && !run.tp.is_done(); ++i) run.cycle();
  EXPECT_TRUE(run.tp.is_done());
  EXPECT_EQ(run.tp.position().x, run.end.x);
  EXPECT_EQ(run.tp.position().y, run.end.y);
  Recording r;
  for (const BxPose& p : run.poses) {
    r.poses.push_back(p);
    r.outputs.push_back(BxMotorOutput{});
  }
  check_limits(r, BxPose(), 100.0, 1000.0, "hold and release");
}

// A burst of queued commands is planned over several cycles, yet the window
// stays ahead of the motion: the machine never brakes for the end of what is
// planned, only at the end of the program.
TEST(MotionCycle, BurstOfCommandsIsPlannedOverSeveralCycles) {
  LongRun run(800, 6000);  // 100 mm/s
  run.cycle();
  EXPECT_GT(run.tp.queued_commands(), 700u);
  for (int i = 0; i < 200000 && !run.tp.is_done(); ++i) run.cycle();
  ASSERT_TRUE(run.tp.is_done());
  EXPECT_EQ(run.tp.position().x, run.end.x);
  EXPECT_EQ(run.tp.position().y, run.end.y);
  // Speeds rise, cruise, and fall only for the end, and the run takes as
  // long as one line of the same length.
  size_t first_drop = 0;
  for (size_t k = 2; k < run.poses.size() && first_drop == 0; ++k) {
    const double v0 =
        std::hypot(run.poses[k - 1].x - run.poses[k - 2].x, run.poses[k - 1].y - run.poses[k - 2].y);
    const double v1 = std::hypot(run.poses[k].x - run.poses[k - 1].x, run.poses[k].y - run.poses[k - 1].y);
    if (v1 < v0 - 1e-6) first_drop = k;  // chords shorten at the corners by about 1e-8 mm
  }
  const double left = std::hypot(run.end.x - run.poses[first_drop].x, run.end.y - run.poses[first_drop].y);
  EXPECT_LT(left, 100.0 * 100.0 / (2 * 1000) + 0.2) << "braked " << left << " mm before the end";
  auto moving = [](const std::vector<BxPose>& poses) {
    size_t n = 0;
    for (size_t k = 1; k < poses.size(); ++k) n += poses[k].x != poses[k - 1].x ? 1 : 0;
    return n;
  };
  LongRun one(1, 6000, 400.0, 0.0);
  for (int i = 0; i < 200000 && !one.tp.is_done(); ++i) one.cycle();
  EXPECT_LE(moving(run.poses), moving(one.poses) + 2);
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

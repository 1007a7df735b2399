/*
 * Checks the geometry of planned segments: the pose at a fraction of the way, the distance to a
 * point, the tangents at the ends and the corner rules. Table tests compare against values worked
 * out by hand. Two others walk segments in thousands of small steps through point_at and compare
 * length, evenness of speed or continuity, and take finite differences at the ends to check
 * unit_tangent. The random test builds its blends with the blend functions, so those results are
 * tested along with plain lines and arcs.
 */
#include "planner/segment_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "path_builders.h"
#include "planner/corner_blend.h"

namespace {

using bxtest::at;
using bxtest::expect_pose_eq;

TEST(SegmentEval, LinesInterpolateAndExtrapolate) {
  BxTPSegment s = bxtest::line(BxPose(0, 0, 0, 10, 0, 0, 0, 0, 0), BxPose(10, 20, -4, 30, 0, 0, 2, 0, 0));
  // Linear and rotary axes share one fraction: a quarter of the way from 10 to 30 on the fourth
  // axis is 15.
  expect_pose_eq(point_at(s, 0.25), BxPose(2.5, 5, -1, 15, 0, 0, 0.5, 0, 0), 1e-12, "quarter");
  // A line's fraction is not clamped. At 1.5 the fourth axis reads 10 + 1.5 * 20 = 40, beyond its
  // end at 30.
  expect_pose_eq(point_at(s, 1.5), BxPose(15, 30, -6, 40, 0, 0, 3, 0, 0), 1e-12, "extrapolated");
  s.kind = kSegDwell;
  expect_pose_eq(point_at(s, 0.5), s.line_point(0.5), 0.0, "dwell evaluates like a line");
}

// Overlap blend at a 90-degree corner: at s = 0.5 a quarter of the half
// length back along the incoming path plus a quarter along the outgoing one.
TEST(SegmentEval, OverlapPointAtASquareCorner) {
  // With q = 2 the blend runs in from x = 8 to the corner at x = 10 and out to y = 2. Its middle
  // is (9.5, 0.5), which is 0.707 from the corner.
  const double q = 2.0;
  BxTPSegment b;
  b.kind = kSegOverlap;
  b.overlap_in.start = at(10 - q, 0, 0);
  b.overlap_in.end = at(10, 0, 0);
  b.overlap_out.start = at(10, 0, 0);
  b.overlap_out.end = at(10, q, 0);
  b.start = b.overlap_in.start;
  b.end = b.overlap_out.end;
  const BxPose mid = point_at(b, 0.5);
  expect_pose_eq(mid, at(10 - q / 4, q / 4, 0), 1e-12, "middle");
  EXPECT_NEAR(pose_distance(mid, at(10, 0, 0)), q * std::sqrt(2.0) / 4, 1e-12);
  // Unlike a line, an overlap clamps its fraction to 0..1, and NaN counts as 0. The tolerance of
  // zero demands the stored end poses exactly.
  expect_pose_eq(point_at(b, -3), b.start, 0.0, "below 0 gives the start");
  expect_pose_eq(point_at(b, 7), b.end, 0.0, "above 1 gives the end");
  expect_pose_eq(point_at(b, std::nan("")), b.start, 0.0, "NaN gives the start");
}

TEST(SegmentEval, DistancesToSegments) {
  // Start and end coincide, so the result is the plain distance to that one point: offsets 3 and 4
  // give 5.
  BxTPSegment dwell = bxtest::line(at(1, 2, 3), at(1, 2, 3));
  dwell.kind = kSegDwell;
  EXPECT_NEAR(distance_to_point(dwell, at(4, 6, 3)), 5.0, 1e-12);

  const BxTPSegment l = bxtest::line(at(0, 0, 0), at(10, 0, 0));
  struct Case {
    BxPose p;
    double d;
  } cases[] = {{at(5, 3, 0), 3}, {at(-4, 3, 0), 5}, {at(13, 0, 4), 5}, {at(10, 0, 0), 0}};
  // The nearest point is held to the segment. (5, 3) projects inside and gives 3, while (-4, 3) is
  // measured from the start and (13, 0, 4) from the end, each a 3-4-5 triangle.
  for (const auto& c : cases) EXPECT_NEAR(distance_to_point(l, c.p), c.d, 1e-12) << c.p.x;
  // Nine axes count: a rotary difference is a distance too.
  EXPECT_NEAR(distance_to_point(l, BxPose(5, 0, 0, 0, 0, 2, 0, 0, 0)), 2.0, 1e-12);

  // Quarter circle of radius 10 sampled 65 times: exact on a sample, within
  // half a sample spacing between them.
  const BxTPSegment a = bxtest::arc(at(10, 0, 0), at(0, 10, 0), {-10, 0, 0}, true);
  // 65 samples leave 64 intervals of about 0.0245 radians.
  const double spacing = std::numbers::pi / 2 / 64;
  EXPECT_NEAR(distance_to_point(a, at(0, 0, 0)), 10.0, 1e-9);
  EXPECT_NEAR(distance_to_point(a, at(10 * std::cos(12 * spacing), 10 * std::sin(12 * spacing), 0)), 0, 1e-9);
  // 0.3 radians falls between samples 12 and 13, so the distance is not zero, but it must stay
  // under half an interval of arc, about 0.123.
  EXPECT_LT(distance_to_point(a, at(10 * std::cos(0.3), 10 * std::sin(0.3), 0)), 10 * spacing / 2);
}

TEST(SegmentEval, ArcTangentsByPlaneAndDirection) {
  struct Case {
    int plane;
    bool ccw;
    BxPose start, end;
    // The offset leads from the start to the centre, so each of these arcs is centred on the
    // origin. The expected tangents point along the travel at both ends.
    BxVec3 offset, t_start, t_end;
  } cases[] = {
      {0, true, at(10, 0, 0), at(0, 10, 0), {-10, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
      {0, false, at(10, 0, 0), at(0, -10, 0), {-10, 0, 0}, {0, -1, 0}, {-1, 0, 0}},
      {1, true, at(0, 0, 10), at(10, 0, 0), {0, 0, -10}, {1, 0, 0}, {0, 0, -1}},  // ZX: first Z, second X
      {2, true, at(0, 10, 0), at(0, 0, 10), {0, -10, 0}, {0, 0, 1}, {0, -1, 0}},  // YZ
  };
  for (const auto& c : cases) {
    const BxTPSegment a = bxtest::arc(c.start, c.end, c.offset, c.ccw, c.plane);
    const BxVec3 ts = unit_tangent_xyz(a, false), te = unit_tangent_xyz(a, true);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(ts[i], c.t_start[i], 1e-12) << "plane " << c.plane << " ccw " << c.ccw;
      EXPECT_NEAR(te[i], c.t_end[i], 1e-12) << "plane " << c.plane << " ccw " << c.ccw;
    }
  }
  // A helix climbs at its pitch angle.
  const BxTPSegment h = bxtest::arc(at(10, 0, 0), at(10, 0, 2 * std::numbers::pi * 10), {-10, 0, 0}, true);
  const BxVec3 t = unit_tangent_xyz(h, false);
  EXPECT_NEAR(t[1], std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(t[2], std::sqrt(0.5), 1e-9);
}

// Arcs whose end lies off the start's circle (the interpreter takes ends up
// to 0.05 mm off it) run as the spiral between the two radii: equal steps of
// the fraction are equal steps of path, their length is that path's, and each
// end leaves along its tangent, so the planner's speed along them and its
// corners at their ends are the machine's.
TEST(SegmentEval, ArcsWithAnEndOffTheirCircleRunAtThePathSpeedAlongTheirTangents) {
  struct Case {
    // The sign of the sweep has to agree with ccw in each row, negative for clockwise, because the
    // end point alone does not tell which way round the arc goes.
    double radius, off, sweep, climb;  // mm, mm (end radius minus start radius), radians, mm
    bool ccw;
    int plane;
  };
  const Case cases[] = {
      {0.138357, 0.030515, -2.7823, 0, false, 0},  // a case program's last arc
      {0.1, 0.05, 1.0, 0, true, 0},
      {0.1, -0.05, 4.0, 0, true, 1},
      {0.5, 0.05, -6.0, 0, false, 2},
      {2.0, -0.05, 0.3, 0.2, true, 0},
      {20.0, 0.05, -1.5, 0, false, 0},
      {0.05, 0.05, 2.5, -0.3, true, 1},
  };
  for (const Case& c : cases) {
    const BxPlaneAxes ax = plane_axes_of(c.plane);
    BxPose start, end;
    // The centre is put at the origin of the plane, with the start on the first axis. The end is
    // then a polar point at radius r1 and angle sweep; in the first row r1 is 0.138357 + 0.030515
    // = 0.168872.
    pose_axis(start, ax.first) = c.radius;
    const double r1 = c.radius + c.off;
    pose_axis(end, ax.first) = r1 * std::cos(c.sweep);
    pose_axis(end, ax.second) = r1 * std::sin(c.sweep);
    pose_axis(end, ax.normal) = c.climb;
    BxVec3 offset{};
    offset[ax.first] = -c.radius;
    const BxTPSegment arc = bxtest::arc(start, end, offset, c.ccw, c.plane);
    const std::string what = "arc of radius " + std::to_string(c.radius) + " to " + std::to_string(r1) +
                             " sweeping " + std::to_string(c.sweep) + " in plane " + std::to_string(c.plane);
    const int steps = 20000;
    // The shortest step begins at a huge value so that the first real step replaces it.
    double path = 0.0, shortest = 1e300, longest = 0.0;
    BxPose prev = point_at(arc, 0.0);
    for (int i = 1; i <= steps; ++i) {
      const BxPose p = point_at(arc, static_cast<double>(i) / steps);
      const double step = pose_distance(p, prev);
      path += step;
      shortest = std::min(shortest, step);
      longest = std::max(longest, step);
      prev = p;
    }
    EXPECT_NEAR(arc.length, path, 1e-6 * path) << what << ": length";
    // Turning at a constant angular rate would fail here. In the second row, radius 0.1 growing to
    // 0.15 over one radian would give speeds from about 0.112 to 0.158 per unit of fraction, a
    // ratio near 1.4.
    EXPECT_LT(longest / shortest, 1.0 + 1e-5) << what << ": speed along it";
    double t[kBxAxisCount];
    for (const bool at_end : {false, true}) {
      ASSERT_TRUE(unit_tangent(arc, at_end, t)) << what;
      const double h = 1e-7;
      // The difference is taken inside the segment, from 0 to h or from 1 - h to 1, and in the
      // direction of travel, so its sign matches the tangent at both ends.
      const BxPose a = point_at(arc, at_end ? 1 - h : 0), b = point_at(arc, at_end ? 1 : h);
      const double d = pose_distance(a, b);
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR((pose_axis(b, i) - pose_axis(a, i)) / d, t[i], 1e-6) << what << " end " << at_end;
    }
  }
}

TEST(SegmentEval, NoTangentWithoutDirection) {
  double t[kBxAxisCount];
  BxTPSegment still = bxtest::line(at(1, 1, 1), at(1, 1, 1));
  EXPECT_FALSE(unit_tangent(still, true, t));
  // A refused tangent must still leave the output array zeroed, not with old contents.
  for (double v : t) EXPECT_EQ(v, 0.0);
  // These kinds are refused for what they are: the line under them is one unit long and would have
  // a direction.
  for (int kind : {kSegDwell, kSegRigidTap, kSegThread}) {
    BxTPSegment s = bxtest::line(at(0, 0, 0), at(1, 0, 0));
    s.kind = kind;
    EXPECT_FALSE(unit_tangent(s, false, t)) << kind;
  }
  BxTPSegment degenerate_arc = bxtest::arc(at(1, 1, 0), at(1, 1, 0), {0, 0, 0}, true);
  EXPECT_FALSE(unit_tangent(degenerate_arc, false, t));
  expect_pose_eq(point_at(degenerate_arc, 0.5), at(1, 1, 0), 1e-12, "zero-radius arc stays put");
  // Both underlying lines are left at their defaults. There is no direction to report, yet a point
  // on the blend must still come out finite.
  BxTPSegment blank_overlap;
  blank_overlap.kind = kSegOverlap;
  EXPECT_FALSE(unit_tangent(blank_overlap, true, t));
  EXPECT_TRUE(bxtest::pose_finite(point_at(blank_overlap, 0.3)));
}

// A random line, arc, fillet or overlap blend, built the way the planner
// builds them (blends by the blend functions).
std::vector<BxTPSegment> random_segments(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<BxTPSegment> out;
  const BxPose p0 = bxtest::random_point(rng, 50), p1 = bxtest::random_point(rng, 50),
               p2 = bxtest::random_point(rng, 50);
  out.push_back(bxtest::line(p0, p1));
  const double r = 1 + 20 * std::fabs(u(rng));
  const double a0 = std::numbers::pi * u(rng), a1 = std::numbers::pi * u(rng);
  const int plane = int(rng() % 3);
  BxPose s, e;
  // First, second and normal axis of the plane, in cyclic order: 0, 1, 2 for plane 0, then 2, 0, 1
  // for plane 1 and 1, 2, 0 for plane 2.
  const int f = plane == 0   ? 0
                : plane == 1 ? 2
                             : 1,
            g = plane == 0   ? 1
                : plane == 1 ? 0
                             : 2,
            n = plane == 0   ? 2
                : plane == 1 ? 1
                             : 0;
  pose_axis(s, f) = r * std::cos(a0);
  pose_axis(s, g) = r * std::sin(a0);
  pose_axis(e, f) = r * std::cos(a1);
  pose_axis(e, g) = r * std::sin(a1);
  // Only the end gets a height, so the arc is usually a helix climbing or falling by up to 10.
  pose_axis(e, n) = 10 * u(rng);
  BxVec3 off{};
  // Negating the start's in-plane position puts the centre at the origin, where the end was also
  // placed at radius r.
  off[f] = -pose_axis(s, f);
  off[g] = -pose_axis(s, g);
  out.push_back(bxtest::arc(s, e, off, rng() % 2 == 0, plane));

  BxBlendSettings st;
  st.max_velocity = 200;
  st.max_accel = st.global_accel = 500;
  st.junction_deviation = 0.5;
  BxTPSegment a = bxtest::line(p0, p1, 3000), b = bxtest::line(p1, p2, 3000), blend;
  if (fillet_blend(a, b, st, nullptr, blend)) out.push_back(blend);
  // Both lines are built afresh so the overlap starts from the full lines, whatever the fillet
  // attempt did to them.
  a = bxtest::line(p0, p1, 3000);
  b = bxtest::line(p1, p2, 3000);
  st.enable_blend_arcs = false;
  if (overlap_blend(a, b, st, nullptr, blend)) out.push_back(blend);
  return out;
}

// Every kind starts at its start, ends at its end, moves continuously and
// leaves each end along its unit tangent.
TEST(SegmentEval, EveryKindIsContinuousWithExactEnds) {
  int blends = 0;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 rng(seed);
    for (const BxTPSegment& seg : random_segments(rng)) {
      const std::string what = "seed " + std::to_string(seed) + " kind " + std::to_string(seg.kind);
      // Counts the blends met, for the check after the loops: a corner the blend functions refuse
      // adds nothing, and without a minimum the test could pass on lines and arcs alone.
      blends += seg.is_blend();
      expect_pose_eq(point_at(seg, 0), seg.start, 1e-9, what + " start");
      expect_pose_eq(point_at(seg, 1), seg.end, 1e-9, what + " end");
      const int steps = 4000;
      // Three times the average step leaves room for uneven speed along a blend while a jump still
      // fails. A length of 40 averages 0.01 a step and may reach 0.03. The small constant covers
      // rounding on very short segments.
      const double step_bound = 3.0 * seg.length / steps + 1e-9;
      BxPose prev = point_at(seg, 0);
      for (int i = 1; i <= steps; ++i) {
        const BxPose p = point_at(seg, double(i) / steps);
        ASSERT_TRUE(bxtest::pose_finite(p)) << what;
        ASSERT_LE(pose_distance(p, prev), step_bound) << what << " at " << i;
        prev = p;
      }
      double t[kBxAxisCount];
      for (bool end : {false, true}) {
        if (!unit_tangent(seg, end, t)) continue;
        const double h = 1e-6;
        const BxPose a = point_at(seg, end ? 1 - h : 0), b = point_at(seg, end ? 1 : h);
        const double d = pose_distance(a, b);
        // Too little movement to divide by: the direction would be mostly rounding error.
        if (d < 1e-12) continue;
        for (int i = 0; i < 3; ++i) {
          EXPECT_NEAR((pose_axis(b, i) - pose_axis(a, i)) / d, t[i], 1e-4)
              << what << " end " << end << " axis " << i;
        }
      }
    }
  }
  EXPECT_GT(blends, 100);
}

TEST(SegmentEval, CornerToleranceAndAxisReversal) {
  BxTPSegment a = bxtest::line(at(0, 0, 0), at(1, 0, 0)), b = bxtest::line(at(1, 0, 0), at(1, 1, 0));
  struct Case {
    // A negative tolerance means none is set, and two of them fall back to the default of 0.01.
    // Otherwise the smaller one that is set wins, and zero counts as set: 0 against 0.3 gives 0.
    double ta, tb, expected;
  } cases[] = {{-1, -1, 0.01}, {0.2, -1, 0.2}, {-1, 0.3, 0.3}, {0.2, 0.05, 0.05}, {0, 0.3, 0}};
  for (const auto& c : cases) {
    a.tolerance = c.ta;
    b.tolerance = c.tb;
    EXPECT_EQ(corner_tolerance(a, b, 0.01), c.expected) << c.ta << " " << c.tb;
  }
  // The fourth axis rises from 0 to 5, then either returns to 0, which is a reversal, or carries
  // on to 10, which is not. X advances steadily throughout, so only the fourth axis can decide the
  // result.
  BxTPSegment up = bxtest::line(BxPose(0, 0, 0, 0, 0, 0, 0, 0, 0), BxPose(1, 0, 0, 5, 0, 0, 0, 0, 0));
  BxTPSegment down = bxtest::line(BxPose(1, 0, 0, 5, 0, 0, 0, 0, 0), BxPose(2, 0, 0, 0, 0, 0, 0, 0, 0));
  BxTPSegment on = bxtest::line(BxPose(1, 0, 0, 5, 0, 0, 0, 0, 0), BxPose(2, 0, 0, 10, 0, 0, 0, 0, 0));
  EXPECT_TRUE(reverses_other_axis(up, down));
  EXPECT_FALSE(reverses_other_axis(up, on));
  EXPECT_FALSE(reverses_other_axis(a, b));
}

}  // namespace

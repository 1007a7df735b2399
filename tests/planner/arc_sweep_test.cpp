// An arc's sweep, length, points and speed shares agree on which arcs are
// full circles, in every plane and at coordinates that do not round cleanly:
// a rounding never turns a circle into nothing, a near-full arc into a tiny
// one, or the reverse.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "planner/arc_sweep.h"
#include "planner/segment.h"
#include "planner/segment_eval.h"
#include "planner/velocity_profile.h"

namespace {

constexpr double kTurn = 2.0 * std::numbers::pi;

// An arc given in its plane's (first, second) coordinates.
struct PlanarArc {
  const char* what;
  double s1, s2;  // start
  double o1, o2;  // centre minus start
  double e1, e2;  // end
  bool ccw;
  double sweep;  // expected
};

// Ends on the start's ray: full turns, at round coordinates, at coordinates
// whose end minus centre rounds differently from minus the offset, and with
// an end that differs from the start by an addition's rounding.
const PlanarArc kClosing[] = {
    {"J0 clockwise", 50, 50, 10, 0, 50, 50, false, -kTurn},
    {"J0 counter-clockwise", 50, 50, 10, 0, 50, 50, true, kTurn},
    {"I0 clockwise", 50, 50, 0, -7.5, 50, 50, false, -kTurn},
    {"I0 counter-clockwise", 60, 50, 0, -7.5, 60, 50, true, kTurn},
    {"not round, clockwise", 70.3, 41.7, -3.3, 4.1, 70.3, 41.7, false, -kTurn},
    {"not round, counter-clockwise", 70.3, 41.7, -3.3, 4.1, 70.3, 41.7, true, kTurn},
    {"thirds, counter-clockwise", 12.3456789, 98.7654321, 10.0 / 3, -10.0 / 3, 12.3456789, 98.7654321, true,
     kTurn},
    {"thirds, clockwise", 12.3456789, 98.7654321, 10.0 / 3, -10.0 / 3, 12.3456789, 98.7654321, false, -kTurn},
    {"X50.0000001 thirds, clockwise", 50.0000001, 50.0000001, 10.0 / 3, 10.0 / 3, 50.0000001, 50.0000001,
     false, -kTurn},
    {"X50.0000001 J0, clockwise", 50.0000001, 50, 10.0 / 3, 0, 50.0000001, 50, false, -kTurn},
    {"end rounded off the start, clockwise", 0, 0.1 + 0.2, -10, 0, 0, 0.3, false, -kTurn},
    {"end rounded off the start, counter-clockwise", 0, 0.1 + 0.2, -10, 0, 0, 0.3, true, kTurn},
};

// Radius 10 round (0, 0), from angle a0 to a0 + d.
PlanarArc open_arc(const char* what, double a0, double d, bool ccw, double sweep) {
  const double s1 = 10 * std::cos(a0), s2 = 10 * std::sin(a0);
  return {what, s1, s2, -s1, -s2, 10 * std::cos(a0 + d), 10 * std::sin(a0 + d), ccw, sweep};
}

const PlanarArc kOpen[] = {
    open_arc("tiny, counter-clockwise", 1.0, 1e-4, true, 1e-4),
    open_arc("tiny, clockwise", 1.0, -1e-4, false, -1e-4),
    open_arc("near-full, counter-clockwise", 1.0, -1e-4, true, kTurn - 1e-4),
    open_arc("near-full, clockwise", 1.0, 1e-4, false, 1e-4 - kTurn),
    open_arc("a nanometre short of full, counter-clockwise", 2.5, -1e-7, true, kTurn - 1e-7),
    open_arc("a nanometre ahead, counter-clockwise", 2.5, 1e-7, true, 1e-7),
    open_arc("tiny across the seam, clockwise", std::numbers::pi, -1e-5, false, -1e-5),
    open_arc("near-full across the seam, counter-clockwise", std::numbers::pi, -1e-5, true, kTurn - 1e-5),
    {"half, counter-clockwise", 0, 0, 10, 0, 20, 0, true, std::numbers::pi},
    {"half, clockwise", 0, 0, 10, 0, 20, 0, false, -std::numbers::pi},
    {"half from the seam, counter-clockwise", 20, 0, -10, 0, 0, 0, true, std::numbers::pi},
    {"half from the seam, clockwise", 20, 0, -10, 0, 0, 0, false, -std::numbers::pi},
};

// The arc as a segment in plane, its normal axis rising by rise.
BxTPHistoryEntry segment_of(const PlanarArc& c, int plane, double rise) {
  const BxPlaneAxes ax = plane_axes_of(plane);
  BxTPHistoryEntry seg;
  seg.kind = kSegArc;
  seg.plane = plane;
  seg.ccw = c.ccw ? 1 : 0;
  pose_axis(seg.start, ax.first) = c.s1;
  pose_axis(seg.start, ax.second) = c.s2;
  pose_axis(seg.start, ax.normal) = 5.0;
  pose_axis(seg.end, ax.first) = c.e1;
  pose_axis(seg.end, ax.second) = c.e2;
  pose_axis(seg.end, ax.normal) = 5.0 + rise;
  seg.centre_offset[ax.first] = c.o1;
  seg.centre_offset[ax.second] = c.o2;
  seg.compute_length();
  return seg;
}

// Sweep, length and the point halfway agree with the expected sweep.
void check_arc(const PlanarArc& c, int plane, double rise) {
  const std::string what =
      std::string(c.what) + " in plane " + std::to_string(plane) + (rise != 0.0 ? " as a helix" : "");
  EXPECT_NEAR(arc_sweep_between(-c.o1, -c.o2, c.e1 - c.s1 - c.o1, c.e2 - c.s2 - c.o2, c.ccw), c.sweep, 1e-9)
      << what;
  const BxTPHistoryEntry seg = segment_of(c, plane, rise);
  EXPECT_NEAR(arc_sweep(seg.start, seg.end, seg.centre_offset, c.ccw, plane), c.sweep, 1e-9) << what;
  const double r = std::hypot(c.o1, c.o2);
  EXPECT_NEAR(seg.length, std::hypot(rise, std::fabs(c.sweep) * r), 1e-7) << what;

  const BxPlaneAxes ax = plane_axes_of(plane);
  const double c1 = c.s1 + c.o1, c2 = c.s2 + c.o2;
  const double half = std::atan2(-c.o2, -c.o1) + c.sweep / 2;
  const BxPose mid = arc_point(seg.start, seg.end, seg.centre_offset, c.ccw, plane, 0.5);
  EXPECT_NEAR(pose_axis(mid, ax.first), c1 + r * std::cos(half), 1e-7) << what;
  EXPECT_NEAR(pose_axis(mid, ax.second), c2 + r * std::sin(half), 1e-7) << what;
  EXPECT_NEAR(pose_axis(mid, ax.normal), 5.0 + rise / 2, 1e-12) << what;

  if (std::fabs(c.sweep) == kTurn) {
    // A full turn moves each plane axis at the path's whole speed somewhere.
    double shares[kBxAxisCount];
    arc_axis_factors(seg, shares);
    EXPECT_EQ(shares[ax.first], 1.0) << what;
    EXPECT_EQ(shares[ax.second], 1.0) << what;
  }
}

TEST(ArcSweep, FullTurnsInEveryPlaneAndDirection) {
  for (const PlanarArc& c : kClosing) {
    for (int plane = 0; plane < 3; ++plane) check_arc(c, plane, 0.0);
  }
}

TEST(ArcSweep, OpenArcsKeepTheirSideOfTheTurn) {
  for (const PlanarArc& c : kOpen) {
    for (int plane = 0; plane < 3; ++plane) check_arc(c, plane, 0.0);
  }
}

// A helix that closes in its plane climbs over one whole turn.
TEST(ArcSweep, HelixClosingInItsPlaneMakesAWholeTurn) {
  for (const PlanarArc& c : kClosing) {
    for (int plane = 0; plane < 3; ++plane) check_arc(c, plane, -3.0);
  }
  const BxTPHistoryEntry seg = segment_of(kClosing[0], 0, -3.0);
  const BxVec3 t = unit_tangent_xyz(seg, false);
  EXPECT_NEAR(t[2], -3.0 / std::hypot(3.0, kTurn * 10), 1e-12) << "climbs at the helix's pitch";
}

}  // namespace

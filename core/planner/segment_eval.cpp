// Pose, direction and distance of every segment kind. Arcs follow arc_point
// (segment.cpp) so that evaluation and length agree on one arc model.

#include "planner/segment_eval.h"
#include "planner/vec3.h"

#include <algorithm>
#include <cmath>

using bx::planner::cross;
using bx::planner::dot;
using bx::planner::norm;

namespace {

// Does not clamp s, so a value outside 0..1 runs on past the ends. It fills every axis, and
// fillet_point then overwrites X, Y and Z.
BxPose lerp(const BxPose& a, const BxPose& b, double s) {
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i)
    pose_axis(p, i) = pose_axis(a, i) + (pose_axis(b, i) - pose_axis(a, i)) * s;
  return p;
}

// The direction of travel at an end: around the centre, out or in as the
// radius changes along the arc, up or down the normal as it climbs.
BxVec3 arc_tangent_xyz(const BxTPHistoryEntry& seg, bool at_end) {
  const BxPlaneAxes ax = plane_axes_of(seg.plane);
  // The centre is always taken from the start pose, even for the tangent at the end, because
  // centre_offset is measured from the start.
  const double c1 = pose_axis(seg.start, ax.first) + seg.centre_offset[ax.first];
  const double c2 = pose_axis(seg.start, ax.second) + seg.centre_offset[ax.second];
  const BxPose& at = at_end ? seg.end : seg.start;
  const double r1 = pose_axis(at, ax.first) - c1, r2 = pose_axis(at, ax.second) - c2;
  const double r = std::hypot(r1, r2);
  BxVec3 t{0.0, 0.0, 0.0};
  // At the centre no direction is defined and the divisions by r below would fail. The zero vector
  // makes unit_tangent report false.
  if (r < 1e-12) return t;
  // A spiral leans in or out, a helix climbs.
  double rho = 0.0, h = 0.0;
  const BxArcShape a = arc_shape(seg.start, seg.end, seg.centre_offset, seg.ccw != 0, seg.plane);
  if (a.normal_travel != 0.0 || a.is_spiral()) {
    rho = a.radius_rate();
    h = a.climb_rate();
  }
  // The radius turned by 90 degrees: counter-clockwise at r1 = 5, r2 = 0 gives (0, 5), which
  // normalises to (0, 1) when rho and h are 0. Its length is r, the distance per radian, so rho
  // and h are added as rates on that scale.
  const double around1 = seg.ccw ? -r2 : r2, around2 = seg.ccw ? r1 : -r1;  // |r| along the travel
  const double d1 = around1 + rho * r1 / r, d2 = around2 + rho * r2 / r;
  // The turned radius is perpendicular to both the radial and the normal part, so n is at least r
  // and cannot be zero here.
  const double n = std::sqrt(d1 * d1 + d2 * d2 + h * h);
  t[ax.first] = d1 / n;
  t[ax.second] = d2 / n;
  t[ax.normal] = h / n;
  return t;
}

}  // namespace

// Each triple is a cyclic shift of 0, 1, 2, which keeps first, second and normal right-handed, so
// counter-clockwise means the same turn about the normal in each plane. Any value other than 1 or
// 2 is taken as XY.
BxPlaneAxes plane_axes_of(int plane) noexcept {
  switch (plane) {
    case 1:
      return {2, 0, 1};  // ZX
    case 2:
      return {1, 2, 0};  // YZ
    default:
      return {0, 1, 2};  // XY
  }
}

BxPose point_at(const BxTPHistoryEntry& seg, double s) noexcept {
  switch (seg.kind) {
    case kSegArc:
      return arc_point(seg.start, seg.end, seg.centre_offset, seg.ccw != 0, seg.plane, s);
    case kSegFillet:
      return fillet_point(seg, s);
    case kSegOverlap:
      return overlap_point(seg, s);
    default:
      return seg.line_point(s);
  }
}

BxPose fillet_point(const BxTPHistoryEntry& seg, double s) noexcept {
  BxPose p = lerp(seg.start, seg.end, s);
  const double angle = s * seg.fillet_sweep;
  const double c = std::cos(angle), sn = std::sin(angle);
  // Radial and binormal span the circle's plane, and the angle turns from the first towards the
  // second. With normal (0, 0, 1) and radial (1, 0, 0) the binormal is (0, 1, 0), so a sweep of
  // pi/2 ends at centre + radius * (0, 1, 0).
  const BxVec3 binormal = cross(seg.fillet_normal, seg.fillet_radial);
  for (int i = 0; i < 3; ++i) {
    pose_axis(p, i) =
        seg.fillet_centre[i] + seg.fillet_radius * (seg.fillet_radial[i] * c + binormal[i] * sn);
  }
  return p;
}

namespace {

// The overlap blend at fraction s from a point of each half: `half(k, u)` is
// half k (0 in, 1 out) at fraction u of it.
template <typename Half>
BxPose overlap_mix(const BxTPHistoryEntry& seg, double s, Half half) noexcept {
  s = std::clamp(s, 0.0, 1.0);
  // std::clamp passes NaN through, so it is caught separately and becomes the start of the blend.
  if (std::isnan(s)) s = 0.0;
  // The incoming half slows to nothing as the outgoing one speeds up from nothing: at s = 0.5 they
  // stand at 0.75 and 0.25. For straight halves from (-1, 0) to a corner at (0, 0) and on to (0,
  // 1), that gives (-0.25, 0) + (0, 0.25) - (0, 0) = (-0.25, 0.25).
  const BxPose a = half(0, 1.0 - (1.0 - s) * (1.0 - s));
  const BxPose b = half(1, s * s);
  // Both halves contain the corner's position, so it is subtracted once. The blend starts on the
  // incoming path only if overlap_out starts at this same corner.
  const BxPose& corner = seg.overlap_in.end;
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i)
    pose_axis(p, i) = pose_axis(a, i) + pose_axis(b, i) - pose_axis(corner, i);
  return p;
}

}  // namespace

BxPose overlap_point(const BxTPHistoryEntry& seg, double s) noexcept {
  return overlap_mix(
      seg, s, [&](int k, double u) { return sub_curve_point(k == 0 ? seg.overlap_in : seg.overlap_out, u); });
}

BxPose running_point(const BxTPSegment& seg, double s) noexcept {
  // Without kept shapes the pose is worked out from the segment's own fields, so a segment that
  // never went through keep_arc_shapes still evaluates.
  if (!seg.arcs_kept) return point_at(seg, s);
  switch (seg.kind) {
    case kSegArc:
      // The arc's length comes from seg.length, not from piece_length, so it has to match the kept
      // shape.
      return arc_point(seg.start, seg.end, seg.arcs[0], seg.length, s);
    case kSegOverlap:
      return overlap_mix(seg, s, [&](int k, double u) {
        const BxTPSubCurve& c = k == 0 ? seg.overlap_in : seg.overlap_out;
        return c.is_arc ? arc_point(c.start, c.end, seg.arcs[k], seg.piece_length[k], u)
                        : lerp(c.start, c.end, u);
      });
    default:
      return point_at(seg, s);
  }
}

void keep_arc_shapes(BxTPSegment& seg) noexcept {
  // Cleared first, so a segment that is now neither an arc nor an overlap cannot go on using old
  // shapes.
  seg.arcs_kept = 0;
  if (seg.kind == kSegArc) {
    seg.arcs[0] = arc_shape(seg.start, seg.end, seg.centre_offset, seg.ccw != 0, seg.plane);
    seg.arcs_kept = 1;
  } else if (seg.kind == kSegOverlap) {
    for (int k = 0; k < 2; ++k) {
      const BxTPSubCurve& c = k == 0 ? seg.overlap_in : seg.overlap_out;
      // The slot of a straight half keeps whatever it held; running_point reads slot k only when
      // that half is an arc.
      if (!c.is_arc) continue;
      seg.arcs[k] = arc_shape(c.start, c.end, c.centre_offset, c.ccw != 0, c.plane);
      seg.piece_length[k] = seg.arcs[k].length();
    }
    seg.arcs_kept = 1;
  }
}

BxPose sub_curve_point(const BxTPSubCurve& curve, double s) noexcept {
  if (curve.is_arc)
    return arc_point(curve.start, curve.end, curve.centre_offset, curve.ccw != 0, curve.plane, s);
  return lerp(curve.start, curve.end, s);
}

double pose_distance(const BxPose& a, const BxPose& b) noexcept {
  double sum = 0.0;
  for (int i = 0; i < kBxAxisCount; ++i) {
    const double d = pose_axis(a, i) - pose_axis(b, i);
    sum += d * d;
  }
  return std::sqrt(sum);
}

double distance_to_point(const BxTPHistoryEntry& seg, const BxPose& p) noexcept {
  // Projects p onto the line over all axes and clamps to its ends. From X0 to X10 with p at X4 Y3,
  // along = 40 and span = 100, so s = 0.4 and the distance is 3. A zero span measures to the
  // start.
  if (seg.kind == kSegLine || seg.kind == kSegDwell) {
    double along = 0.0, span = 0.0;
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double d = pose_axis(seg.end, i) - pose_axis(seg.start, i);
      along += (pose_axis(p, i) - pose_axis(seg.start, i)) * d;
      span += d * d;
    }
    const double s = span > 0.0 ? std::clamp(along / span, 0.0, 1.0) : 0.0;
    return pose_distance(point_at(seg, s), p);
  }
  double best = 1e300;
  // Both ends are among the samples. The result can exceed the true distance when the nearest
  // point lies between two samples, but does not fall below it beyond rounding.
  for (int i = 0; i <= 64; ++i) best = std::min(best, pose_distance(point_at(seg, i / 64.0), p));
  return best;
}

bool unit_tangent(const BxTPHistoryEntry& seg, bool at_end, double out[kBxAxisCount]) noexcept {
  std::fill(out, out + kBxAxisCount, 0.0);
  switch (seg.kind) {
    case kSegLine: {
      double sq = 0.0;
      for (int i = 0; i < kBxAxisCount; ++i) {
        out[i] = pose_axis(seg.end, i) - pose_axis(seg.start, i);
        sq += out[i] * out[i];
      }
      // Compares the squared length, so 1e-24 stands for a length of 1e-12. The negated form also
      // rejects NaN, and out is zeroed again because the loop has already written the differences
      // into it.
      if (!(sq >= 1e-24)) {
        std::fill(out, out + kBxAxisCount, 0.0);
        return false;
      }
      const double n = std::sqrt(sq);
      for (int i = 0; i < kBxAxisCount; ++i) out[i] /= n;
      return true;
    }
    case kSegOverlap: {
      const double* t = at_end ? seg.tangent_out : seg.tangent_in;
      double sq = 0.0;
      for (int i = 0; i < kBxAxisCount; ++i) sq += t[i] * t[i];
      if (!(sq > 1e-24)) return false;
      std::copy(t, t + kBxAxisCount, out);
      return true;
    }
    case kSegArc:
    case kSegFillet: {
      const BxVec3 t = unit_tangent_xyz(seg, at_end);
      if (!(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] > 1e-24)) return false;
      // Fills only the first three entries; the others keep the zeros written at the top.
      std::copy(t.begin(), t.end(), out);
      return true;
    }
    default:
      return false;
  }
}

// A line is normalised over X, Y and Z alone, so a move of only the other axes gives zero here
// while unit_tangent still finds a direction for it.
BxVec3 unit_tangent_xyz(const BxTPHistoryEntry& seg, bool at_end) noexcept {
  switch (seg.kind) {
    case kSegLine: {
      const BxVec3 d{seg.end.x - seg.start.x, seg.end.y - seg.start.y, seg.end.z - seg.start.z};
      const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (!(n >= 1e-12)) return {0.0, 0.0, 0.0};
      return {d[0] / n, d[1] / n, d[2] / n};
    }
    case kSegArc:
      return arc_tangent_xyz(seg, at_end);
    case kSegFillet:
      return at_end ? seg.dir_out : seg.dir_in;
    case kSegOverlap: {
      const double* t = at_end ? seg.tangent_out : seg.tangent_in;
      return {t[0], t[1], t[2]};
    }
    default:
      return {0.0, 0.0, 0.0};
  }
}

bool path_rates(const BxTPHistoryEntry& seg, bool at_end, double out[kBxAxisCount]) noexcept {
  std::fill(out, out + kBxAxisCount, 0.0);
  if (!(seg.length >= 1e-12)) return false;
  if (seg.kind != kSegLine && seg.kind != kSegArc && seg.kind != kSegFillet) return false;
  for (int i = 0; i < kBxAxisCount; ++i)
    out[i] = (pose_axis(seg.end, i) - pose_axis(seg.start, i)) / seg.length;
  if (seg.kind != kSegLine) {
    // On a curve the straight share understates the XYZ rates: a half circle of radius 10 has a
    // chord of 20 over a length of 31.4, about 0.64, while the tangent has length 1. The other
    // axes keep their straight share.
    const BxVec3 t = unit_tangent_xyz(seg, at_end);
    std::copy(t.begin(), t.end(), out);
  }
  return true;
}

double arc_radius(const BxTPHistoryEntry& seg) noexcept {
  const BxPlaneAxes ax = plane_axes_of(seg.plane);
  return std::hypot(seg.centre_offset[ax.first], seg.centre_offset[ax.second]);
}

double corner_tolerance(const BxTPHistoryEntry& a, const BxTPHistoryEntry& b,
                        double junction_deviation) noexcept {
  // Zero counts as a tolerance that is set: 0 and 0.05 give 0, not the junction deviation.
  const bool has_a = a.tolerance >= 0.0, has_b = b.tolerance >= 0.0;
  if (has_a && has_b) return std::min(a.tolerance, b.tolerance);
  if (has_a) return a.tolerance;
  if (has_b) return b.tolerance;
  return junction_deviation;
}

bool reverses_other_axis(const BxTPHistoryEntry& a, const BxTPHistoryEntry& b) noexcept {
  for (int i = 3; i < kBxAxisCount; ++i) {
    const double da = pose_axis(a.end, i) - pose_axis(a.start, i);
    const double db = pose_axis(b.end, i) - pose_axis(b.start, i);
    // A going from 0 to 10 and then back to 5 gives 10 and -5, a reversal. With a second move of
    // only -0.0005 it is not one.
    if (std::fabs(da) > 0.001 && std::fabs(db) > 0.001 && (da > 0.0) != (db > 0.0)) return true;
  }
  return false;
}

// Geometry of a planned segment that every consumer needs: its length and the
// points of lines and arcs.

#include "planner/segment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "planner/arc_sweep.h"

namespace {

// Axis indexes of the first, second and normal axis of an arc plane.
struct PlaneAxes {
  int first, second, normal;
};

PlaneAxes plane_axes(int plane) {
  switch (plane) {
    case 1:
      return {2, 0, 1};  // ZX
    case 2:
      return {1, 2, 0};  // YZ
    default:
      return {0, 1, 2};  // XY
  }
}

double distance_over(const BxPose& a, const BxPose& b, int first_axis) {
  double sum = 0.0;
  for (int i = first_axis; i < first_axis + 3; ++i) {
    const double d = pose_axis(b, i) - pose_axis(a, i);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// An arc whose radius changes by no more than the rounding of its
// coordinates (far below any count a motor makes) runs as a circle: its
// speed along it differs from the circle's by as little.
constexpr double kSpiralStep = 1e-9;

// Length of the spiral from its start to phi radians of travel: the integral
// of sqrt(r^2 + c^2), r = r0 + rho u, c^2 = rho^2 + h^2, in a form that loses
// no digits when the radius hardly changes.
double spiral_length_to(const BxArcShape& a, double phi) {
  const double rho = a.radius_rate(), h = a.climb_rate();
  const double c2 = rho * rho + h * h;
  const double x0 = a.r0, x1 = a.r0 + rho * phi;
  const double s0 = std::sqrt(x0 * x0 + c2), s1 = std::sqrt(x1 * x1 + c2);
  const double along = phi * (s1 + x0 * (x1 + x0) / (s1 + s0));
  const double q = (x1 + x0) / (x1 * s0 + x0 * s1);
  const double y = rho * phi * q;  // asinh(x1 / c) - asinh(x0 / c)
  const double turn = std::fabs(y) < 1e-8 ? c2 * phi * q * (1.0 - y * y / 6.0) : c2 * std::asinh(y) / rho;
  return 0.5 * (along + turn);
}

}  // namespace

bool BxArcShape::is_spiral() const {
  return std::fabs(r1 - r0) > kSpiralStep + 1e-12 * std::max(r0, r1) && sweep != 0.0;
}

double BxArcShape::radius_rate() const {
  const double turn = std::fabs(sweep);
  return turn > 0.0 ? (r1 - r0) / turn : 0.0;
}

double BxArcShape::climb_rate() const {
  const double turn = std::fabs(sweep);
  return turn > 0.0 ? normal_travel / turn : 0.0;
}

double BxArcShape::length() const {
  if (!is_spiral()) {
    const double planar = std::fabs(sweep) * (r0 + r1) / 2.0;
    return std::sqrt(normal_travel * normal_travel + planar * planar);
  }
  return spiral_length_to(*this, std::fabs(sweep));
}

double BxArcShape::sweep_fraction(double s, double length) const {
  if (!is_spiral() || !(s > 0.0 && s < 1.0)) return s;
  const double turn = std::fabs(sweep);
  const double target = s * length;
  const double rho = radius_rate(), c2 = rho * rho + climb_rate() * climb_rate();
  // Newton from the angle a circle would have there: the speed along the
  // spiral changes little over it, so a few steps reach the last digit.
  double phi = s * turn;
  for (int i = 0; i < 8; ++i) {
    const double r = r0 + rho * phi;
    const double step = (spiral_length_to(*this, phi) - target) / std::sqrt(r * r + c2);
    phi = std::clamp(phi - step, 0.0, turn);
    if (!(std::fabs(step) > 1e-14 * turn)) break;
  }
  return phi / turn;
}

double BxArcShape::bend_radius(double r) const {
  const double rho = radius_rate(), h = climb_rate();
  const double bend = r * r + 2.0 * rho * rho;
  const double speed_sq = r * r + rho * rho + h * h;
  const double curvature =
      std::sqrt(bend * bend + h * h * (r * r + 4.0 * rho * rho)) / (speed_sq * std::sqrt(speed_sq));
  return curvature > 0.0 ? 1.0 / curvature : std::numeric_limits<double>::infinity();
}

BxArcShape arc_shape(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw,
                     int plane) {
  const PlaneAxes ax = plane_axes(plane);
  BxArcShape a;
  a.first = ax.first;
  a.second = ax.second;
  a.normal = ax.normal;
  const double o1 = centre_offset[ax.first], o2 = centre_offset[ax.second];
  a.c1 = pose_axis(start, ax.first) + o1;
  a.c2 = pose_axis(start, ax.second) + o2;
  a.r0 = std::hypot(o1, o2);
  const double e1 = pose_axis(end, ax.first) - a.c1, e2 = pose_axis(end, ax.second) - a.c2;
  a.r1 = std::hypot(e1, e2);
  a.start_angle = std::atan2(-o2, -o1);
  a.sweep = arc_sweep_between(-o1, -o2, e1, e2, ccw);
  a.normal_travel = pose_axis(end, ax.normal) - pose_axis(start, ax.normal);
  return a;
}

double arc_sweep(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane) {
  return arc_shape(start, end, centre_offset, ccw, plane).sweep;
}

BxPose arc_point(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane,
                 double s) {
  const BxArcShape a = arc_shape(start, end, centre_offset, ccw, plane);
  return arc_point(start, end, a, a.is_spiral() ? a.length() : 0.0, s);
}

BxPose arc_point(const BxPose& start, const BxPose& end, const BxArcShape& a, double length, double s) {
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i) {
    pose_axis(p, i) = pose_axis(start, i) + (pose_axis(end, i) - pose_axis(start, i)) * s;
  }
  // The angle, the radius and the climb go evenly with each other; along a
  // spiral they are not even with the length.
  const double u = a.sweep_fraction(s, length);
  const double angle = a.start_angle + a.sweep * u;
  const double radius = a.r0 + (a.r1 - a.r0) * u;
  pose_axis(p, a.first) = a.c1 + radius * std::cos(angle);
  pose_axis(p, a.second) = a.c2 + radius * std::sin(angle);
  pose_axis(p, a.normal) = pose_axis(start, a.normal) + a.normal_travel * u;
  return p;
}

BxPose BxTPHistoryEntry::line_point(double s) const {
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i) {
    pose_axis(p, i) = pose_axis(start, i) + (pose_axis(end, i) - pose_axis(start, i)) * s;
  }
  return p;
}

void BxTPHistoryEntry::compute_length() {
  switch (kind) {
    case kSegLine: {
      const double d = distance_over(start, end, 0);
      const double r = distance_over(start, end, 3);
      if (d > 0.001 && d > 0.05 * r) {
        length = d;
      } else if (r > 1e-9) {
        length = r;
      } else if (d > 1e-6) {
        length = d;
      } else {
        length = distance_over(start, end, 6);
      }
      break;
    }
    case kSegArc:
      length = arc_shape(start, end, centre_offset, ccw != 0, plane).length();
      break;
    case kSegFillet:
      length = std::fabs(fillet_sweep) * fillet_radius;
      break;
    case kSegOverlap:
      length = 2.0 * overlap_half_length;
      break;
    default:
      length = 0.0;
      break;
  }
}

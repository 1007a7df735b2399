// Geometry of a planned segment that every consumer needs: its length and the
// points of lines and arcs.

#include "planner/segment.h"

#include <cmath>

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

struct ArcShape {
  double r0, r1, sweep, start_angle, normal_travel;
  double c1, c2;  // centre in the plane
};

ArcShape arc_shape(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane) {
  const PlaneAxes ax = plane_axes(plane);
  ArcShape a{};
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

}  // namespace

double arc_sweep(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane) {
  return arc_shape(start, end, centre_offset, ccw, plane).sweep;
}

BxPose arc_point(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane,
                 double s) {
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i) {
    pose_axis(p, i) = pose_axis(start, i) + (pose_axis(end, i) - pose_axis(start, i)) * s;
  }
  const PlaneAxes ax = plane_axes(plane);
  const ArcShape a = arc_shape(start, end, centre_offset, ccw, plane);
  const double angle = a.start_angle + a.sweep * s;
  const double radius = a.r0 + (a.r1 - a.r0) * s;
  pose_axis(p, ax.first) = a.c1 + radius * std::cos(angle);
  pose_axis(p, ax.second) = a.c2 + radius * std::sin(angle);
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
    case kSegArc: {
      const ArcShape a = arc_shape(start, end, centre_offset, ccw != 0, plane);
      const double planar = std::fabs(a.sweep) * (a.r0 + a.r1) / 2.0;
      length = std::sqrt(a.normal_travel * a.normal_travel + planar * planar);
      break;
    }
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

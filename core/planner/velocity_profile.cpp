// Per-segment speed caps, axis shares and junction speeds. The passes over
// the whole list are the plan_velocities template in the header.

#include "planner/velocity_profile.h"

#include <bit>
#include <limits>
#include <numbers>

#include "planner/arc_sweep.h"
#include "planner/segment_eval.h"

namespace {

void linear_shares(const BxTPHistoryEntry& seg, double out[kBxAxisCount]) {
  for (int i = 0; i < kBxAxisCount; ++i)
    out[i] = std::fabs(pose_axis(seg.end, i) - pose_axis(seg.start, i)) / seg.length;
}

// The fillet's tangent turns in its plane: t(phi) = dir_in cos(phi) +
// (normal x dir_in) sin(phi) for phi in [0, sweep]. The radial direction turns
// the same way, so each XYZ component peaks at the amplitude of that sinusoid.
struct FilletSinusoid {
  double along[3];   // dir_in
  double across[3];  // normal x dir_in
};

FilletSinusoid fillet_sinusoid(const BxTPHistoryEntry& seg) {
  const BxVec3& n = seg.fillet_normal;
  const BxVec3& u = seg.dir_in;
  return {{u[0], u[1], u[2]},
          {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]}};
}

// Largest |component| of the fillet's tangent over its sweep.
double fillet_tangent_peak(const BxTPHistoryEntry& seg, const FilletSinusoid& f, int i) {
  const double ends = std::max(std::fabs(seg.dir_in[i]), std::fabs(seg.dir_out[i]));
  const double amplitude = std::hypot(f.along[i], f.across[i]);
  if (amplitude < 1e-15) return ends;
  // |a cos + b sin| peaks at atan2(b, a) + k pi.
  const double peak =
      std::fmod(std::atan2(f.across[i], f.along[i]) + 2.0 * std::numbers::pi, std::numbers::pi);
  return peak <= std::fabs(seg.fillet_sweep) ? std::max(ends, amplitude) : ends;
}

struct ArcAngles {
  double a0, a1, sweep;
  bool ok;
};

ArcAngles arc_angles(const BxTPHistoryEntry& seg) {
  const BxPlaneAxes ax = plane_axes_of(seg.plane);
  const double o1 = seg.centre_offset[ax.first], o2 = seg.centre_offset[ax.second];
  const double e1 = pose_axis(seg.end, ax.first) - (pose_axis(seg.start, ax.first) + o1);
  const double e2 = pose_axis(seg.end, ax.second) - (pose_axis(seg.start, ax.second) + o2);
  ArcAngles a{};
  if (!(o1 * o1 + o2 * o2 >= 1e-24) || !(e1 * e1 + e2 * e2 >= 1e-24)) return a;
  a.a0 = std::atan2(-o2, -o1);
  a.a1 = std::atan2(e2, e1);
  a.sweep = arc_sweep_between(-o1, -o2, e1, e2, seg.ccw != 0);
  a.ok = true;
  return a;
}

double axis_velocity_limit(const BxVelocityLimits& lim, int i) {
  return lim.axis_max_velocity[i] > 0.0 ? lim.axis_max_velocity[i] : lim.global_velocity;
}

// Stretches a segment under TCP is cut into to find its joints' shares.
constexpr int kJointShareSamples = 16;

bool tcp_governed(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim) {
  return lim.kinematics != nullptr && seg.tcp_on != 0 && seg.length >= 1e-9 &&
         (seg.kind == kSegLine || seg.kind == kSegArc || seg.kind == kSegFillet || seg.kind == kSegOverlap);
}

BxPose joints_at(const BxTPHistoryEntry& seg, const BxKinematics& kin, double s) {
  const BxPose tip = point_at(seg, s);
  BxPose joints;
  bx_kin_inverse(&joints, &tip, seg.tool_vector.data(), &kin);
  return joints;
}

// Under TCP the joints, not the tip, carry the axis limits: each joint's share
// of the path (the largest |dJ/ds| over the segment) and how fast that share
// turns (the largest |d2J/ds2|, which a rotary turning a point far from its
// axis makes large), from the joint poses at evenly spaced points.
void joint_shares(const BxTPHistoryEntry& seg, const BxKinematics& kin, double share[kBxAxisCount],
                  double turn[kBxAxisCount]) {
  std::fill(share, share + kBxAxisCount, 0.0);
  std::fill(turn, turn + kBxAxisCount, 0.0);
  const double ds = seg.length / kJointShareSamples;
  BxPose prev = joints_at(seg, kin, 0.0);
  double prev_d[kBxAxisCount] = {};
  for (int k = 1; k <= kJointShareSamples; ++k) {
    const BxPose cur = joints_at(seg, kin, static_cast<double>(k) / kJointShareSamples);
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double d = (pose_axis(cur, i) - pose_axis(prev, i)) / ds;
      share[i] = std::max(share[i], std::fabs(d));
      if (k > 1) turn[i] = std::max(turn[i], std::fabs(d - prev_d[i]) / ds);
      prev_d[i] = d;
    }
    prev = cur;
  }
}

// Every velocity cap except the curvature ones, before the override (+inf
// when none applies); a is lowered to the axis accelerations. Under TCP the
// joints' shares take the place of the tip's, and a joint's share turning
// along the segment caps the speed as a curve would.
double axis_speed_cap(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double& a) {
  double v = std::numeric_limits<double>::infinity();
  if (lim.global_velocity > 0.0) v = std::min(v, lim.global_velocity);
  if (seg.kind == kSegDwell) return v;
  double fa[kBxAxisCount], fv[kBxAxisCount];
  if (tcp_governed(seg, lim)) {
    double turn[kBxAxisCount] = {};
    joint_shares(seg, *lim.kinematics, fa, turn);
    std::copy(fa, fa + kBxAxisCount, fv);
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double ai = axis_accel_limit(lim, i);
      if (ai > 0.0 && turn[i] > 1e-12) v = std::min(v, std::sqrt(ai / turn[i]));
    }
  } else {
    axis_factors(seg, fa);
    arc_axis_factors(seg, fv);
  }
  for (int i = 0; i < kBxAxisCount; ++i) {
    const double vi = axis_velocity_limit(lim, i), ai = axis_accel_limit(lim, i);
    if (!(fa[i] >= 1e-9)) continue;
    if (vi > 0.0 && fv[i] > 1e-9) v = std::min(v, vi / fv[i]);
    if (ai > 0.0 && (a <= 0.0 || ai / fa[i] < a)) a = ai / fa[i];
  }
  return v;
}

// |dJ/ds| of each joint at one end of a segment under TCP, over a short
// stretch next to that end.
void end_shares(const BxTPHistoryEntry& seg, const BxKinematics& kin, bool at_end, double out[kBxAxisCount]) {
  const double stretch = std::min(seg.length, 1e-5);
  const double f = stretch / seg.length;
  const BxPose a = joints_at(seg, kin, at_end ? 1.0 - f : 0.0);
  const BxPose b = joints_at(seg, kin, at_end ? 1.0 : f);
  for (int i = 0; i < kBxAxisCount; ++i) out[i] = (pose_axis(b, i) - pose_axis(a, i)) / stretch;
}

// The override-scaled feed under every velocity cap except the curvature
// ones; a is lowered to the axis accelerations.
double capped_speed(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double& a) {
  return std::min(std::max(0.0, seg.feed / 60.0 * segment_override(seg, lim)), axis_speed_cap(seg, lim, a));
}

}  // namespace

double axis_accel_limit(const BxVelocityLimits& lim, int i) noexcept {
  return lim.axis_max_accel[i] > 0.0 ? lim.axis_max_accel[i] : lim.global_accel;
}

double weakest_turned(const double* from, const double* to, unsigned mask, const BxVelocityLimits& lim,
                      double* size) noexcept {
  double sq = 0.0, accel = std::numeric_limits<double>::infinity();
  for (; mask != 0; mask &= mask - 1) {
    const int i = std::countr_zero(mask);
    const double d = to[i] - from[i];
    sq += d * d;
    const double ai = axis_accel_limit(lim, i);
    if (std::fabs(d) >= 1e-9 && ai > 0.0) accel = std::min(accel, ai);
  }
  *size = std::sqrt(sq);
  return accel;
}

double segment_override(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim) noexcept {
  const double k = seg.rapid ? lim.rapid_override : seg.rotary_only ? lim.rotary_override : lim.feed_override;
  return k >= 0.0 ? k : 0.0;  // NaN too
}

void axis_factors(const BxTPHistoryEntry& seg, double out[kBxAxisCount]) noexcept {
  std::fill(out, out + kBxAxisCount, 0.0);
  if (!(seg.length >= 1e-12)) return;
  switch (seg.kind) {
    case kSegLine:
    case kSegRigidTap:
    case kSegThread:
      linear_shares(seg, out);
      break;
    case kSegArc: {
      linear_shares(seg, out);
      const BxPlaneAxes ax = plane_axes_of(seg.plane);
      out[ax.first] = 1.0;
      out[ax.second] = 1.0;
      break;
    }
    case kSegFillet: {
      linear_shares(seg, out);
      const FilletSinusoid f = fillet_sinusoid(seg);
      for (int i = 0; i < 3; ++i) {
        out[i] = std::max(
            {std::fabs(seg.dir_in[i]), std::fabs(seg.dir_out[i]), std::hypot(f.along[i], f.across[i])});
      }
      break;
    }
    case kSegOverlap: {
      // Inside the blend each axis moves at a mix of the two pieces' rates
      // per unit of path, which for a line that moves an axis beyond XYZ
      // exceed its unit tangent's: its change over the piece's length.
      const double h = seg.overlap_half_length;
      for (int i = 0; i < kBxAxisCount; ++i) {
        out[i] = std::max(std::fabs(seg.tangent_in[i]), std::fabs(seg.tangent_out[i]));
        if (h > 1e-12) {
          for (const BxTPSubCurve* c : {&seg.overlap_in, &seg.overlap_out})
            out[i] = std::max(out[i], std::fabs(pose_axis(c->end, i) - pose_axis(c->start, i)) / h);
        }
      }
      break;
    }
    default:
      break;
  }
}

bool arc_sweeps_through(double a0, double sweep, bool ccw, double angle) noexcept {
  double d = std::fmod(angle - a0, 2.0 * std::numbers::pi);
  if (d < 0.0) d += 2.0 * std::numbers::pi;
  if (d >= 2.0 * std::numbers::pi) d = 0.0;
  if (ccw) return d <= sweep + 1e-9;
  return std::fabs(sweep) + 1e-9 >= (d <= 1e-12 ? 0.0 : 2.0 * std::numbers::pi - d);
}

void arc_axis_factors(const BxTPHistoryEntry& seg, double out[kBxAxisCount]) noexcept {
  axis_factors(seg, out);
  if (!(seg.length >= 1e-12)) return;
  if (seg.kind == kSegFillet) {
    const FilletSinusoid f = fillet_sinusoid(seg);
    for (int i = 0; i < 3; ++i) out[i] = fillet_tangent_peak(seg, f, i);
    return;
  }
  if (seg.kind != kSegArc) return;
  const ArcAngles a = arc_angles(seg);
  if (!a.ok) return;
  const BxPlaneAxes ax = plane_axes_of(seg.plane);
  // A spiral's direction leans off the circle's toward or away from the
  // centre by rho = dr/dtheta: per unit of path an axis of the plane moves
  // |r t + rho n| / sqrt(r^2 + rho^2 + climb^2) (t, n its shares of the
  // circle's tangent and radius), no more than |t| + |rho| / r.
  const BxArcShape shape = arc_shape(seg.start, seg.end, seg.centre_offset, seg.ccw != 0, seg.plane);
  const double lean = shape.is_spiral() ? std::fabs(shape.radius_rate()) / std::min(shape.r0, shape.r1) : 0.0;
  const bool ccw = seg.ccw != 0;
  auto through = [&](double angle) { return arc_sweeps_through(a.a0, a.sweep, ccw, angle); };
  out[ax.first] = (through(std::numbers::pi / 2) || through(-std::numbers::pi / 2))
                      ? 1.0
                      : std::min(1.0, std::max(std::fabs(std::sin(a.a1)), std::fabs(std::sin(a.a0))) + lean);
  out[ax.second] = (through(0.0) || through(std::numbers::pi))
                       ? 1.0
                       : std::min(1.0, std::max(std::fabs(std::cos(a.a1)), std::fabs(std::cos(a.a0))) + lean);
}

double centripetal_speed_limit(const BxTPHistoryEntry& seg, double accel) noexcept {
  if (!(accel > 0.0)) return 0.0;
  if (seg.kind == kSegFillet) return seg.fillet_radius > 1e-9 ? std::sqrt(seg.fillet_radius * accel) : 0.0;
  if (seg.kind != kSegArc || !(seg.length >= 1e-9)) return 0.0;
  // The tightest bend: along a spiral, at its smaller radius.
  const BxArcShape a = arc_shape(seg.start, seg.end, seg.centre_offset, seg.ccw != 0, seg.plane);
  const double bend = std::min(a.bend_radius(a.r0), a.bend_radius(a.r1));
  if (!(bend >= 1e-9)) return 0.0;
  return std::sqrt(bend * accel);
}

void segment_caps(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double* v_cap, double* accel,
                  double* cycle_accel) noexcept {
  double a = lim.max_accel;
  double v = axis_speed_cap(seg, lim, a);
  if (a > 0.0) {
    const double bend = centripetal_speed_limit(seg, a);
    if (bend > 0.0) v = std::min(v, bend);
  }
  double a_cycle = a;  // as cycle_limits works it out when max_accel is the global one
  if (seg.kind == kSegOverlap) {
    if (seg.overlap_speed_cap > 0.0) v = std::min(v, seg.overlap_speed_cap);
    // The cycles run an overlap blend at a share of the acceleration, on
    // top of its turn: the plan speeds up and slows down along it as they do.
    a_cycle *= kBxOverlapAccelShare;
    a = a_cycle;
  }
  *v_cap = v;
  *accel = a;
  if (cycle_accel) *cycle_accel = std::max(0.0, a_cycle);
}

double capped_feed_speed(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double v_cap) noexcept {
  return std::min(std::max(0.0, seg.feed / 60.0 * segment_override(seg, lim)), v_cap);
}

void segment_limits(BxTPSegment& seg, const BxVelocityLimits& lim) noexcept {
  double cap = 0.0;
  segment_caps(seg, lim, &cap, &seg.a_own, &seg.a_own_cycle);
  seg.a_max = seg.a_own;
  seg.a_cycle = seg.a_own_cycle;
  seg.v_cap = cap;
  seg.v_max = capped_feed_speed(seg, lim, cap);
}

bool runs_through(const BxTPSegment& a, const BxTPSegment& b) noexcept {
  auto moving = [](const BxTPSegment& s) {
    return (s.kind == kSegLine || s.kind == kSegArc || s.kind == kSegFillet || s.kind == kSegOverlap) &&
           s.length > 1e-12 && !s.probe;
  };
  return moving(a) && moving(b) && !a.exact_stop && !b.exact_stop && !b.stop_before && a.rapid == b.rapid &&
         a.length_basis == b.length_basis;
}

double turning_room(const BxTPSegment& p, const BxTPSegment& s, const BxVelocityLimits& lim) noexcept {
  double room = std::numeric_limits<double>::infinity();
  const double g = lim.cycle_time;
  if (!(g > 0.0) || !p.rates_known || !s.rates_known || !s.runs_in || !(s.length > 1e-12)) return room;
  // The turn from the start of p to the end of s, and the weakest axis it
  // moves (only axes either moves can turn).
  const unsigned axes = static_cast<unsigned>(p.rate_axes | s.rate_axes);
  double turn = 0.0;
  const double weakest = weakest_turned(p.rate_in, s.rate_out, axes, lim, &turn);
  if (!(turn >= 1e-9) || !std::isfinite(weakest)) return room;
  // How hard the path turns there at the highest speed it may run: a cycle
  // crossing the turn at once, or, where cycles cross several corners like
  // it, the curvature of a run of them (v^2 turn / length); never beyond the
  // weakest axis's acceleration, which the crossing caps keep.
  const double v = std::min(s.v_max, std::max(s.turn_cap, p.turn_cap));
  const double turning = std::min(weakest, v / g * turn * std::max(1.0, v * g / s.length));
  for (unsigned mask = axes; mask != 0; mask &= mask - 1) {
    const int i = std::countr_zero(mask);
    const double rate = std::fabs(s.rate_in[i]);
    const double ai = axis_accel_limit(lim, i);
    if (!(rate >= 1e-12) || !(ai > 0.0)) continue;
    const double share = turning * std::fabs(s.rate_out[i] - p.rate_in[i]) / turn;
    room = std::min(room, (ai - std::max(0.0, share - (std::numbers::sqrt2 - 1.0) * ai)) / rate);
  }
  return room;
}

double junction_speed(const BxTPSegment& p, const BxTPSegment& n, const BxVelocityLimits& lim) noexcept {
  return std::min({p.v_max, n.v_max, junction_corner_cap(p, n, lim)});
}

double junction_corner_cap(const BxTPSegment& p, const BxTPSegment& n, const BxVelocityLimits& lim) noexcept {
  if (p.probe || n.probe || p.rapid != n.rapid || p.exact_stop || n.exact_stop || n.stop_before ||
      p.length_basis != n.length_basis) {
    return 0.0;
  }
  if (reverses_other_axis(p, n)) return 0.0;
  double t1[kBxAxisCount], t2[kBxAxisCount];
  if (!unit_tangent(p, true, t1) || !unit_tangent(n, false, t2)) return 0.0;
  double c = 0.0;
  for (int i = 0; i < kBxAxisCount; ++i) c += t1[i] * t2[i];
  c = std::clamp(c, -1.0, 1.0);
  const double s = std::sqrt(std::max(0.0, (1.0 + c) / 2.0));
  const double accel = std::min(p.a_own, n.a_own);
  double speed = std::numeric_limits<double>::infinity();
  if (p.kind != kSegOverlap && n.kind != kSegOverlap && !(s > 0.999999999)) {
    const double d = corner_tolerance(p, n, lim.junction_deviation);
    speed = std::min(speed, std::sqrt(std::max(0.0, accel * d * s / (1.0 - s))));
  }
  if (tcp_governed(p, lim) && tcp_governed(n, lim) && lim.cycle_time > 0.0) {
    // Where the joints' shares jump (a rotary starting or stopping at the
    // junction), each joint's velocity step stays within one cycle of its
    // acceleration, as at a sharp corner.
    double c1[kBxAxisCount], c2[kBxAxisCount];
    end_shares(p, *lim.kinematics, true, c1);
    end_shares(n, *lim.kinematics, false, c2);
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double step = std::fabs(c2[i] - c1[i]);
      const double ai = axis_accel_limit(lim, i);
      if (step > 1e-9 && ai > 0.0) speed = std::min(speed, lim.cycle_time * ai / step);
    }
  }
  // Each axis's velocity step stays within one cycle of its acceleration:
  // at a sharp corner on every axis (an open corner is planned as one until
  // the next command closes it: when that command comes late, the machine
  // may reach the corner before it is rounded), at any other on the axes
  // beyond XYZ, whose speed no corner speed of the path bounds, and on every
  // axis where a side's length is in degrees (a rotary move with little or no
  // XYZ): the corner speed is then no speed of X, Y or Z. An overlap blend
  // changes every axis's rate smoothly from one side to the other.
  const bool sharp = n.corner_unblended || n.open_corner;
  const bool other = moves_other_axis(p) || moves_other_axis(n);
  double r1[kBxAxisCount], r2[kBxAxisCount];
  if (lim.cycle_time > 0.0 && p.kind != kSegOverlap && n.kind != kSegOverlap && (sharp || other) &&
      path_rates(p, true, r1) && path_rates(n, false, r2)) {
    const bool every = sharp || p.length_basis != 0 || n.length_basis != 0;
    // The cycles on either side of the corner run along the chords of an
    // arc there, which turn away from its tangent at the corner by up to
    // half of what the arc turns in a cycle (v g / 2r) on its plane's axes:
    // that much more step per unit of speed, times the speed again.
    double bend[kBxAxisCount] = {};
    for (const BxTPSegment* c : {&p, &n}) {
      const double r = c->kind == kSegArc ? arc_radius(*c) : 0.0;
      if (!(r > 1e-9)) continue;
      const BxPlaneAxes ax = plane_axes_of(c->plane);
      for (const int k : {ax.first, ax.second}) bend[k] += lim.cycle_time / (2.0 * r);
    }
    for (int i = every ? 0 : 3; i < kBxAxisCount; ++i) {
      const double step = std::fabs(r2[i] - r1[i]);
      if (step < 1e-9) continue;
      double ai = axis_accel_limit(lim, i);
      if (!(ai > 0.0)) ai = accel;
      // v step + v^2 bend <= cycle_time ai
      const double room = lim.cycle_time * ai;
      const double b = every ? bend[i] : 0.0;
      speed = std::min(speed,
                       b > 0.0 ? 2.0 * room / (step + std::sqrt(step * step + 4.0 * b * room)) : room / step);
    }
  }
  return std::max(0.0, std::min(speed, n.turn_cap));
}

BxCycleLimits cycle_limits(const BxTPSegment& seg, const BxVelocityLimits& lim) noexcept {
  double a = lim.global_accel;
  double v = capped_speed(seg, lim, a);
  if (seg.kind == kSegOverlap) a *= kBxOverlapAccelShare;
  a = std::min(a, seg.neighbour_accel);
  if (a > 0.0) {
    const double bend = centripetal_speed_limit(seg, a);
    if (bend > 0.0) v = std::min(v, bend);
  }
  if (seg.kind == kSegOverlap && seg.overlap_speed_cap > 0.0) v = std::min(v, seg.overlap_speed_cap);
  return {v, std::max(0.0, a)};
}

BxCycleLimits cycle_limits_from_caps(const BxTPSegment& seg, const BxVelocityLimits& lim) noexcept {
  // The caps assume the planner's limits, in which max_accel is the global
  // acceleration; other limits need the whole work.
  if (lim.global_accel != lim.max_accel) return cycle_limits(seg, lim);
  return {capped_feed_speed(seg, lim, seg.v_cap), seg.a_cycle};
}

double cycle_target_speed(double cap, double bound, bool feed_hold, double override_factor) noexcept {
  if (feed_hold || !(override_factor >= kBxMinOverride)) return 0.0;
  const double target = std::min(cap, bound);
  return target > 0.0 ? target : 0.0;  // NaN too
}

double ramp_speed(double speed, double target, double accel, double dt) noexcept {
  if (!(target > 0.0)) target = 0.0;
  if (!(speed > 0.0)) speed = 0.0;
  const double step = std::max(0.0, accel * dt);  // NaN accel: no change
  const double next = speed < target ? std::min(target, speed + step) : std::max(target, speed - step);
  return next > 0.0 ? next : 0.0;
}

// Highest speed for this cycle toward a junction distance ahead whose speed
// is exit, such that the cycle that reaches the junction runs no faster than
// exit: from v, braking by a cycle's step s = accel g, every cycle above exit
// ends short of the junction (m such cycles cover g (m v - s m (m - 1) / 2)).
// The look-ahead bound brakes as the plan does, continuously, and counts this
// cycle's travel at the speed before its ramp: on moves so short that a
// cycle's step is as large as the speed, the cycle that reaches a junction
// would run up to that step faster than the junction allows, and at a corner
// every axis would step its speed by that much more.
double junction_approach_speed(double accel, double distance, double exit, double g) noexcept {
  const double w = std::max(0.0, exit);
  // A cycle that ends within 1e-9 of the end finishes the segment: those
  // above exit stop short of that.
  const double d = distance - 2e-9;
  if (!(d > w * g)) return w;
  const double step = accel * g;
  if (!(step > 0.0)) return std::numeric_limits<double>::infinity();
  // Whole bands: from w + m s, the m cycles above w cover
  // g (m w + s m (m + 1) / 2).
  const double qa = 0.5 * step * g, qb = (w + 0.5 * step) * g;
  const double m = std::floor(2.0 * d / (qb + std::sqrt(qb * qb + 4.0 * qa * d)));
  const double v = w + m * step;
  // And part of the next band, with m + 1 cycles above w.
  const double part = d / ((m + 1.0) * g) + 0.5 * step * m;
  return part > v ? std::min(part, v + step) : v;
}

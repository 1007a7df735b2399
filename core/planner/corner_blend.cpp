// Fillet and overlap blends. Every refusal happens before the first write to
// the two segments, so a refused blend leaves them as they were (apart from
// the corner_unblended mark that tells velocity planning the corner is taken
// sharp by a segment already under way).

#include "planner/corner_blend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "planner/segment_eval.h"
#include "planner/vec3.h"

using bx::planner::cross;
using bx::planner::dot;
using bx::planner::norm;

namespace {

constexpr int kSlowDownTries = 6;

BxVec3 xyz_delta(const BxTPHistoryEntry& s) {
  return {s.end.x - s.start.x, s.end.y - s.start.y, s.end.z - s.start.z};
}

bool is_running(const BxFrontProgress* front) {
  return front != nullptr && (front->elapsed > 0.0 || front->travelled > 0.0);
}

// What both blends refuse alike.
bool blendable_pair(const BxTPSegment& a, const BxTPSegment& b) {
  return !a.probe && !b.probe && !a.exact_stop && !b.exact_stop && a.rapid == b.rapid &&
         a.frame() == b.frame() && a.length_basis == 0 && b.length_basis == 0 && a.length >= 1e-6 &&
         b.length >= 1e-6;
}

// Length of a still ahead of the machine.
double available_length(const BxTPSegment& a, const BxFrontProgress* front) {
  return std::max(0.0, a.length - (is_running(front) ? front->travelled : 0.0));
}

// How far a blend of a's end may reach back into a: 45 % of the length a
// had before a blend took its start (which took at most as much), so that
// the blends either side of a short move leave it a tenth of its length
// between them, not a third; 45 % of what is left ahead of the machine on a
// running segment.
double end_room(const BxTPSegment& a, const BxFrontProgress* front) {
  if (is_running(front)) return 0.45 * available_length(a, front);
  return std::min(0.45 * (a.length + a.start_trim), a.length - 0.1 * (a.length + a.start_trim));
}

// Acceleration limit of axis k for a velocity step.
double axis_accel(const BxBlendSettings& st, int k, double fallback) {
  if (st.axis_max_accel[k] > 0.0) return st.axis_max_accel[k];
  if (st.global_accel > 0.0) return st.global_accel;
  return fallback;
}

// The fields a blend takes over from its incoming segment.
void copy_modal(const BxTPSegment& a, BxTPSegment& blend) {
  blend.feed = a.feed;
  blend.rapid = a.rapid;
  blend.line = a.line;
  blend.motion_code = a.motion_code;
  blend.work_offset = a.work_offset;
  blend.spindle_rpm = a.spindle_rpm;
  blend.spindle_dir = a.spindle_dir;
  blend.css_speed = a.css_speed;
  blend.css_max_rpm = a.css_max_rpm;
  blend.coolant_word = a.coolant_word;
  // The blend's poses are tool-tip poses when a's are: it runs under the same
  // tool-centre-point transform.
  blend.tcp_on = a.tcp_on;
  blend.tool_vector = a.tool_vector;
}

}  // namespace

double blend_tolerance(const BxTPSegment& a, const BxTPSegment& b, double junction_deviation) noexcept {
  return corner_tolerance(a, b, junction_deviation) - std::max(a.merge_deviation, b.merge_deviation);
}

bool moves_other_axis(const BxTPSegment& s) noexcept {
  for (int i = 3; i < kBxAxisCount; ++i) {
    if (std::fabs(pose_axis(s.end, i) - pose_axis(s.start, i)) > 1e-9) return true;
  }
  return false;
}

bool can_slow_before(const BxTPSegment& a, double distance, double speed, const BxFrontProgress& front,
                     double max_accel) noexcept {
  if (!(distance > 0.0)) return false;
  const double r = a.length - front.travelled;
  if (distance > 0.45 * r) return false;
  const double accel = a.a_max > 0.0 ? a.a_max : max_accel;
  if (!(accel > 0.0)) return false;
  return (r - distance) * 1.8 * accel + speed * speed >= front.speed * front.speed;
}

bool fillet_blend(BxTPSegment& a, BxTPSegment& b, const BxBlendSettings& st, const BxFrontProgress* front,
                  BxTPSegment& blend) noexcept {
  if (!st.enable_blend_arcs || a.kind != kSegLine || b.kind != kSegLine || !blendable_pair(a, b))
    return false;
  const BxVec3 da = xyz_delta(a), db = xyz_delta(b);
  const double la = norm(da), lb = norm(db);
  if (la < 1e-12 || lb < 1e-12) return false;
  const BxVec3 u1{da[0] / la, da[1] / la, da[2] / la}, u2{db[0] / lb, db[1] / lb, db[2] / lb};
  const double c = std::clamp(dot(u1, u2), -1.0, 1.0);
  const double ch = std::sqrt(std::max(0.0, (1.0 + c) / 2.0));  // cosine of half the turn
  const double sh = std::sqrt(std::max(0.0, (1.0 - c) / 2.0));
  if (sh < 0.009) return false;  // nearly straight

  const double tol = blend_tolerance(a, b, st.junction_deviation);
  double radius = tol * ch / (1.0 - ch + 1e-15);
  if (!(radius >= 1e-6)) return false;
  double reach = radius * sh / (ch + 1e-15);  // corner to tangent point
  if (!(reach >= 1e-6)) return false;
  auto radius_for = [&](double d) { return sh > 1e-12 ? d * ch / sh : d * ch; };

  const bool running = is_running(front);
  const double room = std::min(end_room(a, front), 0.45 * b.length);
  if (room < 1e-6) {
    if (running) b.corner_unblended = 1;
    return false;
  }
  if (reach > room) {
    reach = room;
    radius = radius_for(room);
  }
  if (running) {
    // Shrink the fillet until a can slow to the fillet's speed before it.
    const double accel = a.a_max > 0.0 ? a.a_max : st.max_accel;
    bool slows = false;
    for (int i = 0; i < kSlowDownTries && !slows; ++i) {
      if (reach < 1e-6) break;
      slows = can_slow_before(a, reach, std::sqrt(std::max(0.0, accel * radius)), *front, st.max_accel);
      if (!slows) {
        reach /= 2.0;
        radius = radius_for(reach);
      }
    }
    if (!slows) {
      b.corner_unblended = 1;
      return false;
    }
  }

  BxVec3 normal = cross(u1, u2);
  const double nn = norm(normal);
  if (nn < 1e-12) return false;
  normal = {normal[0] / nn, normal[1] / nn, normal[2] / nn};
  const BxVec3 corner{a.end.x, a.end.y, a.end.z};
  const BxVec3 side = cross(normal, u1);
  BxVec3 t1, t2, centre, e1, e2;
  for (int i = 0; i < 3; ++i) {
    t1[i] = corner[i] - reach * u1[i];
    t2[i] = corner[i] + reach * u2[i];
    centre[i] = t1[i] + radius * side[i];
  }
  for (int i = 0; i < 3; ++i) {
    e1[i] = (t1[i] - centre[i]) / radius;
    e2[i] = (t2[i] - centre[i]) / radius;
  }
  double sweep = std::atan2(dot(cross(normal, e1), e2), dot(e1, e2));
  if (sweep <= 1e-9) sweep += 2.0 * std::numbers::pi;

  blend = BxTPSegment{};
  blend.kind = kSegFillet;
  const double back = reach / a.length, ahead = reach / b.length;
  for (int i = 0; i < kBxAxisCount; ++i) {
    const double a0 = pose_axis(a.start, i), a1 = pose_axis(a.end, i);
    const double b0 = pose_axis(b.start, i), b1 = pose_axis(b.end, i);
    pose_axis(blend.start, i) = i < 3 ? t1[i] : a1 - (a1 - a0) * back;
    pose_axis(blend.end, i) = i < 3 ? t2[i] : b0 + (b1 - b0) * ahead;
  }
  blend.line_start = blend.start;
  blend.fillet_centre = centre;
  blend.fillet_normal = normal;
  blend.fillet_radial = e1;
  blend.fillet_sweep = sweep;
  blend.fillet_radius = radius;
  blend.dir_in = u1;
  blend.dir_out = u2;
  blend.length = sweep * radius;
  copy_modal(a, blend);

  a.end = blend.start;
  a.length = std::max(0.0, a.length - reach);
  b.start = blend.end;
  b.start_trimmed = 1;
  b.start_trim = reach;
  b.corner_unblended = 0;
  b.length = std::max(0.0, b.length - reach);
  return true;
}

bool overlap_blend(BxTPSegment& a, BxTPSegment& b, const BxBlendSettings& st, const BxFrontProgress* front,
                   BxTPSegment& blend) noexcept {
  auto line_or_arc = [](const BxTPSegment& s) { return s.kind == kSegLine || s.kind == kSegArc; };
  if (!st.enable_overlap_blend || !line_or_arc(a) || !line_or_arc(b) || !blendable_pair(a, b)) return false;
  double t1[kBxAxisCount], t2[kBxAxisCount];
  if (!unit_tangent(a, true, t1) || !unit_tangent(b, false, t2)) return false;
  if (reverses_other_axis(a, b)) return false;
  // The turn, the steps and the cap go by how fast each axis moves per unit
  // of path: a rotary axis moved along with XYZ turns at its own rate, not at
  // its share of a nine-axis direction.
  if (!path_rates(a, true, t1) || !path_rates(b, false, t2)) return false;

  double dt[kBxAxisCount];
  double turn_sq = 0.0;
  for (int k = 0; k < kBxAxisCount; ++k) {
    dt[k] = t2[k] - t1[k];
    turn_sq += dt[k] * dt[k];
  }
  const double turn = std::sqrt(turn_sq);
  if (turn < 1e-9) return false;

  const double accel_g = std::max(st.global_accel, st.max_accel);
  if (!(accel_g > 0.0)) return false;
  double speed = std::max(a.feed, b.feed) / 60.0;
  if (st.max_velocity > 0.0) speed = std::min(speed, st.max_velocity);
  // f: the longest time any axis needs, per unit of speed, to make its
  // velocity step at its own acceleration.
  double f = 0.0;
  bool needs_blend = false;
  for (int k = 0; k < kBxAxisCount; ++k) {
    if (std::fabs(dt[k]) < 1e-12) continue;
    const double jk = axis_accel(st, k, accel_g);
    f = std::max(f, std::fabs(dt[k]) / jk);
    needs_blend = needs_blend || std::fabs(dt[k]) * speed > jk * st.cycle_time * 1.0001;
  }
  if (!needs_blend || !(f > 0.0)) return false;

  const double tol = blend_tolerance(a, b, st.junction_deviation);
  if (!(tol > 0.0)) return false;
  double speed2 = 2.0 * speed;
  if (st.max_velocity > 0.0) speed2 = std::min(speed2, st.max_velocity);
  double half = std::min({speed2 * speed2 * f / 2.0, 4.0 * tol / turn, end_room(a, front), 0.45 * b.length});
  if (a.kind == kSegArc) half = std::min(half, 0.2 * arc_radius(a));
  if (b.kind == kSegArc) half = std::min(half, 0.2 * arc_radius(b));
  // An arc bends the blend further from the corner than its tangent does, by
  // up to half^2 / 16 r: the turn and the bend together stay within the
  // tolerance.
  double bend = 0.0;
  for (const BxTPSegment* s : {&a, &b}) {
    const double r = s->kind == kSegArc ? arc_radius(*s) : 0.0;
    if (r > 1e-9) bend += 1.0 / (16.0 * r);
  }
  if (bend > 0.0) {
    const double lin = 0.25 * turn;
    half = std::min(half, 2.0 * tol / (lin + std::sqrt(lin * lin + 4.0 * bend * tol)));
  }

  const bool running = is_running(front);
  if (!(half >= 1e-6)) {
    if (running) b.corner_unblended = 1;
    return false;
  }
  if (running) {
    bool slows = false;
    for (int i = 0; i < kSlowDownTries && !slows; ++i) {
      if (half < 1e-6) break;
      slows = can_slow_before(a, half, std::sqrt(2.0 * half / f), *front, st.max_accel);
      if (!slows) half /= 2.0;
    }
    if (!slows) {
      b.corner_unblended = 1;
      return false;
    }
  }

  const BxTPSegment a_before = a, b_before = b;
  const BxPose corner = a.end;
  const BxPose p1 = point_at(a, 1.0 - half / a.length);
  const BxPose p2 = point_at(b, half / b.length);
  const BxVec3 a_centre{a.start.x + a.centre_offset[0], a.start.y + a.centre_offset[1],
                        a.start.z + a.centre_offset[2]};
  const BxVec3 b_centre{b.start.x + b.centre_offset[0], b.start.y + b.centre_offset[1],
                        b.start.z + b.centre_offset[2]};

  a.end = p1;
  a.length = std::max(0.0, a.length - half);
  b.start = p2;
  if (b.kind == kSegArc) b.centre_offset = {b_centre[0] - p2.x, b_centre[1] - p2.y, b_centre[2] - p2.z};
  b.start_trimmed = 1;
  b.start_trim = half;
  b.corner_unblended = 0;
  b.length = std::max(0.0, b.length - half);

  double tin[kBxAxisCount], tout[kBxAxisCount], rin[kBxAxisCount], rout[kBxAxisCount];
  if (!unit_tangent(a, true, tin) || !unit_tangent(b, false, tout) || !path_rates(a, true, rin) ||
      !path_rates(b, false, rout)) {
    a = a_before;
    b = b_before;
    return false;
  }

  blend = BxTPSegment{};
  blend.kind = kSegOverlap;
  blend.start = p1;
  blend.line_start = p1;
  blend.end = p2;
  copy_modal(a, blend);
  blend.feed = std::min(a.feed, b.feed);
  blend.overlap_half_length = half;
  blend.length = 2.0 * half;
  blend.overlap_in = {static_cast<uint8_t>(a.kind == kSegArc),
                      p1,
                      corner,
                      {a_centre[0] - p1.x, a_centre[1] - p1.y, a_centre[2] - p1.z},
                      a.ccw,
                      a.plane};
  blend.overlap_out = {
      static_cast<uint8_t>(b.kind == kSegArc), corner, p2, b_before.centre_offset, b.ccw, b.plane};
  // An arc piece adds its own bend, up to v^2 / r on the axes of its plane,
  // to the blend's turn: the cap holds both within each axis's acceleration.
  double curve[kBxAxisCount] = {};
  for (const BxTPSegment* c : {&a_before, &b_before}) {
    const double r = c->kind == kSegArc ? arc_radius(*c) : 0.0;
    if (!(r > 1e-9)) continue;
    const BxPlaneAxes ax = plane_axes_of(c->plane);
    for (const int k : {ax.first, ax.second}) curve[k] = std::max(curve[k], 2.0 * half / r);
  }
  double worst = 0.0;
  for (int k = 0; k < kBxAxisCount; ++k) {
    blend.tangent_in[k] = tin[k];
    blend.tangent_out[k] = tout[k];
    const double step = std::fabs(rout[k] - rin[k]) + curve[k];
    if (step >= 1e-12) worst = std::max(worst, step / axis_accel(st, k, accel_g));
  }
  blend.overlap_speed_cap = worst > 1e-12 ? std::sqrt(2.0 * half / worst) : 0.0;
  return true;
}

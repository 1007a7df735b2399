// Forward and inverse transforms of the three five-axis layouts, and the
// rotary angles that point the tool along a direction.
//
// Each layout orients the tool by two rotations applied one after the other:
// an outer one and an inner one (the inner turns with the outer). Writing the
// tool direction as R_outer(so * a_outer) R_inner(si * a_inner) (0, 0, -1),
// with the signs so, si of the layout (table rotaries turn the work, so they
// enter negated), the angles for a wanted direction are the classic
// two-rotation problem: find the vector the inner rotation must reach, which
// lies on two cones at once (zero, one or two solutions), then read each angle
// off its own rotation. Solving the layout's own chain keeps the angles
// consistent with bx_kin_forward for every layout and axis direction.

#include "planner/kinematics.h"
#include "planner/vec3.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using bx::planner::cross;
using bx::planner::dot;
using bx::planner::norm;

namespace {

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

BxVec3 load(const double v[3]) { return {v[0], v[1], v[2]}; }
BxVec3 add(const BxVec3& a, const BxVec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
BxVec3 sub(const BxVec3& a, const BxVec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
BxVec3 scale(const BxVec3& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }

BxVec3 xyz(const BxPose& p) { return {p.x, p.y, p.z}; }

// The rotary angles held by a pose, or false when the layout is none or a
// letter names no axis (the transforms then copy their input).
bool pose_angles(const BxKinematics& kin, const BxPose& p, double& a1, double& a2) {
  const int i1 = kin_axis_index(kin.rot1_axis);
  const int i2 = kin_axis_index(kin.rot2_axis);
  if (kin.type == kBxKinNone || i1 < 0 || i2 < 0) return false;
  a1 = pose_axis(p, i1);
  a2 = pose_axis(p, i2);
  return true;
}

// Head-table: which rotary sits in the head.
struct HeadTable {
  const double* head_dir;
  double head_angle;
  const double* table_dir;
  double table_angle;
};

HeadTable split_head_table(const BxKinematics& kin, double a1, double a2) {
  if (kin.head_rotary == 2) return {kin.rot2_dir, a2, kin.rot1_dir, a1};
  return {kin.rot1_dir, a1, kin.rot2_dir, a2};
}

BxVec3 forward_xyz(const BxKinematics& kin, const BxVec3& j, const BxVec3& v, double a1, double a2) {
  const BxVec3 pivot = load(kin.table_pivot);
  switch (kin.type) {
    case kBxKinHeadHead:
      return add(j, kin_head_offset(kin, v, a1, a2));
    case kBxKinTableTable: {
      const BxVec3 r = kin_rotate(kin.rot2_dir, -a2, kin_rotate(kin.rot1_dir, -a1, sub(add(j, v), pivot)));
      return add(r, pivot);
    }
    default: {
      const HeadTable ht = split_head_table(kin, a1, a2);
      const BxVec3 w = kin_rotate(ht.head_dir, ht.head_angle, add(load(kin.pivot1_offset), v));
      return add(kin_rotate(ht.table_dir, -ht.table_angle, sub(add(j, w), pivot)), pivot);
    }
  }
}

BxVec3 inverse_xyz(const BxKinematics& kin, const BxVec3& t, const BxVec3& v, double a1, double a2) {
  const BxVec3 pivot = load(kin.table_pivot);
  switch (kin.type) {
    case kBxKinHeadHead:
      return sub(t, kin_head_offset(kin, v, a1, a2));
    case kBxKinTableTable: {
      const BxVec3 r = kin_rotate(kin.rot1_dir, a1, kin_rotate(kin.rot2_dir, a2, sub(t, pivot)));
      return sub(add(r, pivot), v);
    }
    default: {
      const HeadTable ht = split_head_table(kin, a1, a2);
      const BxVec3 w = kin_rotate(ht.head_dir, ht.head_angle, add(load(kin.pivot1_offset), v));
      return sub(add(kin_rotate(ht.table_dir, ht.table_angle, sub(t, pivot)), pivot), w);
    }
  }
}

BxPose* transform(BxPose* out, const BxPose* in, const double tool_vector[3], const BxKinematics* kin,
                  bool forward) {
  if (out == nullptr || in == nullptr) return out;
  BxPose result = *in;
  double a1 = 0.0, a2 = 0.0;
  if (kin != nullptr && pose_angles(*kin, *in, a1, a2)) {
    const BxVec3 v = tool_vector != nullptr ? load(tool_vector) : BxVec3{0.0, 0.0, 0.0};
    const BxVec3 p =
        forward ? forward_xyz(*kin, xyz(*in), v, a1, a2) : inverse_xyz(*kin, xyz(*in), v, a1, a2);
    result.x = p[0];
    result.y = p[1];
    result.z = p[2];
  }
  *out = result;
  return out;
}

// The orientation chain of a layout: tool direction =
// R_outer(outer_sign * a_outer) R_inner(inner_sign * a_inner) (0, 0, -1).
struct Chain {
  BxVec3 outer, inner;
  double outer_sign, inner_sign;
  bool outer_is_rot1;
};

Chain orientation_chain(const BxKinematics& kin) {
  const BxVec3 r1 = load(kin.rot1_dir), r2 = load(kin.rot2_dir);
  switch (kin.type) {
    case kBxKinHeadHead:
      return {r1, r2, 1.0, 1.0, true};
    case kBxKinTableTable:
      return {r2, r1, -1.0, -1.0, false};
    default:
      // The table rotary is outer: it turns the work under the whole head.
      if (kin.head_rotary == 2) return {r1, r2, -1.0, 1.0, true};
      return {r2, r1, -1.0, 1.0, false};
  }
}

// Angle in degrees that turns u onto v about the unit axis w (components
// along w ignored); false when u has no part across w.
bool rotation_between(const BxVec3& w, const BxVec3& u, const BxVec3& v, double& degrees) {
  const BxVec3 up = sub(u, scale(w, dot(w, u)));
  const BxVec3 vp = sub(v, scale(w, dot(w, v)));
  if (norm(up) < 1e-6 || norm(vp) < 1e-6) return false;
  degrees = std::atan2(dot(w, cross(up, vp)), dot(up, vp)) * kRadToDeg;
  return true;
}

struct Solution {
  double outer, inner;  // chain angles
  bool outer_free, inner_free;
};

// Solves R_o(outer) R_i(inner) p = q for unit p, q. Up to two solutions; an
// angle the geometry leaves free takes free_outer / free_inner.
int solve_chain(const Chain& ch, const BxVec3& p, const BxVec3& q, double free_outer, double free_inner,
                Solution out[2]) {
  const double c12 = dot(ch.outer, ch.inner);
  const double den = 1.0 - c12 * c12;
  if (den < 1e-12) return 0;  // parallel axes: one rotation in effect
  const double wq = dot(ch.outer, q), wp = dot(ch.inner, p);
  const double alpha = (wq - c12 * wp) / den;
  const double beta = (wp - c12 * wq) / den;
  double g2 = (1.0 - alpha * alpha - beta * beta - 2.0 * alpha * beta * c12) / den;
  if (g2 < -1e-9) return 0;  // the two cones do not meet: direction out of reach
  const double g = std::sqrt(std::max(0.0, g2));
  const BxVec3 base = add(scale(ch.outer, alpha), scale(ch.inner, beta));
  const BxVec3 n = cross(ch.outer, ch.inner);
  int count = 0;
  for (double sign : {1.0, -1.0}) {
    const BxVec3 c = add(base, scale(n, sign * g));
    Solution s{free_outer, free_inner, false, false};
    s.inner_free = !rotation_between(ch.inner, p, c, s.inner);
    s.outer_free = !rotation_between(ch.outer, c, q, s.outer);
    out[count++] = s;
    if (g == 0.0) break;
  }
  return count;
}

double wrap_half_turn(double degrees) {
  if (degrees <= -180.0) return degrees + 360.0;
  if (degrees > 180.0) return degrees - 360.0;
  return degrees;
}

}  // namespace

int kin_axis_index(char letter) noexcept {
  switch (letter) {
    case 'X':
      return 0;
    case 'Y':
      return 1;
    case 'Z':
      return 2;
    case 'A':
      return 3;
    case 'B':
      return 4;
    case 'C':
      return 5;
    case 'U':
      return 6;
    case 'V':
      return 7;
    case 'W':
      return 8;
    default:
      return -1;
  }
}

BxVec3 kin_rotate(const double axis[3], double degrees, const BxVec3& v) noexcept {
  return rotate_about_axis(load(axis), degrees, v);
}

BxVec3 kin_head_offset(const BxKinematics& kin, const BxVec3& v, double a1, double a2) noexcept {
  const BxVec3 inner = add(kin_rotate(kin.rot2_dir, a2, v), load(kin.pivot2_offset));
  return add(kin_rotate(kin.rot1_dir, a1, inner), load(kin.pivot1_offset));
}

bool kin_axis_is_vertical(const double direction[3]) noexcept {
  double d[3];
  if (!normalize_direction(direction, d, 1e-12)) return false;
  return std::fabs(std::fabs(-d[2]) - 1.0) < 1e-6;
}

bool normalize_direction(const double v[3], double out[3], double min_length) noexcept {
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(length >= min_length)) return false;  // also refuses a NaN length
  for (int i = 0; i < 3; ++i) out[i] = v[i] / length;
  return true;
}

BxVec3 kin_tool_direction(const BxKinematics& kin, double a1, double a2) noexcept {
  const Chain ch = orientation_chain(kin);
  const double a_outer = ch.outer_is_rot1 ? a1 : a2;
  const double a_inner = ch.outer_is_rot1 ? a2 : a1;
  const BxVec3 down{0.0, 0.0, -1.0};
  const BxVec3 inner = rotate_about_axis(ch.inner, ch.inner_sign * a_inner, down);
  return rotate_about_axis(ch.outer, ch.outer_sign * a_outer, inner);
}

extern "C" {

BX_API BxPose* bx_kin_forward(BxPose* out, const BxPose* joints, const double tool_vector[3],
                              const BxKinematics* kin) {
  return transform(out, joints, tool_vector, kin, true);
}

BX_API BxPose* bx_kin_inverse(BxPose* out, const BxPose* tip, const double tool_vector[3],
                              const BxKinematics* kin) {
  return transform(out, tip, tool_vector, kin, false);
}

BX_API BxPose* bx_kin_inverse_copy(BxPose* out, const BxPose* tip, const double tool_vector[3],
                                   const BxKinematics* kin) {
  double v[3] = {0.0, 0.0, 0.0};
  if (tool_vector != nullptr) std::copy(tool_vector, tool_vector + 3, v);
  return transform(out, tip, v, kin, false);
}

BX_API bool bx_kin_angles_from_direction(const double dir[3], const BxKinematics* kin, double previous1,
                                         double previous2, double* angle1, double* angle2, double* sin_tilt) {
  if (kin == nullptr || kin->type == kBxKinNone || dir == nullptr || angle1 == nullptr || angle2 == nullptr) {
    return false;
  }
  double unit[3];
  if (!normalize_direction(dir, unit, 1e-12)) return false;
  const BxVec3 n = load(unit);
  const double tilt = std::acos(std::clamp(-n[2], -1.0, 1.0));

  // The tilting rotary: rot2 when only rot1 is vertical, else rot1. Its
  // angle picks between the two solutions; the other one sets the azimuth.
  const bool tilt_is_rot2 = kin_axis_is_vertical(kin->rot1_dir) && !kin_axis_is_vertical(kin->rot2_dir);
  const Chain ch = orientation_chain(*kin);
  const bool tilt_is_outer = tilt_is_rot2 != ch.outer_is_rot1;
  const double prev_outer = ch.outer_is_rot1 ? previous1 : previous2;
  const double prev_inner = ch.outer_is_rot1 ? previous2 : previous1;
  // Free angles keep their previous value, expressed in chain terms.
  Solution sols[2];
  const int count =
      solve_chain(ch, {0.0, 0.0, -1.0}, n, ch.outer_sign * prev_outer, ch.inner_sign * prev_inner, sols);
  if (count == 0) return false;

  double a1[2], a2[2], tilt_angle[2];
  for (int i = 0; i < count; ++i) {
    const double outer = ch.outer_sign * sols[i].outer, inner = ch.inner_sign * sols[i].inner;
    a1[i] = ch.outer_is_rot1 ? outer : inner;
    a2[i] = ch.outer_is_rot1 ? inner : outer;
    tilt_angle[i] = tilt_is_outer ? outer : inner;
  }
  const double prev_tilt = tilt_is_rot2 ? previous2 : previous1;
  // The larger tilt angle first; the other only when strictly nearer.
  int pick = (count == 2 && tilt_angle[1] > tilt_angle[0]) ? 1 : 0;
  if (count == 2 && std::fabs(tilt_angle[1 - pick] - prev_tilt) < std::fabs(tilt_angle[pick] - prev_tilt)) {
    pick = 1 - pick;
  }
  double r1 = a1[pick], r2 = a2[pick];
  double& t = tilt_is_rot2 ? r2 : r1;
  double& azimuth = tilt_is_rot2 ? r1 : r2;
  const bool tilt_free = tilt_is_outer ? sols[pick].outer_free : sols[pick].inner_free;
  const bool azimuth_free = tilt_is_outer ? sols[pick].inner_free : sols[pick].outer_free;
  if (!tilt_free) {
    // +180 and -180 are one position: take the one nearer the previous angle.
    if (std::fabs(std::fabs(t) - 180.0) < 1e-9) {
      t = std::fabs(-180.0 - prev_tilt) < std::fabs(180.0 - prev_tilt) ? -180.0 : 180.0;
    } else {
      t = wrap_half_turn(t);
    }
  }
  if (!azimuth_free) azimuth = wrap_half_turn(azimuth);

  // Never hand back angles that point the tool elsewhere.
  if (norm(sub(kin_tool_direction(*kin, r1, r2), n)) > 1e-5) return false;
  *angle1 = r1;
  *angle2 = r2;
  if (sin_tilt != nullptr) *sin_tilt = std::fabs(std::sin(tilt));
  return true;
}

}  // extern "C"

BxPose kin_reframe(const BxPose& p, const BxKinFrame& from, const BxKinFrame& to,
                   const BxKinematics& kin) noexcept {
  if (from == to) return p;
  BxPose joints = p;
  if (from.tcp) transform(&joints, &p, from.tool_vector.data(), &kin, false);
  BxPose out = joints;
  if (to.tcp) transform(&out, &joints, to.tool_vector.data(), &kin, true);
  return out;
}

// From a block's words to where the machine goes: the modal motion a G word
// selects (with the cycle and thread words that belong to it), the target of
// the axis words in machine coordinates, and the nearest way round for
// wrapped rotary axes.
//
// An absolute target starts from the programmed point, not from the work
// position read back through the transforms: axes the block does not name
// keep their programmed value, so scaling, rotation and the tilted plane are
// applied to each point exactly once.

#include <cmath>
#include <numbers>

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/numeric.h"

using bx::interp::plane_axes;
using bx::interp::trunc_int;

namespace {

// Plane axes in (first, second) order: (X, Y), (Z, X), (Y, Z).
// Half-way values go away from zero, as std::round does.
double nearest_turns(double degrees) { return std::round(degrees / 360.0); }

}  // namespace

bool BxInterp::set_motion_mode(int32_t code, const BxBlock& b) {
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  switch (code) {
    case 0:
    case 10:
    case 20:
    case 30:
      state_.motion_mode = kBxMotionRapid + code / 10;
      state_.canned_levels_kept = false;
      return true;
    case 320:
    case 330: {
      state_.motion_mode = kBxMotionThread;
      state_.canned_levels_kept = false;
      state_.thread_is_g32 = code == 320;
      if (const BxWord* lead = b.first(code == 320 ? 'F' : 'K')) state_.thread_lead = lead->value * u;
      return true;
    }
    case 800:
      state_.motion_mode = kBxMotionNone;
      state_.m29_active = false;
      state_.canned_levels_kept = false;
      return true;
    default:
      break;
  }
  if (code == 760 && config_.lathe) return false;
  if (code != 730 && code != 740 && code != 760 && (code < 810 || code > 890)) return false;
  state_.motion_mode = kBxMotionCanned;
  bx::interp::store_cycle_words(state_, b);
  return true;
}

BxPose BxInterp::target_from_words(const BxBlock& b) const {
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  const double d = config_.lathe && state_.diameter_mode ? 0.5 : 1.0;
  const BxWord* x = b.first('X');
  const BxWord* y = b.first('Y');
  const BxWord* z = b.first('Z');

  if (state_.distance_mode == 1) return incremental_target(b, u, d);

  BxPose p = programmed_point();
  if (state_.polar_active && (x != nullptr || y != nullptr)) {
    int f = 0, s = 1;
    plane_axes(state_.plane, f, s);
    const double rel_f = pose_axis(p, f) - pose_axis(state_.polar_origin, f);
    const double rel_s = pose_axis(p, s) - pose_axis(state_.polar_origin, s);
    // A word the block leaves out keeps its polar value: a Y-only block
    // turns at the same radius, an X-only block keeps the angle.
    const double radius = x != nullptr ? x->value * u : std::hypot(rel_f, rel_s);
    const double angle = y != nullptr ? y->value * std::numbers::pi / 180.0 : std::atan2(rel_s, rel_f);
    pose_axis(p, f) = pose_axis(state_.polar_origin, f) + radius * std::cos(angle);
    pose_axis(p, s) = pose_axis(state_.polar_origin, s) + radius * std::sin(angle);
    if (z != nullptr) p.z = z->value * u;
    if (const BxWord* w = b.first('A')) p.a = w->value;
    if (const BxWord* w = b.first('B')) p.b = w->value;
    if (const BxWord* w = b.first('C')) p.c = w->value;
  } else {
    if (x != nullptr) p.x = x->value * u * d;
    if (y != nullptr) p.y = y->value * u;
    if (z != nullptr) p.z = z->value * u;
    if (const BxWord* w = b.first('A')) p.a = w->value;
    if (const BxWord* w = b.first('B')) p.b = w->value;
    if (const BxWord* w = b.first('C')) p.c = w->value;
    if (const BxWord* w = b.first('U')) p.u = w->value * u;
    if (const BxWord* w = b.first('V')) p.v = w->value * u;
    if (const BxWord* w = b.first('W')) p.w = w->value * u;
    if (state_.tilted_active) {
      const std::array<double, 9>& m = state_.tilted_matrix;
      const double px = p.x, py = p.y, pz = p.z;
      p.x = m[0] * px + m[1] * py + m[2] * pz + state_.tilted_origin.x;
      p.y = m[3] * px + m[4] * py + m[5] * pz + state_.tilted_origin.y;
      p.z = m[6] * px + m[7] * py + m[8] * pz + state_.tilted_origin.z;
    }
  }
  apply_program_transform(p);
  BxPose target = work_to_machine(state_, p);
  unwrap_rotary(target);
  return target;
}

BxPose BxInterp::incremental_target(const BxBlock& b, double u, double d) const {
  double dx = b.value_or('X', 0.0) * u * d;
  double dy = b.value_or('Y', 0.0) * u;
  double dz = b.value_or('Z', 0.0) * u;
  if (state_.scaling_active) {
    dx *= state_.scale_x;
    dy *= state_.scale_y;
    dz *= state_.scale_z;
  }
  if (state_.rotation_active) {
    double delta[3] = {dx, dy, dz};
    int f = 0, s = 1;
    plane_axes(state_.plane, f, s);
    const double a = state_.rotation_angle * std::numbers::pi / 180.0;
    const double first = delta[f], second = delta[s];
    delta[f] = first * std::cos(a) - second * std::sin(a);
    delta[s] = second * std::cos(a) + first * std::sin(a);
    dx = delta[0], dy = delta[1], dz = delta[2];
  }
  BxPose t = state_.machine_pos;
  t.x += dx;
  t.y += dy;
  t.z += dz;
  t.a += b.value_or('A', 0.0);
  t.b += b.value_or('B', 0.0);
  t.c += b.value_or('C', 0.0);
  t.u += b.value_or('U', 0.0) * u;
  t.v += b.value_or('V', 0.0) * u;
  t.w += b.value_or('W', 0.0) * u;
  return t;
}

// The programmed point of the current position: the work position with the
// program transform and the tilted plane taken back off.
BxPose BxInterp::programmed_point() const {
  BxPose p = undo_program_transform(state_.work_pos);
  if (state_.tilted_active) {
    const std::array<double, 9>& m = state_.tilted_matrix;
    const double rx = p.x - state_.tilted_origin.x;
    const double ry = p.y - state_.tilted_origin.y;
    const double rz = p.z - state_.tilted_origin.z;
    // The plane's matrix is a rotation: its transpose takes it back.
    p.x = m[0] * rx + m[3] * ry + m[6] * rz;
    p.y = m[1] * rx + m[4] * ry + m[7] * rz;
    p.z = m[2] * rx + m[5] * ry + m[8] * rz;
  }
  return p;
}

void BxInterp::unwrap_rotary(BxPose& p) const {
  const bool wrapped[3] = {config_.wrapped_a, config_.wrapped_b, config_.wrapped_c};
  for (int i = 0; i < 3; ++i) {
    if (!wrapped[i]) continue;
    const double c = pose_axis(state_.machine_pos, 3 + i);
    const double delta = pose_axis(p, 3 + i) - c;
    pose_axis(p, 3 + i) = c + delta - nearest_turns(delta) * 360.0;
  }
}

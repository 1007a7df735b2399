// Work (program) coordinates to machine coordinates and back: the offset in
// use, the G52 shift, then G92, then the tool length offset (unless the tool
// centre point is controlled); the program transform of G51 scaling and G68
// rotation; where the machine stands now. Also the interpreter's own position
// bookkeeping on the sink.

#include <cmath>
#include <numbers>

#include "interp/interp.h"
#include "interp/planner_link.h"
#include "planner/planner.h"

const BxPose& BxInterp::offset_in_use(const BxInterpState& s) const {
  if (s.ext_wcs >= 1 && s.ext_wcs < kBxExtWorkOffsetCount) return s.ext_wcs_offsets[s.ext_wcs];
  const int k = s.active_wcs >= 0 && s.active_wcs < kBxWorkOffsetCount ? s.active_wcs : 0;
  return s.wcs_offsets[k];
}

BxPose BxInterp::work_to_machine(const BxInterpState& s, const BxPose& w) const {
  const BxPose& off = offset_in_use(s);
  BxPose m;
  for (int a = 0; a < kBxAxisCount; ++a) pose_axis(m, a) = pose_axis(w, a) + pose_axis(off, a);
  m.x += s.g52_offset.x;
  m.y += s.g52_offset.y;
  m.z += s.g52_offset.z;
  if (s.g92_active) {
    m.x += s.g92_offset.x;
    m.y += s.g92_offset.y;
    m.z += s.g92_offset.z;
  }
  if (s.tlo_mode != 0 && !s.tcp_active) {
    m.x += s.tlo_offset.x;
    m.y += s.tlo_offset.y;
    m.z += s.tlo_offset.z;
  }
  return m;
}

BxPose BxInterp::machine_to_work(const BxInterpState& s, const BxPose& m) const {
  const BxPose& off = offset_in_use(s);
  BxPose w;
  for (int a = 0; a < kBxAxisCount; ++a) pose_axis(w, a) = pose_axis(m, a) - pose_axis(off, a);
  w.x -= s.g52_offset.x;
  w.y -= s.g52_offset.y;
  w.z -= s.g52_offset.z;
  if (s.g92_active) {
    w.x -= s.g92_offset.x;
    w.y -= s.g92_offset.y;
    w.z -= s.g92_offset.z;
  }
  if (s.tlo_mode != 0 && !s.tcp_active) {
    w.x -= s.tlo_offset.x;
    w.y -= s.tlo_offset.y;
    w.z -= s.tlo_offset.z;
  }
  return w;
}

namespace {

// The rotation plane's two axes: (X, Y) for G17, (Z, X) for G18, (Y, Z) for
// G19; any other value counts as G17.
void rotation_axes(int32_t plane, int& a, int& b) {
  a = plane == 1 ? 2 : plane == 2 ? 1 : 0;
  b = plane == 1 ? 0 : plane == 2 ? 2 : 1;
}

}  // namespace

BxPose BxInterp::apply_program_transform(BxPose& p) const {
  const BxInterpState& s = state_;
  if (s.scaling_active) {
    p.x = (p.x - s.scaling_centre.x) * s.scale_x + s.scaling_centre.x;
    p.y = (p.y - s.scaling_centre.y) * s.scale_y + s.scaling_centre.y;
    p.z = (p.z - s.scaling_centre.z) * s.scale_z + s.scaling_centre.z;
  }
  if (s.rotation_active) {
    int a = 0, b = 1;
    rotation_axes(s.plane, a, b);
    const double t = s.rotation_angle * std::numbers::pi / 180.0;
    const double da = pose_axis(p, a) - pose_axis(s.rotation_centre, a);
    const double db = pose_axis(p, b) - pose_axis(s.rotation_centre, b);
    pose_axis(p, a) = pose_axis(s.rotation_centre, a) + da * std::cos(t) - db * std::sin(t);
    pose_axis(p, b) = pose_axis(s.rotation_centre, b) + da * std::sin(t) + db * std::cos(t);
  }
  return p;
}

BxPose BxInterp::undo_program_transform(BxPose p) const {
  const BxInterpState& s = state_;
  if (s.rotation_active) {
    int a = 0, b = 1;
    rotation_axes(s.plane, a, b);
    const double t = s.rotation_angle * std::numbers::pi / 180.0;
    const double da = pose_axis(p, a) - pose_axis(s.rotation_centre, a);
    const double db = pose_axis(p, b) - pose_axis(s.rotation_centre, b);
    pose_axis(p, a) = pose_axis(s.rotation_centre, a) + da * std::cos(t) + db * std::sin(t);
    pose_axis(p, b) = pose_axis(s.rotation_centre, b) - da * std::sin(t) + db * std::cos(t);
  }
  if (s.scaling_active) {
    // A zero factor folds the axis onto its centre: no way back, the value
    // stays as it reads.
    if (s.scale_x != 0) p.x = (p.x - s.scaling_centre.x) / s.scale_x + s.scaling_centre.x;
    if (s.scale_y != 0) p.y = (p.y - s.scaling_centre.y) / s.scale_y + s.scaling_centre.y;
    if (s.scale_z != 0) p.z = (p.z - s.scaling_centre.z) / s.scale_z + s.scaling_centre.z;
  }
  return p;
}

BxPose BxInterp::current_machine_pose() const {
  if (planner_ == nullptr || bx::interp::planner_motion_pending(planner_)) return state_.machine_pos;
  BxPose pose = bx::interp::planner_commanded_position(planner_);
  const uint32_t known = planner_->driver_known_mask();
  if (known != 0) {
    const BxPose driver = planner_->driver_position();
    for (int a = 0; a < kBxAxisCount; ++a) {
      if ((known & (1u << a)) != 0) pose_axis(pose, a) = pose_axis(driver, a);
    }
  }
  return pose;
}

void BxInterp::set_work_offset_to_sink() {
  if (sink_ == nullptr) return;
  BxPose total;
  for (int a = 0; a < kBxAxisCount; ++a) {
    pose_axis(total, a) = pose_axis(state_.machine_pos, a) - pose_axis(state_.work_pos, a);
  }
  sink_->set_work_offset(total);
}

void BxInterp::publish_work_offset() {
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
  if (sink_ != nullptr) sink_->offsets_changed(state_.machine_pos, state_.machine_pos);
}

void BxInterp::sync_position() {
  if (planner_ == nullptr) return;
  BxStateGuard guard(state_lock_);
  // The planner commands joints; under tool-centre-point control the
  // machine position is the tip they hold.
  state_.machine_pos =
      kin_reframe(bx::interp::planner_commanded_position(planner_), BxKinFrame{}, tcp_frame(), kinematics);
  publish_work_offset();
}

BxKinFrame BxInterp::tcp_frame() const {
  const BxPose& t = state_.tlo_offset;
  return {state_.tcp_active, {-t.x, -t.y, -t.z}};
}

// Turning tool-centre-point control on or off, or changing the tool under it,
// moves nothing: the machine stands where it stood, and its position now
// reads as what the new state makes of those joints.
void BxInterp::follow_tcp_frame(const BxKinFrame& was) {
  const BxKinFrame now = tcp_frame();
  if (now == was) return;
  state_.machine_pos = kin_reframe(state_.machine_pos, was, now, kinematics);
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
}

void BxInterp::css_to_sink() {
  if (sink_ == nullptr) return;
  if (state_.css_active != 0) {
    const double per_minute = state_.units == Inches ? 304.8 : 1000.0;
    sink_->set_css(state_.css_surface_speed * per_minute, state_.css_max_rpm);
  } else {
    sink_->set_css(0.0, 0.0);
  }
}

bool BxInterp::planner_tcp() const {
  return state_.tcp_active && config_.tcp_in_tp && kinematics.type != kBxKinNone;
}

void BxInterp::set_soft_limits(int axis, double min, double max) {
  if (axis < 0 || axis >= kBxAxisCount) return;
  BxStateGuard guard(state_lock_);
  soft_limit_min[axis] = min;
  soft_limit_max[axis] = max;
  soft_limit_axis_enabled[axis] = max > min;
}

void BxInterp::apply_plate_angle() {
  state_.rotation_centre = BxPose();
  state_.rotation_angle = last_plate_angle;
  state_.rotation_active = std::fabs(last_plate_angle) > 1e-9;
}

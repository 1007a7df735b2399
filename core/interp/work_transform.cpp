// Work (program) coordinates to machine coordinates and back: the offset in
// use, then G92, then the tool length offset (unless the tool centre point is
// controlled). Also the interpreter's own position bookkeeping on the sink.

#include <cmath>

#include "interp/interp.h"
#include "interp/planner_link.h"

const BxPose& BxInterp::offset_in_use(const BxInterpState& s) const {
  if (s.ext_wcs >= 1 && s.ext_wcs < kBxExtWorkOffsetCount) return s.ext_wcs_offsets[s.ext_wcs];
  const int k = s.active_wcs >= 0 && s.active_wcs < kBxWorkOffsetCount ? s.active_wcs : 0;
  return s.wcs_offsets[k];
}

BxPose BxInterp::work_to_machine(const BxInterpState& s, const BxPose& w) const {
  const BxPose& off = offset_in_use(s);
  BxPose m;
  for (int a = 0; a < kBxAxisCount; ++a) pose_axis(m, a) = pose_axis(w, a) + pose_axis(off, a);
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
  state_.machine_pos = bx::interp::planner_commanded_position(planner_);
  publish_work_offset();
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

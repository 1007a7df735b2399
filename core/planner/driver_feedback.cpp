// What the motion driver reports back: actual motor positions and velocities
// (turned into axis values through the motor map, the exact inverse of the
// motor command), the position it takes over when enabling or homing, and
// the speed estimates the cycle derives from both poses.

#include <algorithm>
#include <cmath>

#include "planner/planner.h"

namespace {

const BxMotorMap* master_entry(const std::vector<BxMotorMap>& map, int motor) {
  for (const BxMotorMap& m : map) {
    if (m.motor_idx == motor && m.is_master) return &m;
  }
  return nullptr;
}

double median3(const double s[3]) {
  return std::max(std::min(s[0], s[1]), std::min(std::max(s[0], s[1]), s[2]));
}

void push_sample(double s[3], double v) {
  s[0] = s[1];
  s[1] = s[2];
  s[2] = std::isfinite(v) ? v : 0.0;
}

double norm3(double a, double b, double c) { return std::sqrt(a * a + b * b + c * c); }

}  // namespace

// command = (axis * scale + offset) * counts_per_unit, negated when reversed;
// a zero counts_per_unit or scale is taken as 1 (it would map every axis
// value onto one count).
double BxTP::axis_from_motor(const BxMotorMap& m, double position) noexcept {
  if (!std::isfinite(position)) return std::numeric_limits<double>::quiet_NaN();
  double v = m.reverse_direction ? -position : position;
  v /= m.counts_per_unit != 0.0 ? m.counts_per_unit : 1.0;
  v -= m.offset;
  v /= m.scale != 0.0 ? m.scale : 1.0;
  return v;
}

void BxTP::set_motor_position(int motor, double position) {
  const BxMotorMap* m = master_entry(motor_map_, motor);
  if (m == nullptr || m->axis_idx < 0 || m->axis_idx >= kBxAxisCount) return;
  const double v = axis_from_motor(*m, position);
  if (!std::isfinite(v)) return;
  driver_pos_[static_cast<size_t>(m->axis_idx)].store(v, std::memory_order_relaxed);
  driver_known_mask_.fetch_or(1u << m->axis_idx, std::memory_order_acq_rel);
}

// Velocities have no offset: only direction, counts and scale invert.
void BxTP::set_motor_velocity(int motor, double velocity) {
  const BxMotorMap* m = master_entry(motor_map_, motor);
  if (m == nullptr || m->axis_idx < 0 || m->axis_idx >= kBxAxisCount || !std::isfinite(velocity)) return;
  double v = m->reverse_direction ? -velocity : velocity;
  v /= m->counts_per_unit != 0.0 ? m->counts_per_unit : 1.0;
  v /= m->scale != 0.0 ? m->scale : 1.0;
  driver_vel_[static_cast<size_t>(m->axis_idx)].store(v, std::memory_order_relaxed);
  driver_vel_valid_.store(true, std::memory_order_release);
}

BxPose BxTP::driver_position() const {
  BxPose p;
  for (int i = 0; i < kBxAxisCount; ++i) pose_axis(p, i) = driver_pos_[static_cast<size_t>(i)].load();
  return p;
}

void BxTP::sync_motor_position(int motor, double position) {
  const BxMotorMap* m = master_entry(motor_map_, motor);
  if (m == nullptr || m->axis_idx < 0 || m->axis_idx >= kBxAxisCount) return;
  const double v = axis_from_motor(*m, position);
  if (!std::isfinite(v)) return;
  std::lock_guard exec(exec_mutex_);
  const int axis = m->axis_idx;
  pose_axis(exec_.pose, axis) = v;
  pose_axis(exec_.tool_pose, axis) = v;
  pose_axis(exec_.jog_pose, axis) = v;
  pose_axis(exec_.sample_pose, axis) = v;
  // Planned segments keep their path; the next one converted starts from the
  // new position only while nothing is planned before it.
  if (segments_.empty()) plan_from_joints(exec_.pose);
  forget_joint_history();
  published_pose_.store(exec_.pose);
}

bool BxTP::last_segment_feed(double* feed, double* limit) const {
  if (planned_count_.load(std::memory_order_acquire) == 0) return false;
  if (feed) *feed = exec_feed_.load(std::memory_order_relaxed);
  if (limit) *limit = exec_vmax_.load(std::memory_order_relaxed);
  return true;
}

void BxTP::reset_speed_samples() noexcept {
  exec_.sample_pose = exec_.tool_pose;
  exec_.sample_driver = driver_position();
  for (int i = 0; i < 3; ++i) exec_.cmd_samples[i] = exec_.act_samples[i] = exec_.rot_samples[i] = 0.0;
  commanded_feed_.store(0.0, std::memory_order_relaxed);
  actual_feed_.store(0.0, std::memory_order_relaxed);
  rotary_feed_.store(0.0, std::memory_order_relaxed);
}

// Step 10: medians of the last three per-cycle speeds, so one odd cycle
// (a resend, a carried segment end) does not show.
void BxTP::update_speed_estimates() noexcept {
  const double g = cycle_time();
  if (!(g > 0.0)) return;
  const BxPose& p = exec_.tool_pose;
  const BxPose& q = exec_.sample_pose;
  push_sample(exec_.cmd_samples, norm3(p.x - q.x, p.y - q.y, p.z - q.z) / g);
  push_sample(exec_.rot_samples, norm3(p.a - q.a, p.b - q.b, p.c - q.c) / g);
  exec_.sample_pose = p;
  if (driver_vel_valid_.load(std::memory_order_acquire)) {
    const double vx = driver_vel_[0].load(std::memory_order_relaxed);
    const double vy = driver_vel_[1].load(std::memory_order_relaxed);
    const double vz = driver_vel_[2].load(std::memory_order_relaxed);
    actual_feed_.store(norm3(vx, vy, vz), std::memory_order_relaxed);
  } else {
    const BxPose d = driver_position();
    const BxPose& e = exec_.sample_driver;
    push_sample(exec_.act_samples, norm3(d.x - e.x, d.y - e.y, d.z - e.z) / g);
    exec_.sample_driver = d;
    actual_feed_.store(median3(exec_.act_samples), std::memory_order_relaxed);
  }
  commanded_feed_.store(median3(exec_.cmd_samples), std::memory_order_relaxed);
  rotary_feed_.store(median3(exec_.rot_samples), std::memory_order_relaxed);
}

// Jogging axes continuously or by a step, and hand-wheel (MPG) counts. Host
// threads leave their requests in per-axis atomics; the cycle moves the axes
// of the planner pose directly while nothing is planned, ramping at each
// axis's acceleration and braking before soft limits. A jog never mixes with
// program motion: it is refused while a program's motion is pending.

#include <algorithm>
#include <cmath>

#include "planner/planner.h"

namespace {

double jog_fraction(double fraction) { return fraction > 0.0 ? std::min(fraction, 1.0) : 0.0; }

// Raised before the mode, so a cycle that sees the mode sees the flag too.
void enter_mpg_mode(BxTPJogAxis& j) {
  if (j.mpg_mode.load()) return;
  j.mpg_entered.store(true);
  j.mpg_mode.store(true);
}

// The highest speed from which an axis d away (d above 0) comes to rest
// exactly on the spot, its speed falling by at most dv a cycle of g seconds:
// at v it covers v g this cycle, then (v - dv) g, (v - 2 dv) g ... while above
// 0. Whole braking cycles n cover dv g n (n + 1) / 2; between those distances
// the speed grows linearly with d. (The continuous curve sqrt(2 A d) stays
// above this and arrives with speed left.)
double arrival_speed(double d, double dv, double g) {
  const double n = std::floor(std::sqrt(2.0 * d / (dv * g) + 0.25) - 0.5);
  return d / (g * (n + 1.0)) + n * dv / 2.0;
}

}  // namespace

// The axis's velocity limit in *velocity, or true when a jog is refused.
bool BxTP::jog_refused(int axis, double* velocity) const {
  if (axis < 0 || axis >= kBxAxisCount) return true;
  const BxAxisConfig& cfg = axes_[static_cast<size_t>(axis)];
  const double v = cfg.max_velocity > 0.0 ? cfg.max_velocity : max_velocity_.load();
  const double a = cfg.max_accel > 0.0 ? cfg.max_accel : max_accel_.load();
  if (!(v > 0.0) || !(a > 0.0)) return true;
  if (motion_pending() || probe_slot_.pending()) return true;
  *velocity = v;
  return false;
}

void BxTP::mark_jogging() {
  uint32_t state = jog_state_.load(std::memory_order_relaxed);
  while (!jog_state_.compare_exchange_weak(state, (state + 2u) | 1u, std::memory_order_acq_rel)) {
  }
}

bool BxTP::jog_start(int axis, int direction, double fraction) {
  double v = 0.0;
  if (jog_refused(axis, &v)) return false;
  BxTPJogAxis& j = jog_[static_cast<size_t>(axis)];
  j.mpg_mode.store(false);
  j.mpg_pending.store(0.0);
  const double speed = jog_fraction(fraction) * v;
  j.target_velocity.store(direction < 0 ? -speed : speed);
  mark_jogging();
  return true;
}

bool BxTP::jog_step(int axis, double distance, double fraction) {
  double v = 0.0;
  if (jog_refused(axis, &v) || !std::isfinite(distance)) return false;
  BxTPJogAxis& j = jog_[static_cast<size_t>(axis)];
  enter_mpg_mode(j);
  j.mpg_pending.fetch_add(distance);
  const double speed = jog_fraction(fraction) * v;
  j.target_velocity.store(distance < 0.0 ? -speed : speed);
  mark_jogging();
  return true;
}

void BxTP::jog_stop() {
  for (BxTPJogAxis& j : jog_) {
    j.target_velocity.store(0.0);
    j.mpg_pending.store(0.0);
    j.mpg_mode.store(false);
  }
}

bool BxTP::mpg_counts(int axis, int counts, double units_per_count, double fraction) {
  if (counts == 0 || !(units_per_count > 0.0) || !std::isfinite(units_per_count) || !axis_has_limits(axis))
    return false;
  double v = 0.0;
  if (jog_refused(axis, &v)) return false;
  BxTPJogAxis& j = jog_[static_cast<size_t>(axis)];
  const double speed = jog_fraction(fraction) * v;
  // At most the distance of 0.3 s at the jog speed (one count at least);
  // counts beyond it are dropped.
  const double cap = std::max(speed * 0.3, units_per_count);
  double old = j.mpg_pending.load();
  double next = 0.0;
  do {
    next = std::clamp(old + counts * units_per_count, -cap, cap);
  } while (!j.mpg_pending.compare_exchange_weak(old, next));
  const double delta = next - old;
  if (delta == 0.0) return false;
  enter_mpg_mode(j);
  j.target_velocity.store(delta < 0.0 ? -speed : speed);
  mark_jogging();
  return true;
}

double BxTP::mpg_pending(int axis) const {
  if (axis < 0 || axis >= kBxAxisCount) return 0.0;
  return jog_[static_cast<size_t>(axis)].mpg_pending.load();
}

void BxTP::reset_jog_axes() noexcept {
  for (BxTPJogAxis& j : jog_) {
    j.target_velocity.store(0.0);
    j.mpg_pending.store(0.0);
    j.mpg_mode.store(false);
    j.velocity = 0.0;
    j.mpg_entered.store(false);
    j.settling = false;
  }
  jog_state_.fetch_and(~1u, std::memory_order_acq_rel);
}

// One axis for one cycle; true when it moved. *busy becomes true when the
// axis still moves or has something left to do.
bool BxTP::jog_axis(int axis, double g, bool hold, bool* busy) noexcept {
  BxTPJogAxis& j = jog_[static_cast<size_t>(axis)];
  const BxAxisConfig& cfg = axes_[static_cast<size_t>(axis)];
  const double a = cfg.max_accel > 0.0 ? cfg.max_accel : max_accel_.load(std::memory_order_relaxed);
  const double step_accel = a > 0.0 ? a * g : 0.0;
  const double v_before = j.velocity;
  const double target = j.target_velocity.load(std::memory_order_relaxed);
  const bool mpg = j.mpg_mode.load(std::memory_order_acquire);
  // A step or count given while a continuous jog still moves the axis counts
  // from where the axis comes to rest: it brakes first, as after a jog stop,
  // instead of stopping dead or running past and coming back.
  if (mpg && j.mpg_entered.load(std::memory_order_relaxed) && j.mpg_entered.exchange(false) &&
      v_before != 0.0)
    j.settling = true;
  if (!mpg) j.settling = false;
  const bool toward = mpg && !j.settling;
  const double pending = toward ? j.mpg_pending.load(std::memory_order_relaxed) : 0.0;
  double want = mpg ? 0.0 : target;
  if (pending != 0.0 && step_accel > 0.0) {
    const double limit = std::min(std::fabs(target), arrival_speed(std::fabs(pending), step_accel, g));
    want = std::copysign(limit, pending);
  }
  if (hold) want = 0.0;  // feed hold: brake, keep the request
  double v = v_before < want ? std::min(want, v_before + step_accel) : std::max(want, v_before - step_accel);
  double& pos = pose_axis(exec_.pose, axis);
  const bool limits = soft_limits_enabled() && axis_referenced(axis) && cfg.min_limit < cfg.max_limit;
  bool stopped = false;
  if (limits && v != 0.0) {
    // Brake toward the limit ahead.
    const double w = v > 0.0 ? cfg.max_limit - pos : pos - cfg.min_limit;
    if (w >= 0.0) {
      const double half = step_accel / 2.0;
      const double cap =
          std::max(std::fabs(v_before) - step_accel, std::sqrt(2.0 * a * w + half * half) - half);
      if (std::fabs(v) > cap) v = std::copysign(cap, v);
      stopped = v == 0.0;  // at rest on the limit: asked further, it stays
    }
  }
  double step = v * g;
  if (pending != 0.0 && step * pending > 0.0 && std::fabs(step) >= std::fabs(pending) * (1.0 - 1e-9)) {
    // Land on the spot and rest there from the next cycle on, unless that
    // changes the speed by more than the acceleration allows: then the axis
    // runs past and comes back.
    const double landing = pending / g;
    const double slack = step_accel * (1.0 + 1e-9);
    if (std::fabs(landing) <= slack && std::fabs(landing - v_before) <= slack) {
      step = pending;
      v = 0.0;
    }
  }
  double next = pos + step;
  if (limits &&
      ((step > 0.0 && next > cfg.max_limit + 1e-9) || (step < 0.0 && next < cfg.min_limit - 1e-9))) {
    const double limit = step > 0.0 ? cfg.max_limit : cfg.min_limit;
    const bool beyond = step > 0.0 ? pos > limit : pos < limit;
    next = beyond ? pos : limit;
    step = next - pos;
    v = 0.0;
    stopped = true;
  } else if (toward && step != 0.0) {
    j.mpg_pending.fetch_sub(step, std::memory_order_relaxed);
  }
  if (stopped) {
    j.target_velocity.store(0.0, std::memory_order_relaxed);
    j.mpg_pending.store(0.0, std::memory_order_relaxed);
  }
  pos = next;
  j.velocity = v;
  if (v == 0.0) j.settling = false;  // at rest: a waiting step starts
  // Left to do: a continuous request, or a distance to go at a speed above 0.
  const double speed = j.target_velocity.load(std::memory_order_relaxed);
  const bool request =
      step_accel > 0.0 && speed != 0.0 && (!mpg || j.mpg_pending.load(std::memory_order_relaxed) != 0.0);
  if (v != 0.0 || request) *busy = true;
  return step != 0.0;
}

// Step 9: jog while nothing else is to be done; true when an axis moved.
bool BxTP::run_jog() noexcept {
  const uint32_t state = jog_state_.load(std::memory_order_acquire);
  if ((state & 1u) == 0) return false;
  if (!segments_.empty() || !queue_empty_.load(std::memory_order_acquire) || fence_active_.load() ||
      probe_slot_.pending()) {
    return false;
  }
  // Under feed hold a moving jog brakes at its acceleration and then waits.
  const bool hold = feed_hold_.load(std::memory_order_relaxed);
  const double g = cycle_time();
  bool moved = false;
  bool busy = false;
  for (int axis = 0; axis < kBxAxisCount; ++axis) moved = jog_axis(axis, g, hold, &busy) || moved;
  if (hold && !moved) return false;
  if (moved) {
    exec_.motion_code = kMotionFeed;
    exec_.line = 0;
    exec_.output_ratio = 0.0;
    exec_.tool_pose = exec_.pose;
    exec_.jog_pose = exec_.pose;
    plan_from_joints(exec_.pose);  // the next move starts where the jog left the machine
    return true;
  }
  // An axis at rest for a cycle while it turns back or before its step
  // starts still has work: the jog goes on.
  if (busy) return false;
  // Nothing left: the jog ends, unless a host started one meanwhile.
  uint32_t expected = state;
  jog_state_.compare_exchange_strong(expected, state & ~1u, std::memory_order_acq_rel);
  return false;
}

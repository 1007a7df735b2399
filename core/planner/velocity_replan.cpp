// The limits and front progress the speed planning reads, and when the
// per-cycle update re-plans (the work itself is BxSpeedReplan's). The caps
// that only geometry and settings decide are kept on each segment and worked
// out again only for segments that changed; an override change redoes the
// speed caps and the two passes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "planner/planner.h"

namespace {

// A changed override, or one that rose back through the stop threshold; a
// NaN never equals, so it counts as changed.
bool override_changed(double applied, double now) {
  return !(applied == now) || (applied < kBxMinOverride && now >= kBxMinOverride);
}

}  // namespace

BxVelocityLimits BxTP::velocity_limits() const noexcept {
  BxVelocityLimits lim;
  lim.feed_override = fro_.load(std::memory_order_relaxed);
  lim.rapid_override = rapid_override_.load(std::memory_order_relaxed);
  lim.rotary_override = rotary_override_.load(std::memory_order_relaxed);
  lim.global_velocity = max_velocity_.load(std::memory_order_relaxed);
  lim.global_accel = max_accel_.load(std::memory_order_relaxed);
  lim.max_accel = lim.global_accel;
  lim.junction_deviation = cycle_config_.junction_deviation;
  for (int i = 0; i < kBxAxisCount; ++i) {
    lim.axis_max_velocity[i] = axes_[static_cast<size_t>(i)].max_velocity;
    lim.axis_max_accel[i] = axes_[static_cast<size_t>(i)].max_accel;
  }
  lim.cycle_time = cycle_time();
  if (kinematics_.type != kBxKinNone) lim.kinematics = &kinematics_;
  return lim;
}

BxFrontProgress BxTP::front_progress() const noexcept {
  return BxFrontProgress{exec_.seg_elapsed, exec_.seg_distance, exec_.path_speed};
}

void BxTP::mark_changed(size_t index) noexcept {
  exec_.speeds.segments_changed(index);
  exec_.path_from = std::min(exec_.path_from, index);
  exec_.floor_count = std::min(exec_.floor_count, index);
  exec_.ahead_count = std::min(exec_.ahead_count, index);
}

// Step 5: re-plan when planning changed the list or an override changed; a
// change to every segment is spread over the following cycles.
void BxTP::replan_if_needed() noexcept {
  const double fro = fro_.load(std::memory_order_relaxed);
  const double rapid = rapid_override_.load(std::memory_order_relaxed);
  const double rotary = rotary_override_.load(std::memory_order_relaxed);
  const bool overrides = !segments_.empty() && (override_changed(exec_.applied_fro, fro) ||
                                                override_changed(exec_.applied_rapid, rapid) ||
                                                override_changed(exec_.applied_rotary, rotary));
  if (overrides) {
    exec_.applied_fro = fro;
    exec_.applied_rapid = rapid;
    exec_.applied_rotary = rotary;
    exec_.speeds.limits_changed(false);
  }
  const bool fresh = overrides || exec_.settings_changed;
  exec_.settings_changed = false;
  if (exec_.speeds.pending()) exec_.speeds.run(segments_, velocity_limits(), front_progress(), fresh);
  replan_spread_.store(exec_.speeds.spreading(), std::memory_order_release);
}

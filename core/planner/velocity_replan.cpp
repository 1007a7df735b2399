// Re-planning the speeds of the planned segments. The caps that only geometry
// and settings decide (speed caps, accelerations, corner caps) are kept on
// each segment and computed again only for segments that changed; an
// override change then costs one pass of minimums and the two velocity
// passes. When only the newest segments changed, the forward pass runs over
// them alone and the backward pass walks back only until entry speeds stop
// changing. The passes work in squared speeds, so they take no square roots.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "planner/planner.h"

namespace {

double squared_cap(double v) { return v > 0.0 ? v * v : 0.0; }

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
  return lim;
}

BxFrontProgress BxTP::front_progress() const noexcept {
  return BxFrontProgress{exec_.seg_elapsed, exec_.seg_distance, exec_.path_speed};
}

void BxTP::mark_changed(size_t index) noexcept {
  exec_.replan = true;
  exec_.caps_from = std::min(exec_.caps_from, index);
}

void BxTP::replan_velocities() noexcept {
  const size_t m = segments_.size();
  if (m == 0) return;
  const BxVelocityLimits lim = velocity_limits();
  const size_t caps_from = std::min(exec_.caps_from, m);
  for (size_t i = caps_from; i < m; ++i)
    segment_caps(segments_[i], lim, &segments_[i].v_cap, &segments_[i].a_max);
  for (size_t j = std::max<size_t>(caps_from, 1); j < m; ++j)
    segments_[j].corner_cap = junction_corner_cap(segments_[j - 1], segments_[j], lim);

  // The changed tail alone when only new segments came (the front untouched).
  const bool whole = exec_.replan_all || caps_from == 0;
  const size_t from = whole ? 0 : caps_from;
  for (size_t i = from; i < m; ++i)
    segments_[i].v_max = capped_feed_speed(segments_[i], lim, segments_[i].v_cap);

  const BxFrontProgress front = front_progress();
  const bool running = front.elapsed > 1e-12;
  const double front_left = std::max(0.0, segments_[0].length - front.travelled);
  segments_[0].fwd_sq = segments_[0].plan_sq = segments_[0].v_entry * segments_[0].v_entry;
  for (size_t j = std::max<size_t>(from, 1); j < m; ++j) {
    BxTPSegment& n = segments_[j];
    const BxTPSegment& p = segments_[j - 1];
    const double cap = squared_cap(std::min({p.v_max, n.v_max, n.corner_cap}));
    const double reach = (j == 1 && running) ? 2.0 * p.a_max * front_left + front.speed * front.speed
                                             : 2.0 * p.a_max * p.length + p.fwd_sq;
    n.fwd_sq = std::min(cap, reach);
  }
  double next_sq = 0.0;  // the newest segment ends at rest
  segments_[m - 1].v_exit = 0.0;
  for (size_t j = m - 1; j >= 1; --j) {
    BxTPSegment& n = segments_[j];
    const double v_sq = std::min(n.fwd_sq, 2.0 * n.a_max * n.length + next_sq);
    if (j < from && v_sq == n.plan_sq) break;  // settled: nothing before it changes
    n.plan_sq = v_sq;
    n.v_entry = std::sqrt(std::max(0.0, v_sq));
    segments_[j - 1].v_exit = n.v_entry;
    next_sq = v_sq;
  }

  // Never below what the machine reaches when braking from where it is now
  // (an override cut to 0 brings it to rest at its acceleration); junctions
  // raised last time and no longer are get their planned speed back.
  double floor = lowest_speed_after(segments_[0].a_max, front_left, front.speed);
  size_t j = 1;
  for (; j < m && (floor > 0.0 || j < exec_.floor_extent); ++j) {
    BxTPSegment& n = segments_[j];
    n.v_entry = std::max(std::sqrt(std::max(0.0, n.plan_sq)), floor);
    segments_[j - 1].v_exit = n.v_entry;
    floor = lowest_speed_after(n.a_max, n.length, floor);
  }
  exec_.floor_extent = j;
}

// Step 5: re-plan when planning changed the list or an override changed.
void BxTP::replan_if_needed() noexcept {
  const double fro = fro_.load(std::memory_order_relaxed);
  const double rapid = rapid_override_.load(std::memory_order_relaxed);
  const double rotary = rotary_override_.load(std::memory_order_relaxed);
  const bool overrides = !segments_.empty() && (override_changed(exec_.applied_fro, fro) ||
                                                override_changed(exec_.applied_rapid, rapid) ||
                                                override_changed(exec_.applied_rotary, rotary));
  if (!exec_.replan && !overrides) return;
  exec_.applied_fro = fro;
  exec_.applied_rapid = rapid;
  exec_.applied_rotary = rotary;
  if (overrides) exec_.replan_all = true;
  replan_velocities();
  exec_.replan = false;
  exec_.replan_all = false;
  exec_.caps_from = SIZE_MAX;
}

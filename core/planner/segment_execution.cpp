// One cycle of the front segment: holds, card-run cycles, dwells, and motion
// along the speed ramp under the look-ahead stop bound. The distance run past
// a segment's end is carried into the next one in the same cycle, so the path
// speed stays continuous across junctions; a segment that ends at rest (exact
// stop, probing, the last one known) ends exactly on its end pose.

#include <algorithm>
#include <cmath>
#include <limits>

#include "planner/planner.h"
#include "planner/segment_eval.h"

namespace {

// A finished probing move with no driver report completes the probe wait as
// "not hit" after this long, so the interpreter never hangs on a host that
// has no probe latch. A driver that claimed the report is waited for: the
// card runs the move later than the planner, by however long its FIFO and a
// busy machine make it.
constexpr double kProbeReportGraceSeconds = 0.5;

bool moves(const BxTPSegment& s) {
  return s.kind == kSegLine || s.kind == kSegArc || s.kind == kSegFillet || s.kind == kSegOverlap;
}

// The distance run beyond a segment's end at speed reached, run instead at
// the lower speed the junction allows for the same time.
double carried_distance(double over, double reached, double speed) noexcept {
  if (!(over > 0.0)) return 0.0;
  return speed < reached ? over * (speed / reached) : over;
}

// The share of a cycle's acceleration a cycle behind the plan may brake by
// beyond its ramp.
constexpr double kCatchUpBraking = 0.5;

// Highest speed for this cycle from which braking by accel each cycle after
// it still gets down to exit within distance (this cycle's travel counted):
// those cycles cover (v^2 - w^2) / 2a + (v + w) g / 2.
double cycle_braking_entry(double accel, double distance, double exit, double g) noexcept {
  const double step = accel * g;
  const double c = exit * exit - step * exit + 2.0 * accel * distance;
  if (!(c > 0.0)) return 0.0;
  return 0.5 * (std::sqrt(step * step + 4.0 * c) - step);
}

}  // namespace

// The junctions this cycle could reach (the one that ends the current
// segment, and those after moves shorter than its travel), each approached at
// junction_approach_speed. A junction at rest is reached at no more than a
// cycle's step: the cycle after it stands still. The step is that of the
// weakest segment on the way, which the cycle reaching it may run along: a
// segment that turns onto a weak axis stops that axis in no larger step.
BxTP::JunctionApproach BxTP::junction_approach(double remaining, double accel, double g) const noexcept {
  JunctionApproach out{std::numeric_limits<double>::infinity(), accel};
  const double reach = (exec_.path_speed + accel * g) * g;
  double to_end = remaining;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const BxTPSegment& s = segments_[i];
    if (i > 0) to_end += s.length;
    if (i > 0 && s.a_cycle > 0.0) out.weakest_accel = std::min(out.weakest_accel, s.a_cycle);
    const double exit_speed = s.v_exit > 0.0 ? s.v_exit : out.weakest_accel * g;
    out.bound = std::min(out.bound, junction_approach_speed(accel, to_end, exit_speed, g));
    if (to_end >= reach) break;
  }
  return out;
}

void BxTP::pop_front_segment() noexcept {
  segments_.pop_front();
  exec_.speeds.front_removed();
  exec_.floor_count = exec_.ahead_count = 0;
  ++exec_.executed_since_plan;
  if (exec_.path_from != SIZE_MAX && exec_.path_from > 0) --exec_.path_from;
  if (exec_.turn_from != SIZE_MAX && exec_.turn_from > 0) --exec_.turn_from;
  publish_planned();
  exec_.seg_elapsed = 0.0;
  exec_.seg_distance = 0.0;
}

void BxTP::finish_front_segment() noexcept {
  const BxTPSegment& s = segments_.front();
  history_.append(s);
  if (s.probe && probe_slot_.pending() && !probe_slot_.claimed()) start_probe_grace();
  pop_front_segment();
}

void BxTP::start_probe_grace() noexcept {
  // The cycle time is finite and above 0; a tiny one still saturates.
  const double cycles = std::ceil(kProbeReportGraceSeconds / cycle_time());
  exec_.probe_grace = cycles < 1e12 ? static_cast<int64_t>(cycles) : static_cast<int64_t>(1e12);
}

void BxTP::take_segment_pose(const BxTPSegment& s, const BxPose& p) noexcept {
  exec_.pose = p;
  exec_.tool_pose = p;
  exec_.tcp_this_cycle = s.tcp_on != 0;
  exec_.tcp_tool_vector = s.tool_vector;
}

// Zero-length moves take their end pose and leave without history.
void BxTP::drop_zero_length_segments() noexcept {
  while (!segments_.empty() && moves(segments_.front()) && segments_.front().length <= 1e-9) {
    take_segment_pose(segments_.front(), segments_.front().end);
    pop_front_segment();
  }
}

// What a segment publishes while it executes: its codes and work offset, its
// synced outputs (once), its spindle and coolant.
void BxTP::enter_segment(BxTPSegment& s) noexcept {
  exec_.exec_work_offset = s.work_offset;
  published_work_offset_.store(s.work_offset);
  exec_.motion_code = s.motion_code;
  exec_.line = s.line;
  if (s.probe) {
    exec_.probe_toward = s.probe_toward;
    exec_.probe_input = static_cast<uint8_t>(std::clamp(s.probe_index, 0, 255));
  }
  exec_feed_.store(s.feed, std::memory_order_relaxed);
  exec_vmax_.store(s.v_max * 60.0, std::memory_order_relaxed);
}

void BxTP::emit_segment_outputs(BxTPSegment& s) noexcept {
  if (s.synced_mask != 0) {
    exec_.emit_mask |= s.synced_mask;
    exec_.emit_values = (exec_.emit_values & ~s.synced_mask) | (s.synced_values & s.synced_mask);
    s.synced_mask = 0;
  }
  apply_segment_spindle_coolant(s);
  exec_.output_ratio = output_ratio_for(s);
}

bool BxTP::moving_along_path() const noexcept {
  for (const BxTPJogAxis& j : jog_) {
    if (j.velocity != 0.0) return true;
  }
  if (segments_.empty() || !(exec_.path_speed > 0.0)) return false;
  const BxTPSegment& s = segments_.front();
  return moves(s) && !s.probe;
}

// A stop along the path: the cycle that finds the machine moving runs it
// down as a feed hold does (execute_motion); once it rests, or when it was at
// rest, or before it would begin anything but a move (a dwell, a probing
// move, a card-run cycle), the rest of the abort follows in stages.
void BxTP::take_stop_request() noexcept {
  const uint32_t request = stop_request_.load(std::memory_order_acquire);
  if (request == kStopNone || exec_.abort_stages != 0) return;
  if (moving_along_path()) {
    if (request == kStopRequested) stop_request_.store(kStopRamping, std::memory_order_release);
    return;
  }
  dwell_remaining_.store(0.0, std::memory_order_relaxed);
  exec_.abort_stages = kAbortStageAll;
}

// Step 7; true when a segment executed (or held in place).
bool BxTP::execute_front_segment() noexcept {
  const double g = cycle_time();
  drop_zero_length_segments();
  if (segments_.empty()) return false;
  BxTPSegment& s = segments_.front();
  enter_segment(s);
  if (exec_.hold_applied || spinup_wait_.load(std::memory_order_relaxed) > 0) {
    exec_.output_ratio = 0.0;
    exec_.path_speed = 0.0;
    return true;
  }
  if (s.kind == kSegRigidTap || s.kind == kSegThread) {
    apply_segment_spindle_coolant(s);
    exec_.path_speed = 0.0;  // the card runs it; the report ends it
    return true;
  }
  if (s.kind == kSegDwell) {
    if (!(segment_override(s, velocity_limits()) >= kBxMinOverride)) return true;
    apply_segment_spindle_coolant(s);
    exec_.seg_elapsed += g;
    const double left = s.dwell_seconds - exec_.seg_elapsed;
    dwell_remaining_.store(left > 0.0 ? left : 0.0, std::memory_order_relaxed);
    if (!(left > 1e-12)) {  // written so a NaN dwell ends too
      finish_front_segment();
      exec_.path_speed = 0.0;
    }
    return true;
  }
  return execute_motion(s, g);
}

bool BxTP::execute_motion(BxTPSegment& s, double g) noexcept {
  const BxVelocityLimits lim = velocity_limits();
  const BxCycleLimits cl =
      exec_.speeds.front_caps_current() ? cycle_limits_from_caps(s, lim) : cycle_limits(s, lim);
  const bool stopping = feed_hold_.load(std::memory_order_relaxed) ||
                        spindle_hold_.load(std::memory_order_relaxed) ||
                        stop_request_.load(std::memory_order_relaxed) == kStopRamping;
  const double ovr = segment_override(s, lim);
  // The cycles under tool-centre-point control, and the first one after it.
  const bool governed = ((s.tcp_on != 0 && kinematics_.type != kBxKinNone) || exec_.prev_used_tcp) &&
                        exec_.prev_joint_known && g > 0.0;
  double target = 0.0;
  if (cl.accel > 0.0) {
    const double remaining = std::max(0.0, s.length - exec_.seg_distance);
    const JunctionApproach junctions = junction_approach(remaining, cl.accel, g);
    const double approach = junctions.bound;
    const double bound = std::min(
        lookahead_stop_bound(segments_, 0, remaining, exec_.path_speed * g, cl.accel, cl.speed), approach);
    target = cycle_target_speed(cl.speed, bound, stopping, ovr);
    // A cycle that runs on into the segments after this one runs part of
    // its travel along them: it gains no more speed than the weakest of them
    // allows, or an axis those turn onto steps past its acceleration.
    const double gain = target > exec_.path_speed ? junctions.weakest_accel : cl.accel;
    exec_.path_speed = ramp_speed(exec_.path_speed, target, gain, g);
    // Behind the plan: a junction entered at a speed that only a braking
    // from the junction on meets, while the cycle that crossed it ran on at
    // that speed. Braking a little harder now gets back to a speed from which
    // the cycles still get down to the exit speed by the end; else the end
    // would cut the speed to it in one cycle.
    if (!stopping && exec_.path_speed > target) {
      // A cycle that crosses the end needs only to run no faster than the
      // exit speed there; nor does more than the cycles' floor to an exit
      // raised to it (a cruise speed the machine brakes down to a step a
      // cycle, as after a feed override dropped).
      const double exit = std::max(0.0, s.v_exit);
      double entry = cycle_braking_entry(cl.accel, remaining, exit, g);
      if (remaining <= exit * g) {
        entry = exit;
      } else if (exit > 0.0 && segments_.size() > 1 && segments_[1].raised == 2) {
        entry = std::max(entry, junction_approach_speed(cl.accel, remaining, exit, g));
      }
      const double ok = std::min(entry, approach);
      if (exec_.path_speed > ok)
        exec_.path_speed = std::max({ok, target, exec_.path_speed - kCatchUpBraking * cl.accel * g});
    }
  } else {
    // No acceleration limit configured: the speed follows its target at once.
    target = cycle_target_speed(cl.speed, cl.speed, stopping, ovr);
    exec_.path_speed = target;
  }
  // Under TCP the joints, not the tip, set how far this cycle may go; the
  // governed speed is the path's own from here on, so the ramp goes on from it.
  if (governed && exec_.path_speed > 0.0) {
    exec_.path_speed = govern_tcp_speed(exec_.path_speed, target, g);
  }
  exec_.seg_elapsed += g;
  exec_.seg_distance += exec_.path_speed * g;
  emit_segment_outputs(s);
  if (exec_.seg_distance >= s.length - 1e-9) {
    finish_with_carry(g);
  } else {
    take_segment_pose(s, running_point(s, std::clamp(exec_.seg_distance / s.length, 0.0, 1.0)));
  }
  return true;
}

// The front segment reached its end: into the history with it, and the
// distance beyond its end goes on along the next segment when the path runs
// through the junction.
void BxTP::finish_with_carry(double g) noexcept {
  for (;;) {
    BxTPSegment& s = segments_.front();
    // The cycle reaches the end at its own speed and runs the time left at
    // the junction's speed: the distance beyond the end shrinks with it.
    const double reached = exec_.path_speed;
    exec_.path_speed = std::min(exec_.path_speed, std::max(0.0, s.v_exit));
    // A junction raised to what braking from here allows may stand above
    // the corner's own speed (nil at an exact stop or a reversal): the cycle
    // ends the segment at the speed it reached and turns no faster than the
    // corner allows, at rest at the end where that is nil.
    if (segments_.size() > 1)
      exec_.path_speed = std::min(exec_.path_speed, junction_corner_cap(s, segments_[1], velocity_limits()));
    const double over = carried_distance(exec_.seg_distance - s.length, reached, exec_.path_speed);
    const BxPose end = s.end;
    const bool through = !s.exact_stop && !s.probe;
    const uint8_t tcp = s.tcp_on;
    const BxVec3 tool_vector = s.tool_vector;
    finish_front_segment();
    if (!segments_.empty() && segments_.front().stop_before) exec_.path_speed = 0.0;
    const bool carry = through && exec_.path_speed > 1e-9 && !segments_.empty() && moves(segments_.front()) &&
                       segments_.front().length > 1e-9 && !segments_.front().probe;
    if (!carry) {
      exec_.pose = end;
      exec_.tool_pose = end;
      exec_.tcp_this_cycle = tcp != 0;
      exec_.tcp_tool_vector = tool_vector;
      return;
    }
    BxTPSegment& next = segments_.front();
    exec_.seg_distance = over;
    exec_.seg_elapsed = g;  // it runs from this cycle on
    enter_segment(next);
    emit_segment_outputs(next);
    if (exec_.seg_distance < next.length - 1e-9) {
      take_segment_pose(next, running_point(next, std::clamp(exec_.seg_distance / next.length, 0.0, 1.0)));
      return;
    }
  }
}

// The joint pose at `advance` along the path from the current point, the
// path walked as execute_motion and finish_with_carry walk it at the given
// speed.
BxPose BxTP::joints_after(double advance, double speed) const noexcept {
  double distance = exec_.seg_distance + advance;
  const BxVelocityLimits lim = velocity_limits();
  size_t i = 0;
  BxPose tool;
  for (;;) {
    const BxTPSegment& s = segments_[i];
    if (distance < s.length - 1e-9) {
      tool = running_point(s, std::clamp(distance / s.length, 0.0, 1.0));
      break;
    }
    const double reached = speed;
    speed = std::min(speed, std::max(0.0, s.v_exit));
    if (i + 1 < segments_.size()) speed = std::min(speed, junction_corner_cap(s, segments_[i + 1], lim));
    const bool carry = !s.exact_stop && !s.probe && speed > 1e-9 && i + 1 < segments_.size() &&
                       moves(segments_[i + 1]) && segments_[i + 1].length > 1e-9 && !segments_[i + 1].probe &&
                       !segments_[i + 1].stop_before;
    if (!carry) {
      tool = s.end;
      break;
    }
    distance = carried_distance(distance - s.length, reached, speed);
    ++i;
  }
  const BxTPSegment& at = segments_[i];
  if (at.tcp_on == 0) return tool;
  BxPose joints;
  bx_kin_inverse(&joints, &tool, at.tool_vector.data(), &kinematics_);
  return joints;
}

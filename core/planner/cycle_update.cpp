// The per-cycle update: one call per motion cycle on the driver's stream
// thread. It reads top to bottom in the order of its steps; each step is a
// small noexcept function. It never waits (every lock is try-locked) and does
// not allocate in the steady state.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "io/io_catalogue.h"
#include "planner/planner.h"

// A new hold stops motion at once here (there is no ramp to wait for); its
// release holds motion for the restart delay when the spindle is to run.
void BxTP::update_spindle_hold() noexcept {
  const bool hold = spindle_hold_.load(std::memory_order_acquire);
  if (hold == exec_.hold_applied) return;
  if (hold) {
    // The motion ramps down first (execution targets speed 0 meanwhile).
    if (exec_.path_speed > 0.0 && !segments_.empty()) return;
    exec_.hold_applied = true;
    exec_.path_speed = 0.0;
    spinup_wait_.store(0, std::memory_order_relaxed);
    apply_spindle_state();
    return;
  }
  exec_.hold_applied = false;
  if (!segments_.empty()) {
    apply_segment_spindle_coolant(segments_.front());
  } else {
    apply_spindle_state();
  }
  bool runs = false;
  if (!segments_.empty()) {
    runs = segments_.front().spindle_dir != kBxSpindleStopped;
  } else {
    std::unique_lock lock(modal_mutex_, std::try_to_lock);
    runs = lock.owns_lock() && modal_.spindle_dir != kBxSpindleStopped;
  }
  const double wait = std::max(aux_spindle_spinup_time(), restart_delay_.load(std::memory_order_relaxed));
  const double cycles = std::ceil(wait / cycle_time());
  if (runs && cycles > 0.0) {
    spinup_wait_.store(cycles < 2e9 ? static_cast<int32_t>(cycles) : 2'000'000'000,
                       std::memory_order_relaxed);
  }
}

void BxTP::complete_active_fence() noexcept {
  // An abort being finished drops the fence: its action never runs.
  if (!fence_active_.load(std::memory_order_acquire) || !segments_.empty() || exec_.abort_stages != 0) return;
  if (active_driver_flags_.load(std::memory_order_acquire) != 0) return;
  std::function<void()> action = std::move(fence_action_);
  fence_action_ = nullptr;
  try {
    if (action) action();
  } catch (...) {
    // A failing action must not stop motion; the fence still completes.
  }
  std::promise<void> p = std::move(fence_promise_);
  fence_active_.store(false, std::memory_order_release);
  p.set_value();
  queue_space_.notify_all();
  plan_pending();
  if (!segments_.empty()) replan_if_needed();
}

void BxTP::count_down_probe_grace() noexcept {
  if (exec_.probe_grace < 0) return;
  if (!probe_slot_.pending() || probe_slot_.claimed()) {
    exec_.probe_grace = -1;
  } else if (--exec_.probe_grace <= 0) {
    bool busy = false;
    probe_slot_.try_complete(BxProbeResult{false, exec_.pose}, &busy);
    exec_.probe_grace = busy ? 0 : -1;  // busy: again next cycle
  }
}

// Laser power follows the S word (and, under M4, the path speed); elsewhere 1
// while the spindle runs. Scaled by the spindle override, at most 1.
double BxTP::output_ratio_for(const BxTPSegment& s) const noexcept {
  if (s.rapid || s.spindle_dir == kBxSpindleStopped) return 0.0;
  double ratio = 0.0;
  if (laser_mode_.load(std::memory_order_relaxed)) {
    ratio = std::clamp(s.spindle_rpm / std::max(laser_max_power_.load(std::memory_order_relaxed), 1e-9), 0.0,
                       1.0);
    const double feed = s.feed / 60.0;
    if (s.spindle_dir == kBxSpindleReverse && feed > 1e-9) ratio *= std::min(exec_.path_speed / feed, 1.0);
  } else {
    ratio = s.spindle_rpm > 0.0 ? 1.0 : 0.0;
  }
  return std::min(ratio * spindle_override_.load(std::memory_order_relaxed), 1.0);
}

void BxTP::fill_motor_outputs(BxMotorOutput& out) const noexcept {
  std::fill(std::begin(out.motor), std::end(out.motor), 0.0);
  map_pose_to_motors(exec_.pose, out);
}

// The commands of the mapped motors for pose; other motors keep theirs.
void BxTP::map_pose_to_motors(const BxPose& pose, BxMotorOutput& out) const noexcept {
  for (const BxMotorMap& m : motor_map_) {
    if (m.motor_idx < 0 || m.motor_idx >= kBxMotorCount || m.axis_idx < 0 || m.axis_idx >= kBxAxisCount)
      continue;
    double v = (pose_axis(pose, m.axis_idx) * m.scale + m.offset) * m.counts_per_unit;
    if (m.reverse_direction) v = -v;
    out.motor[m.motor_idx] = v;
  }
}

void BxTP::fill_status(BxMotorOutput& out, bool executed) noexcept {
  out.driver_flags = active_driver_flags_.load(std::memory_order_acquire);
  out.line = executed ? exec_.line : 0;
  out.motion_code = exec_.motion_code;
  out.probe_toward = exec_.probe_toward;
  out.probe_input = exec_.probe_input;
  out.output_ratio = executed ? exec_.output_ratio : 0.0;
  out.spindle_state = commanded_dir_.load(std::memory_order_relaxed);
  out.synced_mask = exec_.emit_mask;
  out.synced_values = exec_.emit_values;
  exec_.emit_mask = 0;
}

bool BxTP::is_idle() noexcept {
  if (!done_.load(std::memory_order_acquire) || !exec_.done_seen) return false;
  if (!segments_.empty() || fence_active_.load() || probe_slot_.pending() || is_jogging()) return false;
  std::unique_lock lock(queue_mutex_, std::try_to_lock);
  if (lock.owns_lock()) return queue_.empty();
  return queue_empty_.load(std::memory_order_acquire);
}

// Once motion stops: the commanded spindle and coolant (unless an abort kept
// them running), and synced outputs asked for with no move after them.
void BxTP::apply_idle_outputs() noexcept {
  if (!keep_spindle_coolant_.load(std::memory_order_acquire)) {
    apply_spindle_state();
    apply_idle_coolant();
  }
  std::unique_lock lock(modal_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || modal_.synced_mask == 0) return;
  for (int n = 0; n < 32; ++n) {
    const uint32_t bit = 1u << n;
    if (modal_.synced_mask & bit) io_->set_output_num(n, (modal_.synced_values & bit) != 0);
  }
  modal_.synced_mask = 0;
}

// Step 3: one cycle less to wait after a spindle hold; a host may zero the
// count meanwhile, so it never goes below 0.
void BxTP::count_down_spinup() noexcept {
  int32_t left = spinup_wait_.load(std::memory_order_relaxed);
  while (left > 0 && !spinup_wait_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
}

// Step 8: a run of cycles with nothing planned, queued, fenced or probing
// while a program is under way is starvation, unless a wait (operator,
// macro, wait_motion) was open or began during it.
void BxTP::count_starvation(bool executed) noexcept {
  if (done_.load(std::memory_order_acquire)) {
    exec_.program_under_way = false;
    exec_.starved_run = 0;
    return;
  }
  if (executed) {
    exec_.program_under_way = true;
    if (exec_.starved_run > 0) {
      if (!exec_.starved_run_excused && open_waits_.load(std::memory_order_relaxed) == 0 &&
          total_waits_.load(std::memory_order_relaxed) == exec_.starved_run_waits) {
        const auto run = static_cast<uint32_t>(std::min<int64_t>(exec_.starved_run, UINT32_MAX));
        starved_total_.fetch_add(static_cast<uint64_t>(exec_.starved_run), std::memory_order_relaxed);
        starved_episodes_.fetch_add(1, std::memory_order_relaxed);
        if (run > starved_longest_.load(std::memory_order_relaxed)) {
          starved_longest_.store(run, std::memory_order_relaxed);
        }
      }
      exec_.starved_run = 0;
    }
    return;
  }
  if (!exec_.program_under_way) return;
  if (segments_.empty() && queue_empty_.load(std::memory_order_acquire) && !fence_active_.load() &&
      !probe_slot_.pending() && !feed_hold_.load(std::memory_order_relaxed)) {
    if (exec_.starved_run == 0) {
      exec_.starved_run_waits = total_waits_.load(std::memory_order_relaxed);
      exec_.starved_run_excused = false;
    }
    // A wait open at any point of the run (even one begun just before it)
    // makes the whole run a wait.
    if (open_waits_.load(std::memory_order_relaxed) > 0) exec_.starved_run_excused = true;
    ++exec_.starved_run;
  }
}

// Step 1: after spindle_coolant_off every output is written again, then the
// coolant flags follow the override or the last coolant word.
void BxTP::take_output_reset() noexcept {
  if (output_reset_request_.exchange(false, std::memory_order_acq_rel)) {
    reset_applied_spindle_coolant();
    exec_.hold_applied = false;
  }
  drive_coolant_flags();
}

bool BxTP::cycle_update(BxMotorOutput& out) noexcept {
  std::unique_lock exec(exec_mutex_, std::try_to_lock);
  if (!exec.owns_lock()) {
    // An abort, a report or a host query holds the state: the machine holds
    // still where the planner pose is. That is not always the last output: a
    // card-run cycle's report sets the pose to where the card left the machine.
    out = last_out_;
    map_pose_to_motors(published_pose_.load(), out);
    out.line = 0;
    out.output_ratio = 0.0;
    out.synced_mask = 0;
    return true;
  }
  const double g = cycle_time();
  take_output_reset();  // 1
  if (replan_request_.exchange(false, std::memory_order_acq_rel)) {
    exec_.speeds.limits_changed(true);
    exec_.settings_changed = true;
    refresh_turn_caps(0);
  }
  plan_pending();           // 2
  count_down_spinup();      // 3
  update_spindle_hold();    // 4
  replan_if_needed();       // 5
  take_stop_request();      // a stop along the path, taken or ended
  complete_active_fence();  // 6
  continue_cycle_abort();
  exec_.tcp_this_cycle = false;
  const bool executed = exec_.abort_stages == 0 && execute_front_segment();  // 7
  if (!executed) dwell_remaining_.store(0.0, std::memory_order_relaxed);
  count_starvation(executed);                  // 8
  const bool jogged = !executed && run_jog();  // 9
  update_speed_estimates();                    // 10
  history_.flush_pending();
  count_down_probe_grace();
  published_tip_pose_.store(exec_.tool_pose);  // 11
  apply_tool_centre_point();                   // 12
  published_pose_.store(exec_.pose);
  moving_.store(moving_along_path(), std::memory_order_release);
  fill_motor_outputs(out);  // 13
  run_aux_motors(out, g);
  fill_status(out, executed || jogged);          // 14
  if ((executed || jogged) && trace_.enabled())  // 15
    trace_.write(BxTraceRecord{exec_.tool_pose, exec_.motion_code, exec_.line});
  const bool idle = is_idle();  // 16
  const bool clear = segments_.empty() && !fence_active_.load() && !probe_slot_.pending() &&
                     queue_empty_.load(std::memory_order_acquire) && !is_jogging();
  if (idle || (open_waits_.load(std::memory_order_relaxed) > 0 && clear)) apply_idle_outputs();
  flush_cycle_fault();
  last_out_ = out;
  return !idle;  // 17
}

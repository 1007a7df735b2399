// Tool-centre-point control in the cycle: the interpolated tool pose becomes
// the joint pose through the inverse kinematics, a governor slows the path
// where the joints would outrun their velocity limits (near a singularity),
// and a joint leaving its soft travel mid-path aborts the motion.
//
// That abort is raised on the cycle's own thread, which never waits: the
// motion stops at once, and the parts that need another lock (the queue, the
// stop snapshot, the hand-offs, the modal state, the aux motors) are done as
// soon as each lock is free, retried once per cycle until all are done.

#include <cmath>
#include <cstdio>
#include <mutex>

#include "planner/planner.h"

namespace {

constexpr char kAxisLetters[] = "XYZABCUVW";

}  // namespace

void BxTP::set_kinematics(const BxKinematics& kin) {
  std::lock_guard exec(exec_mutex_);
  kinematics_ = kin;
}

BxKinematics BxTP::kinematics() const {
  std::lock_guard exec(exec_mutex_);
  return kinematics_;
}

// The text waits in a fixed buffer until the text lock is free; the string
// keeps its reserved capacity, so taking it over does not allocate.
void BxTP::raise_cycle_fault(const char* text) noexcept {
  std::snprintf(exec_.fault_text, sizeof exec_.fault_text, "%s", text);
  exec_.fault_pending = true;
  flush_cycle_fault();
}

void BxTP::flush_cycle_fault() noexcept {
  if (!exec_.fault_pending) return;
  std::unique_lock lock(text_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  try {
    last_fault_.assign(exec_.fault_text);
  } catch (...) {
    // Cannot happen within the reserved capacity; the text is then lost.
  }
  exec_.fault_pending = false;
}

void BxTP::apply_tool_centre_point() noexcept {
  const bool tcp = exec_.tcp_this_cycle && kinematics_.type != kBxKinNone;
  if (!tcp) {
    exec_.prev_used_tcp = false;
    return;
  }
  BxPose joints;
  bx_kin_inverse(&joints, &exec_.tool_pose, exec_.tcp_tool_vector.data(), &kinematics_);
  const double g = cycle_time();
  if (exec_.prev_used_tcp && g > 0.0) {
    double ratio = 1.0;
    for (int i = 0; i < kBxAxisCount; ++i) {
      const double limit = axes_[static_cast<size_t>(i)].max_velocity;
      if (!(limit > 0.0)) continue;
      const double speed = std::fabs(pose_axis(joints, i) - pose_axis(exec_.prev_joint, i)) / g;
      if (speed > limit * 1.001) ratio = std::min(ratio, limit / speed);
    }
    if (ratio < 1.0) {
      exec_.path_speed *= ratio;
      if (ratio < 0.25) raise_cycle_fault("TCP joint-velocity governor active (near singularity)");
    }
  }
  if (soft_limits_enabled()) {
    for (int i = 0; i < kBxAxisCount; ++i) {
      const BxAxisConfig& cfg = axes_[static_cast<size_t>(i)];
      if (!axis_referenced(i) || !(cfg.min_limit < cfg.max_limit)) continue;
      const double v = pose_axis(joints, i);
      if (!(v < cfg.min_limit - 1e-6) && !(v > cfg.max_limit + 1e-6)) continue;
      char text[sizeof exec_.fault_text];
      std::snprintf(text, sizeof text, "TCP soft travel limit: %c=%.4f outside [%.4f, %.4f] mid-path",
                    kAxisLetters[i], v, cfg.min_limit, cfg.max_limit);
      raise_cycle_fault(text);
      if (exec_.prev_used_tcp) joints = exec_.prev_joint;
      request_cycle_abort();
      break;
    }
  }
  exec_.pose = joints;
  exec_.prev_joint = joints;
  exec_.prev_used_tcp = exec_.abort_stages == 0;
}

// A host abort raised by the cycle: motion stops now; the rest follows as the
// locks come free (continue_cycle_abort).
void BxTP::request_cycle_abort() noexcept {
  abort_requested_.store(true);
  aborting_.store(true);
  spinup_wait_.store(0);
  dwell_remaining_.store(0.0, std::memory_order_relaxed);
  exec_.path_speed = 0.0;
  exec_.abort_stages = kAbortStageAll;
  continue_cycle_abort();
}

void BxTP::continue_cycle_abort() noexcept {
  uint32_t& todo = exec_.abort_stages;
  if (todo == 0) return;
  if (todo & kAbortStageQueue) {
    std::unique_lock queue(queue_mutex_, std::try_to_lock);
    if (queue.owns_lock()) {
      discard_queue_locked();
      done_.store(true);
      todo &= ~kAbortStageQueue;
    }
  }
  if (todo & kAbortStageSnapshot) {
    // The history and the planned segments become the stop snapshot; this is
    // a fault path, so copying it may allocate.
    if (try_rebuild_stop_snapshot()) {
      segments_.clear();
      publish_planned();
      exec_.seg_elapsed = exec_.seg_distance = exec_.path_speed = 0.0;
      exec_.speeds.clear();
      exec_.probe_grace = -1;
      exec_.planned_end = exec_.pose;
      exec_.jog_pose = exec_.pose;
      exec_.merged_count = 0;
      reset_speed_samples();
      reset_jog_axes();
      if (fence_active_.load()) {
        fence_action_ = nullptr;
        std::promise<void> p = std::move(fence_promise_);
        fence_active_.store(false);
        p.set_value();
      }
      todo &= ~kAbortStageSnapshot;
    }
  }
  if (todo & kAbortStageHandoffs) {
    bool busy = false, any_busy = false;
    probe_slot_.try_complete(BxProbeResult{false, exec_.pose}, &busy);
    any_busy = any_busy || busy;
    tap_slot_.try_complete(BxRigidTapResult{false, 0, exec_.pose}, &busy);
    any_busy = any_busy || busy;
    thread_slot_.try_complete(BxThreadResult{false, 0, exec_.pose}, &busy);
    any_busy = any_busy || busy;
    if (!any_busy) todo &= ~kAbortStageHandoffs;
  }
  if (todo & kAbortStageModal) {
    std::unique_lock modal(modal_mutex_, std::try_to_lock);
    if (modal.owns_lock()) {
      modal_.line = 1;
      modal_.exact_stop = false;
      modal_.tolerance = -1.0;
      executing_line_.store(1);
      todo &= ~kAbortStageModal;
    }
  }
  if ((todo & kAbortStageAux) && try_aux_stop_all(true)) todo &= ~kAbortStageAux;
  if (todo == 0) queue_space_.notify_all();
}

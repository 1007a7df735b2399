// Tool-centre-point control in the cycle: the interpolated tool pose becomes
// the joint pose through the inverse kinematics, a governor sets each cycle's
// path speed before the joints move (under TCP, and in the first cycle after
// it) so that none outruns its velocity (nor, as far as slowing the path can
// do it, its acceleration) where the planned speeds did not foresee it, and a
// joint leaving its soft travel mid-path aborts the motion.
//
// That abort is raised on the cycle's own thread, which never waits: the
// motion stops at once, and the parts that need another lock (the queue, the
// stop snapshot, the hand-offs, the modal state, the aux motors) are done as
// soon as each lock is free, retried once per cycle until all are done.

#include <algorithm>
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

void BxTP::forget_joint_history() noexcept {
  exec_.prev_used_tcp = false;
  exec_.prev_joint_known = false;
  exec_.joint_velocity_known = false;
}

void BxTP::apply_tool_centre_point() noexcept {
  const bool tcp = exec_.tcp_this_cycle && kinematics_.type != kBxKinNone;
  if (tcp) transform_tool_pose();
  // The joints' last pose and velocity, whatever moved them: the governor
  // holds the cycles that go under tool-centre-point control or leave it to
  // them as well.
  const double g = cycle_time();
  exec_.joint_velocity_known = exec_.prev_joint_known && g > 0.0;
  for (int i = 0; i < kBxAxisCount; ++i) {
    exec_.joint_velocity[i] =
        exec_.joint_velocity_known ? (pose_axis(exec_.pose, i) - pose_axis(exec_.prev_joint, i)) / g : 0.0;
  }
  exec_.prev_joint = exec_.pose;
  exec_.prev_joint_known = true;
  exec_.prev_used_tcp = tcp && exec_.abort_stages == 0;
}

void BxTP::transform_tool_pose() noexcept {
  BxPose joints;
  bx_kin_inverse(&joints, &exec_.tool_pose, exec_.tcp_tool_vector.data(), &kinematics_);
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
      if (exec_.prev_joint_known) joints = exec_.prev_joint;
      request_cycle_abort();
      break;
    }
  }
  exec_.pose = joints;
}

namespace {

// How far each joint would go past its acceleration, in units of it, at
// scale r of the joint velocities w (u the last cycle's, dv the change one
// cycle's acceleration allows): the largest over the joints.
double worst_excess(double r, const double* w, const double* u, const double* dv, int n) noexcept {
  double worst = 0.0;
  for (int i = 0; i < n; ++i) worst = std::max(worst, (std::fabs(r * w[i] - u[i]) - dv[i]) / dv[i]);
  return worst;
}

// The largest scale in [0, top] at which the joints' worst excess over their
// acceleration is least (0 or below when some scale keeps them all within).
// The excess is convex in the scale, so halving on its slope finds the least,
// and halving again the far end of where it stays least.
double least_excess_scale(const double* w, const double* u, const double* dv, int n, double top) noexcept {
  // Each joint keeps within its acceleration on an interval of scales; when
  // the intervals meet within [0, top], the highest scale of all of them.
  double low = 0.0, high = top;
  for (int i = 0; i < n; ++i) {
    const double a = (u[i] - dv[i]) / w[i], b = (u[i] + dv[i]) / w[i];
    low = std::max(low, std::min(a, b));
    high = std::min(high, std::max(a, b));
  }
  if (low <= high) return high;
  const double at_top = worst_excess(top, w, u, dv, n);
  double lo = 0.0, hi = top;
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (lo + hi), step = 1e-9 * top;
    if (worst_excess(mid + step, w, u, dv, n) < worst_excess(mid, w, u, dv, n)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double least = std::max(worst_excess(lo, w, u, dv, n), 0.0);
  if (at_top <= least) return top;
  double in = lo, out = top;  // excess at most `least` at in, above it at out
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (in + out);
    if (worst_excess(mid, w, u, dv, n) <= least) {
      in = mid;
    } else {
      out = mid;
    }
  }
  return in;
}

}  // namespace

// The path speed of this cycle, lowered so that no joint passes its velocity
// and, as far as slowing the path can do it, no joint changes its speed by
// more than its acceleration allows. Slowing the path cannot make a joint
// slow down or turn faster than its geometry asks; where the joints pull
// against each other the excess is shared out evenly. The joint motion is
// nearly linear in the path speed over one cycle; a few rounds take up the
// rest.
double BxTP::govern_tcp_speed(double speed, double target, double g) noexcept {
  double v = speed;
  for (int round = 0; round < 4; ++round) {
    const BxPose joints = joints_after(v * g, v);
    double w[kBxAxisCount], u[kBxAxisCount], dv[kBxAxisCount];
    int n = 0;
    double r = 1.0;
    for (int i = 0; i < kBxAxisCount; ++i) {
      const BxAxisConfig& cfg = axes_[static_cast<size_t>(i)];
      const double wi = (pose_axis(joints, i) - pose_axis(exec_.prev_joint, i)) / g;
      if (cfg.max_velocity > 0.0 && std::fabs(wi) > cfg.max_velocity)
        r = std::min(r, cfg.max_velocity / std::fabs(wi));
      // A joint that does not move with the path keeps its excess whatever
      // the scale.
      if (exec_.joint_velocity_known && cfg.max_accel > 0.0 && wi != 0.0) {
        w[n] = wi;
        u[n] = exec_.joint_velocity[i];
        dv[n] = cfg.max_accel * g;
        ++n;
      }
    }
    // Held below a quarter of the speed planned for the joints: the plan
    // missed a joint's share by that much (near a singularity).
    if (round == 0 && r < 1.0 && r * v < 0.25 * target)
      raise_cycle_fault("TCP joint-velocity governor active (near singularity)");
    if (n > 0) r = least_excess_scale(w, u, dv, n, r);
    if (!(r < 1.0)) return v;
    v *= r;
  }
  return v;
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
      plan_from_joints(exec_.pose);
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
      todo &= ~kAbortStageModal;
    }
  }
  if ((todo & kAbortStageAux) && try_aux_stop_all(true)) todo &= ~kAbortStageAux;
  if (todo == 0) {
    stop_request_.store(kStopNone, std::memory_order_release);
    queue_space_.notify_all();
  }
}

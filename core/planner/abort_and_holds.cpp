// Stopping, holding and scaling motion: the three aborts and the done state,
// the e-stop mailbox, the overrides and the spindle hold. These run on host,
// script and interpreter threads; what they change of the cycle's own state
// they change under exec_mutex_, so a running cycle finishes first and the
// next one sees the result whole.

#include <algorithm>
#include <cmath>

#include "planner/planner.h"
#include "platform/clock.h"

namespace {

int64_t now_ms() { return bx::platform::monotonic_ns() / 1'000'000; }

// Values below 0, and NaN, become 0; no upper bound.
double non_negative(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

void BxTP::abort() { abort_motion(true); }

void BxTP::stop_along_path() { stop_motion_along_path(true); }

void BxTP::abort_from_script() { stop_motion_along_path(false); }

void BxTP::abort_keep_spindle_coolant() {
  keep_spindle_coolant_.store(true);
  abort_motion(true);
}

void BxTP::set_pose(const BxPose& p) {
  exec_.pose = p;
  published_pose_.store(p);
  forget_joint_history();
}

void BxTP::raise_abort_flags(bool host) {
  if (host) abort_requested_.store(true);
  aborting_.store(true);
  spinup_wait_.store(0);
}

void BxTP::abort_motion(bool host) {
  raise_abort_flags(host);
  std::lock_guard exec(exec_mutex_);
  end_motion_locked();
}

// What is queued goes now, so nothing new starts and every producer and
// waiter is answered; what is planned the cycle runs down to rest and then
// drops. Holding the cycle's state while the machine moves would hold one of
// its cycles in place (a step from full speed to rest and back): only a
// machine at rest is ended here.
void BxTP::stop_motion_along_path(bool host) {
  raise_abort_flags(host);
  jog_stop();
  {
    std::lock_guard queue(queue_mutex_);
    discard_queue_locked();
    done_.store(true);
  }
  wake_producers();
  uint32_t none = kStopNone;
  stop_request_.compare_exchange_strong(none, kStopRequested);
  if (moving_.load(std::memory_order_acquire)) return;
  std::lock_guard exec(exec_mutex_);
  if (stop_request_.load() != kStopRamping) end_motion_locked();
}

void BxTP::end_motion_locked() {
  dwell_remaining_.store(0.0, std::memory_order_relaxed);
  {
    std::lock_guard queue(queue_mutex_);
    discard_queue_locked();
    done_.store(true);
  }
  rebuild_stop_snapshot();

  const int32_t held_kind = segments_.empty() ? -1 : segments_.front().kind;
  segments_.clear();
  publish_planned();
  exec_.seg_elapsed = 0.0;
  exec_.seg_distance = 0.0;
  exec_.path_speed = 0.0;
  exec_.speeds.clear();
  replan_request_.store(false);
  forget_joint_history();
  exec_.probe_grace = -1;
  plan_from_joints(exec_.pose);

  if (fence_active_.load()) {
    fence_action_ = nullptr;
    std::promise<void> p = std::move(fence_promise_);
    fence_active_.store(false);
    p.set_value();
  }
  fail_pending_handoffs(held_kind);

  // The executing line stays: it is the line the card last ran, where the
  // machine stands once it rests.
  {
    std::lock_guard modal(modal_mutex_);
    modal_.line = 1;
    modal_.exact_stop = false;
    modal_.tolerance = -1.0;
  }

  exec_.jog_pose = exec_.pose;
  history_.clear_as_owner();
  exec_.merged_count = 0;
  reset_speed_samples();
  reset_jog_axes();
  aux_stop_all(true);  // a spindle-role aux motor keeps turning like the spindle
  stop_request_.store(kStopNone);
  moving_.store(false, std::memory_order_release);

  wake_producers();
}

// Copies of the history followed by the planned segments, so the
// stopped-in-line search can tell where the machine came to rest.
void BxTP::rebuild_stop_snapshot() {
  history_.flush_as_owner();
  std::vector<BxTPHistoryEntry> entries = history_.copy();
  if (entries.empty() && segments_.empty()) return;
  const size_t executed = entries.size();
  entries.reserve(executed + segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) entries.push_back(segments_[i]);
  stop_snapshot_.rebuild(std::move(entries), executed);
}

// As rebuild_stop_snapshot for the cycle's own abort; drains the history too.
bool BxTP::try_rebuild_stop_snapshot() noexcept {
  try {
    std::vector<BxTPHistoryEntry> drained;
    return stop_snapshot_.try_update([&](std::vector<BxTPHistoryEntry>& entries, size_t& executed) {
      if (!history_.try_drain(drained)) return false;
      if (drained.empty() && segments_.empty()) return true;
      executed = drained.size();
      for (size_t i = 0; i < segments_.size(); ++i) drained.push_back(segments_[i]);
      entries = std::move(drained);
      return true;
    });
  } catch (...) {
    return true;  // no memory for the copy: the abort goes on without it
  }
}

void BxTP::fail_pending_handoffs(int32_t held_kind) {
  const BxPose here = exec_.pose;
  probe_slot_.complete(BxProbeResult{false, here});
  // A cycle still queued behind other motion never began: no tool is in a
  // hole or a thread because of it.
  const bool tap = tap_slot_.complete(BxRigidTapResult{false, 0, here}) && held_kind == kSegRigidTap;
  const bool thread = thread_slot_.complete(BxThreadResult{false, 0, here}) && held_kind == kSegThread;
  if (tap || thread) stop_spindle_after_cut_cycle(tap);
}

void BxTP::mark_done() {
  {
    // Under the lock, so a producer between its check and its wait cannot
    // miss the wake-up.
    std::lock_guard lock(queue_mutex_);
    done_.store(true);
  }
  wake_producers();
}

// A stop still bringing the machine to rest is motion not yet done.
bool BxTP::is_done() const {
  std::lock_guard lock(queue_mutex_);
  return done_.load() && queue_.empty() && planned_count_.load(std::memory_order_acquire) == 0 &&
         !fence_active_.load(std::memory_order_acquire) && stop_request_.load() == kStopNone;
}

bool BxTP::motion_pending() const {
  std::lock_guard lock(queue_mutex_);
  return !queue_.empty() || planned_count_.load(std::memory_order_acquire) != 0 ||
         fence_active_.load(std::memory_order_acquire) || stop_request_.load() != kStopNone;
}

void BxTP::reset_done() {
  if (spindle_hold_.exchange(false)) {
    {
      std::lock_guard modal(modal_mutex_);
      modal_.spindle_dir = kBxSpindleStopped;
      modal_.spindle_rpm = 0.0;
      modal_.css_speed = 0.0;
    }
    restart_delay_.store(0.0);
    spinup_wait_.store(0);
  }
  keep_spindle_coolant_.store(false);
  {
    std::lock_guard exec(exec_mutex_);
    // A new job while a stop still runs down: the stop ends here, or the
    // job's moves would join the ramp and be dropped with it.
    if (stop_request_.load() != kStopNone) end_motion_locked();
    {
      std::lock_guard queue(queue_mutex_);
      aborting_.store(false);
      abort_requested_.store(false);
      done_.store(false);
    }
    exec_.done_seen = false;
    forget_joint_history();
    exec_.program_under_way = false;
    exec_.starved_run = 0;
  }
  stop_snapshot_.clear();
  {
    std::lock_guard lock(text_mutex_);
    last_fault_.clear();
  }
  executing_line_.store(1);
  {
    std::lock_guard modal(modal_mutex_);
    modal_.line = 1;
  }
  wake_producers();
}

void BxTP::request_estop(const char* reason, int hold_ms) {
  {
    std::lock_guard lock(estop_mutex_);
    estop_reason_ = (reason && *reason) ? reason : "script E-stop";
    estop_deadline_ms_.store(now_ms() + std::max(hold_ms, 0));
  }
  estop_count_.fetch_add(1);
}

bool BxTP::estop_request(int* count, bool* holding, std::string* reason) const {
  const int32_t n = estop_count_.load();
  if (count) *count = n;
  if (holding) *holding = n != 0 && now_ms() < estop_deadline_ms_.load();
  if (reason) {
    std::lock_guard lock(estop_mutex_);
    *reason = estop_reason_;
  }
  return n != 0;
}

void BxTP::set_fro(double v) { fro_.exchange(non_negative(v)); }
void BxTP::set_rapid_override(double v) { rapid_override_.exchange(non_negative(v)); }
void BxTP::set_rotary_override(double v) { rotary_override_.exchange(non_negative(v)); }
void BxTP::set_spindle_override(double v) { spindle_override_.exchange(non_negative(v)); }

void BxTP::set_coolant_override(int bits) { coolant_override_.store(bits < 0 ? -1 : (bits & 3)); }

bool BxTP::spindle_hold_stop() {
  if (tap_slot_.pending() || thread_slot_.pending()) return false;
  spindle_hold_.store(true);
  return true;
}

bool BxTP::spindle_hold_restart(double delay_s) {
  restart_delay_.store(non_negative(delay_s));
  return spindle_hold_.exchange(false);
}

void BxTP::spindle_hold_end_off() {
  if (!spindle_hold_.exchange(false)) return;
  {
    std::lock_guard modal(modal_mutex_);
    modal_.spindle_dir = kBxSpindleStopped;
    modal_.spindle_rpm = 0.0;
    modal_.css_speed = 0.0;
  }
  restart_delay_.store(0.0);
  spinup_wait_.store(0);
}

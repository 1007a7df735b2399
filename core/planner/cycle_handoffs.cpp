// The driver's side of the card-run cycles: reports that end a probe, rigid
// tap or thread cycle, and the interpreter's waits for them. Reports change
// the planner pose and the segments, so they run under exec_mutex_ like the
// cycle itself.

#include "planner/planner.h"

bool BxTP::wait_probe(BxProbeResult* out, double timeout_ms) { return probe_slot_.wait(out, timeout_ms); }

bool BxTP::wait_rigid_tap(BxRigidTapResult* out, double timeout_ms) {
  return tap_slot_.wait(out, timeout_ms);
}

bool BxTP::wait_thread(BxThreadResult* out, double timeout_ms) { return thread_slot_.wait(out, timeout_ms); }

bool BxTP::holds_at(int32_t segment_kind) const noexcept {
  return !segments_.empty() && segments_.front().kind == segment_kind;
}

// A report for a cycle the planner has not reached would put the pose where
// the machine has not gone, and leave the cycle's segment, reached later,
// waiting for a report that already came: it is ignored. (With nothing
// planned, the card's word on where the machine is stands.)
bool BxTP::takes_report(int32_t segment_kind) const noexcept {
  return holds_at(segment_kind) || segments_.empty();
}

bool BxTP::take_rigid_tap(void* buffer) const {
  std::lock_guard exec(exec_mutex_);
  return holds_at(kSegRigidTap) && tap_slot_.take(buffer);
}

bool BxTP::take_thread(void* buffer) const {
  std::lock_guard exec(exec_mutex_);
  return holds_at(kSegThread) && thread_slot_.take(buffer);
}

void BxTP::report_probe(bool hit, const BxPose& pose) {
  {
    std::lock_guard exec(exec_mutex_);
    if (!probe_slot_.pending()) return;
    set_pose(pose);
    if (hit) {
      // The rest of the probing move is dropped; queued commands stay and are
      // planned next from the reported pose.
      segments_.clear();
      publish_planned();
      exec_.seg_elapsed = 0.0;
      exec_.seg_distance = 0.0;
      exec_.path_speed = 0.0;
      exec_.speeds.clear();
      exec_.jog_pose = pose;
      plan_from_joints(pose);
    } else if (segments_.empty()) {
      plan_from_joints(pose);  // the next command starts where the card says the probe ended
    }
    exec_.probe_grace = -1;
    probe_slot_.complete(BxProbeResult{hit, pose});
  }
  wake_producers();
}

void BxTP::finish_card_cycle(int32_t segment_kind, const BxPose& pose) {
  const bool ended = holds_at(segment_kind);
  if (ended) {
    history_.append(segments_.front());
    pop_front_segment();
  }
  set_pose(pose);
  exec_.tool_pose = pose;
  exec_.sample_pose = pose;
  exec_.sample_driver = driver_position();
  exec_.jog_pose = pose;
  exec_.seg_elapsed = 0.0;
  exec_.seg_distance = 0.0;
  exec_.path_speed = 0.0;
  // The card decided where the cycle ended: the motion after it starts there,
  // never where the cycle began.
  if (ended || segments_.empty()) plan_again_from(pose);
}

void BxTP::claim_probe_report(bool claim) {
  std::lock_guard exec(exec_mutex_);
  probe_slot_.set_claimed(claim);
  // Given up once the move has ended: the planner's own wait starts now.
  if (!claim && probe_slot_.pending() && exec_.probe_grace < 0 &&
      (segments_.empty() || !segments_.front().probe))
    start_probe_grace();
}

void BxTP::report_rigid_tap(bool ok, int code, const BxPose& pose) {
  {
    std::lock_guard exec(exec_mutex_);
    if (!tap_slot_.pending() || !takes_report(kSegRigidTap)) return;
    finish_card_cycle(kSegRigidTap, pose);
    tap_slot_.complete(BxRigidTapResult{ok, code, pose});
  }
  wake_producers();
}

void BxTP::report_thread(bool ok, int code, const BxPose& pose) {
  {
    std::lock_guard exec(exec_mutex_);
    if (!thread_slot_.pending() || !takes_report(kSegThread)) return;
    finish_card_cycle(kSegThread, pose);
    thread_slot_.complete(BxThreadResult{ok, code, pose});
  }
  wake_producers();
}

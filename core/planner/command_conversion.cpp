// Turning queued commands into planned segments, in its basic form: one
// segment per command, in order, without merging or blending; and taking a
// fence once everything before it has run.

#include <variant>

#include "planner/planner.h"

namespace {

// Builds planned segments from the queued commands and hands each fence over to the cycle.
// plan_pending works from the queue's front under a try-lock: convert_command turns a motion
// command into a segment starting at exec_.planned_end, then moves that point to the segment's
// end, so commands must be converted in queue order. A fence stops the loop, and
// activate_fence_locked takes it only when segments_ is empty. Stamped segments begin with their
// end at their start, so a command that sets no target stays in place.
BxTPSegment segment_from_stamp(const BxTPStamp& s, const BxPose& at) {
  BxTPSegment seg;
  seg.start = at;
  seg.line_start = at;
  seg.end = at;
  seg.line = s.line;
  seg.work_offset = s.work_offset;
  seg.spindle_rpm = s.spindle_rpm;
  seg.spindle_dir = s.spindle_dir;
  seg.coolant_word = s.coolant_word;
  seg.css_speed = s.css_speed;
  seg.css_max_rpm = s.css_max_rpm;
  return seg;
}

// Called for lines and arcs alone; the other commands keep the segment's own defaults for these
// fields.
void apply_path_stamp(BxTPSegment& seg, const BxTPPathStamp& p) {
  seg.exact_stop = p.exact_stop ? 1 : 0;
  seg.tolerance = p.tolerance;
  seg.synced_mask = p.synced_mask;
  seg.synced_values = p.synced_values;
  seg.tcp_on = p.tcp_on ? 1 : 0;
  seg.tool_vector = p.tool_vector;
}

}  // namespace

void BxTP::convert_command(BxTPCommand& command) noexcept {
  const BxPose at = exec_.planned_end;
  BxTPSegment seg;
  if (auto* c = std::get_if<BxTPLineCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    apply_path_stamp(seg, c->path);
    seg.kind = kSegLine;
    seg.end = c->target;
    seg.feed = c->feed;
    seg.rapid = c->rapid ? 1 : 0;
    seg.motion_code = c->rapid ? kMotionRapid : kMotionFeed;
  } else if (auto* c = std::get_if<BxTPArcCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    apply_path_stamp(seg, c->path);
    seg.kind = kSegArc;
    seg.motion_code = kMotionArc;
    seg.end = c->end;
    // The centre is an offset from the segment's start, so it must be recomputed if the start is
    // later trimmed.
    seg.centre_offset = c->centre;
    seg.ccw = c->ccw ? 1 : 0;
    seg.plane = c->plane;
    seg.feed = c->feed;
  } else if (auto* c = std::get_if<BxTPDwellCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegDwell;
    seg.motion_code = kMotionDwell;
    seg.dwell_seconds = c->seconds;
  } else if (auto* c = std::get_if<BxTPProbeCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegLine;
    seg.motion_code = kMotionProbe;
    seg.probe = 1;
    seg.end = c->target;
    seg.feed = c->feed;
    seg.probe_toward = c->toward ? 1 : 0;
    seg.probe_index = c->probe_index;
  } else if (auto* c = std::get_if<BxTPRigidTapCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegRigidTap;
    seg.motion_code = kMotionRigidTap;
    // Both corner blends refuse a segment with exact_stop set, so neither neighbour is rounded
    // into the tap.
    seg.exact_stop = 1;
  } else if (auto* c = std::get_if<BxTPThreadCommand>(&command.body)) {
    seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegThread;
    seg.motion_code = kMotionThread;
    seg.exact_stop = 1;
  } else {
    return;
  }
  // Needs start, end and the arc fields in place, and must come before the inverse-time feed,
  // which reads the length.
  seg.compute_length();
  // Inverse time: the F word is moves per minute, so the feed scales with length.
  const BxTPPathStamp* path = nullptr;
  if (auto* c = std::get_if<BxTPLineCommand>(&command.body)) path = &c->path;
  if (auto* c = std::get_if<BxTPArcCommand>(&command.body)) path = &c->path;
  // With inverse_time 2 and length 30 the feed becomes 60 units per minute, so the move takes 30
  // seconds. A length near zero keeps the command's own feed.
  if (path && path->inverse_time > 0.0 && seg.length > 1e-9) seg.feed = path->inverse_time * seg.length;
  // The planned end advances only if the segment was stored, so the next start matches the last
  // stored end.
  if (segments_.push_back(seg)) exec_.planned_end = seg.end;
}

// Takes the fence at the queue's front once nothing is planned before it.
// Called with queue_mutex_ held.
bool BxTP::activate_fence_locked(BxTPCommand& command) noexcept {
  // A refused fence stays at the front, and a later call tries again.
  if (!segments_.empty()) return false;
  auto& fence = std::get<BxTPFenceCommand>(command.body);
  // Action and promise are moved out first because pop_front resets the slot that command refers
  // to.
  fence_action_ = std::move(fence.action);
  fence_promise_ = std::move(fence.promise);
  active_driver_flags_.store(requested_driver_flags_.load(std::memory_order_acquire),
                             std::memory_order_release);
  // Set after the action and promise are in place, so a thread that sees the flag with acquire
  // also sees them.
  fence_active_.store(true, std::memory_order_release);
  queue_.pop_front();
  return true;
}

void BxTP::plan_pending() noexcept {
  // Nothing behind an active fence is planned before the fence completes.
  if (fence_active_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(queue_mutex_, std::try_to_lock);
  // The cycle never blocks on a producer: if the lock is held, planning is left to a later call.
  if (!lock.owns_lock()) return;
  while (!queue_.empty() && segments_.size() < static_cast<size_t>(queue_depth_)) {
    BxTPCommand& c = queue_.front();
    if (c.kind() == kCmdFence) {
      if (activate_fence_locked(c)) queue_space_.notify_one();
      // Leaves the loop whether or not the fence was taken, so no command behind it is planned
      // early.
      break;
    }
    convert_command(c);
    queue_.pop_front();
    queue_space_.notify_one();
  }
  queue_empty_.store(queue_.empty(), std::memory_order_release);
  if (done_.load(std::memory_order_acquire)) exec_.done_seen = true;
  // Publishes the offset of the front segment, not of the newest planned one; with no segments the
  // last value stands.
  if (!segments_.empty()) published_work_offset_.store(segments_.front().work_offset);
  publish_planned();
}

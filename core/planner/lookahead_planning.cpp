// Look-ahead planning: queued commands become planned segments. Runs of very
// short, nearly collinear lines merge into one line, so the look-ahead reaches
// far enough on finely faceted curves; corners are rounded by a fillet or an
// overlap blend within the path tolerance; a fence waits until everything
// before it has run. Runs inside the per-cycle update: the queue is only
// try-locked, and segments live in a ring sized at creation.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "planner/planner.h"
#include "planner/segment_eval.h"

namespace {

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

void apply_path_stamp(BxTPSegment& seg, const BxTPPathStamp& p) {
  seg.exact_stop = p.exact_stop ? 1 : 0;
  seg.tolerance = p.tolerance;
  seg.synced_mask = p.synced_mask;
  seg.synced_values = p.synced_values;
  seg.tcp_on = p.tcp_on ? 1 : 0;
  seg.tool_vector = p.tool_vector;
}

double xyz_distance(const BxPose& a, const BxPose& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// How far p strays from the line a-b, which runs all nine axes together: at
// the point of it nearest p in XYZ (projection clamped to it; a line of no
// XYZ length: its start), the larger of the XYZ distance and the distance on
// each other axis, in its own units (degrees for A, B, C). A merge that takes
// the line through p's XYZ must carry every other axis through p as well: a
// rotary axis turned back by the line merged away would otherwise never reach
// its angle. Each axis is held to the path tolerance, as a blend holds it.
double deviation_from_chord(const BxPose& p, const BxPose& a, const BxPose& b) {
  const double d[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
  const double len_sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double t =
      len_sq > 0.0
          ? std::clamp(((p.x - a.x) * d[0] + (p.y - a.y) * d[1] + (p.z - a.z) * d[2]) / len_sq, 0.0, 1.0)
          : 0.0;
  BxPose q;
  for (int i = 0; i < kBxAxisCount; ++i)
    pose_axis(q, i) = pose_axis(a, i) + (pose_axis(b, i) - pose_axis(a, i)) * t;
  double e = xyz_distance(p, q);
  for (int i = 3; i < kBxAxisCount; ++i) e = std::max(e, std::fabs(pose_axis(p, i) - pose_axis(q, i)));
  return e;
}

// What the length of a line from start to end measures: 0 XYZ distance, 1
// ABC angles, 2 UVW distance.
int32_t line_basis(const BxPose& start, const BxPose& end) {
  const double d = xyz_distance(start, end);
  const double r =
      std::sqrt(std::pow(end.a - start.a, 2) + std::pow(end.b - start.b, 2) + std::pow(end.c - start.c, 2));
  return (d > 0.001 && d > 0.05 * r) ? 0 : r > 1e-9 ? 1 : d > 1e-6 ? 0 : 2;
}

// Segments that end where they start.
bool holds_in_place(const BxTPSegment& s) {
  return s.kind == kSegDwell || s.kind == kSegRigidTap || s.kind == kSegThread;
}

// A line that may take part in merges: XYZ, no probe, no exact stop.
bool plain_line(const BxTPSegment& s) {
  return s.kind == kSegLine && s.length_basis == 0 && !s.probe && !s.exact_stop;
}

// Merging never mixes moves the machine runs differently, nor poses that
// stand for different things (a tip and the joints, or the tips of two tools).
bool same_motion(const BxTPSegment& a, const BxTPSegment& b) {
  return a.rapid == b.rapid && a.frame() == b.frame();
}

// The synced outputs of a merged-away line p go with n, which now starts
// where p started; n's own values win on a shared bit.
void take_synced_outputs(const BxTPSegment& p, BxTPSegment& n) {
  const uint32_t mine = n.synced_mask;
  n.synced_values = (p.synced_values & p.synced_mask & ~mine) | (n.synced_values & mine);
  n.synced_mask = mine | p.synced_mask;
}

// Whether a line merged from start to end is still measured in XYZ: one of
// 1e-6 or less would have no length there, and its corners, unmeasured, no
// cap on the step of each axis.
bool merge_keeps_length(const BxPose& start, const BxPose& end) { return xyz_distance(start, end) > 1e-6; }

// s as it would be from start to end, as a merge makes it.
BxTPSegment with_ends(BxTPSegment s, const BxPose& start, const BxPose& end) {
  s.start = start;
  s.end = end;
  return s;
}

// Each axis's rate per unit of path at one end of a moving segment. An
// overlap blend leaves its start along its incoming piece and reaches its
// end along its outgoing one, at their rates.
bool end_rates(const BxTPSegment& s, bool at_end, double out[kBxAxisCount]) {
  if (s.kind == kSegOverlap && s.overlap_half_length > 1e-12) {
    const BxTPSubCurve& c = at_end ? s.overlap_out : s.overlap_in;
    BxTPHistoryEntry piece;
    piece.kind = c.is_arc ? kSegArc : kSegLine;
    piece.start = c.start;
    piece.end = c.end;
    piece.centre_offset = c.centre_offset;
    piece.ccw = c.ccw;
    piece.plane = c.plane;
    piece.length = s.overlap_half_length;
    if (path_rates(piece, at_end, out)) return true;
  }
  return path_rates(s, at_end, out) || unit_tangent(s, at_end, out);
}

struct CrossingCaps {
  double turn = std::numeric_limits<double>::infinity();
  double whole = std::numeric_limits<double>::infinity();
};

// Highest speed at which the cycles around junction j, with every corner
// before it that they cross with it, change the velocity of the axes the
// corners turn by no more than a cycle of the weakest one's acceleration.
//
// Two cycles of travel w = v g either side of a point s of the path change
// the velocity by the turns of the corners within w of s, each weighted by
// how near it lies: v / g * sum over c of turn_c (1 - |x_c - s| / w). (On an
// arc of radius r this comes to v^2 / r, its centripetal acceleration; a run
// of corners closer together than a cycle's travel bends the path as an arc
// does and runs at the speed of its curvature.) For each run of corners k..j
// that two cycles can hold (its length D under 2 w), two bounds of that sum:
// - the turns taken whole, as if each lay at the nearest point: their sum
//   is at most sum |turn_c| (1 - |x_c - x_m| / w), x_m at their weighted
//   median (the sum is concave in s);
// - the turn of every part of the run shorter than w, each taken as one:
//   the weighted sum is the mean of the turns over the stretches of length
//   w within 2 w, so it is at most the largest of them. This one holds for
//   corners that turn one way and back, whose turns cancel.
// A run is safe at a speed when either holds there. Corners inside which the
// path bends (arcs, blends) are taken by the second only. The whole turn
// counts against the weakest axis it moves, as on an arc, whichever way the
// run heads: its speed stays the same all along it. (Junction j alone keeps
// its own corner cap; the cycle that reaches a junction runs no faster than
// it, so capping the last junction of a run caps every cycle that crosses
// the run.)
CrossingCaps crossing_caps(const BxSegmentStore& segs, size_t j, const BxVelocityLimits& lim,
                           BxTPCornerWalk& walk) {
  CrossingCaps caps;
  const double g = lim.cycle_time;
  if (!(g > 0.0) || j == 0) return caps;
  const BxTPSegment& after = segs[j];
  if (!after.rates_known || !segs[j - 1].rates_known || !after.runs_in) return caps;
  const double* out = after.rate_in;
  const double top =
      lim.global_velocity > 0.0 ? lim.global_velocity : std::numeric_limits<double>::infinity();
  unsigned axes = after.rate_axes | segs[j - 1].rate_axes;
  const double size = after.corner_turn;
  double accel = after.corner_accel;  // of every corner walked
  // Each part of the run shorter than a cycle's travel taken whole: those
  // ending at j, and (kept on each junction) those ending before it.
  double whole_here = size >= 1e-9 && std::isfinite(accel) ? g * accel / size : caps.whole;
  double whole_before = std::numeric_limits<double>::infinity();
  // The turns' weights and their weighted median (walk index m): weight and
  // moment up to it (near j) and beyond it.
  walk.turn[0] = size;
  walk.back[0] = 0.0;
  size_t m = 0;
  double near_w = size, near_m = 0.0, far_w = 0.0, far_m = 0.0;
  bool straight_run = true;
  double distance = 0.0;
  for (size_t k = j - 1; k >= 1; --k) {  // corners k..j; segs[k..j-1] lie between them
    const BxTPSegment& s = segs[k];
    const BxTPSegment& before = segs[k - 1];
    if (!before.rates_known || !s.runs_in) break;
    distance += s.length;
    if (!(distance < 2.0 * std::min(caps.turn, top) * g)) break;
    const size_t t = j - k;
    if (t > BxTPCornerWalk::kMaxCorners) {
      caps.turn = std::min(caps.turn, distance / (2.0 * g));
      whole_here = std::min(whole_here, distance / g);
      break;
    }
    // The whole run's turn, from before k to after j: a run longer than a
    // cycle at that bound takes none.
    axes |= before.rate_axes;
    if (distance < std::min(whole_here, top) * g) {
      double turn = 0.0;
      const double run_accel = weakest_turned(before.rate_out, out, axes, lim, &turn);
      if (turn >= 1e-9 && std::isfinite(run_accel))
        whole_here = std::min(whole_here, std::max(distance / g, g * run_accel / turn));
    }
    whole_before = std::min(whole_before, s.whole_turn_cap);
    double bound = std::min(whole_here, whole_before);
    straight_run = straight_run && !s.bends;
    if (straight_run) {
      const double corner = s.corner_turn;
      accel = std::min(accel, s.corner_accel);
      walk.turn[t] = corner;
      walk.back[t] = distance;
      far_w += corner;
      far_m += corner * distance;
      while (m < t && near_w < far_w) {
        ++m;
        near_w += walk.turn[m];
        near_m += walk.turn[m] * walk.back[m];
        far_w -= walk.turn[m];
        far_m -= walk.turn[m] * walk.back[m];
      }
      const double sum = near_w + far_w;
      const double spread = walk.back[m] * near_w - near_m + std::max(0.0, far_m - walk.back[m] * far_w);
      if (!(sum >= 1e-9) || !std::isfinite(accel)) {
        bound = std::numeric_limits<double>::infinity();
      } else {
        bound = std::max(bound, std::max(distance / (2.0 * g), (g * accel + spread / g) / sum));
      }
    }
    caps.turn = std::min(caps.turn, bound);
  }
  caps.whole = whole_here;
  return caps;
}

}  // namespace

BxBlendSettings BxTP::blend_settings() const noexcept {
  BxBlendSettings st;
  st.enable_blend_arcs = cycle_config_.enable_blend_arcs;
  st.enable_overlap_blend = cycle_config_.enable_overlap_blend;
  st.max_velocity = cycle_config_.max_velocity;
  st.max_accel = cycle_config_.max_accel;
  st.junction_deviation = cycle_config_.junction_deviation;
  st.global_accel = max_accel_.load(std::memory_order_relaxed);
  for (int i = 0; i < kBxAxisCount; ++i) st.axis_max_accel[i] = axes_[static_cast<size_t>(i)].max_accel;
  st.cycle_time = cycle_time();
  return st;
}

BxTPSegment BxTP::make_line_segment(const BxTPLineCommand& c) noexcept {
  BxTPSegment seg = segment_from_stamp(c.stamp, exec_.planned_end);
  apply_path_stamp(seg, c.path);
  start_in_own_frame(seg);
  seg.kind = kSegLine;
  seg.end = c.target;
  seg.feed = c.feed;
  seg.rapid = c.rapid ? 1 : 0;
  seg.motion_code = c.rapid ? kMotionRapid : kMotionFeed;
  seg.length_basis = line_basis(seg.start, seg.end);
  seg.rotary_only = seg.length_basis == 1 ? 1 : 0;
  seg.compute_length();
  if (c.path.inverse_time > 0.0 && seg.length > 1e-9) {
    seg.feed = c.path.inverse_time * seg.length;
  } else if (seg.rotary_only && cycle_config_.rotary_feed > 0.0) {
    seg.feed = std::max(seg.feed, cycle_config_.rotary_feed);
  }
  return seg;
}

void BxTP::remember_merged_line(const BxTPSegment& s) noexcept {
  if (s.line <= 0) return;
  auto& ring = exec_.merged;
  if (exec_.merged_count == ring.size()) {
    exec_.merged_head = (exec_.merged_head + 1) % ring.size();
    --exec_.merged_count;
  }
  ring[(exec_.merged_head + exec_.merged_count) % ring.size()] = BxTPMergedLine{s.line, s.line_start};
  ++exec_.merged_count;
}

// Fillet (two lines) or overlap blend between segment index and outgoing,
// which follows it; true when blend holds the segment to insert.
bool BxTP::blend_before(size_t index, BxTPSegment& outgoing, BxTPSegment& blend) noexcept {
  BxTPSegment& incoming = segments_[index];
  if (incoming.probe || segments_.size() + 2 > BxSegmentStore::kCapacity) return false;
  const BxPose corner = incoming.end;
  const BxBlendSettings st = blend_settings();
  const BxFrontProgress progress = front_progress();
  const BxFrontProgress* front = index == 0 ? &progress : nullptr;
  const BxTPSegment incoming_before = incoming, outgoing_before = outgoing;
  const bool fillet = incoming.kind == kSegLine && !moves_other_axis(incoming) && !moves_other_axis(outgoing);
  // Whether the machine, braking for the corner, gets down to the blend's
  // speed before the blend: its cap, and what still lets it brake over the
  // blend and the rest of outgoing to outgoing's exit (at rest when outgoing
  // ends the plan). A blend brakes slower than the corner it rounds. When it
  // cannot, the blend goes: a fillet makes way for the overlap blend, which
  // runs faster through the same corner.
  const bool outgoing_ends_plan = index + 2 >= segments_.size();
  bool late = false;
  auto in_time = [&] {
    const BxVelocityLimits lim = velocity_limits();
    BxTPSegment b = blend, o = outgoing;
    segment_limits(b, lim);
    segment_limits(o, lim);
    const double exit = outgoing_ends_plan ? 0.0 : std::max(0.0, outgoing.v_exit);
    const double o_entry = std::min(o.v_max, reachable_speed(o.a_max, o.length, exit));
    const double need = std::min(b.v_max, reachable_speed(b.a_max, b.length, o_entry));
    if (slows_to(index, need, lim)) return true;
    incoming = incoming_before;
    outgoing = outgoing_before;
    late = true;
    return false;
  };
  bool blended = fillet && fillet_blend(incoming, outgoing, st, front, blend) && in_time();
  blended = blended || (overlap_blend(incoming, outgoing, st, front, blend) && in_time());
  mark_changed(index);  // trimmed, or its outgoing corner marked unblended
  // Too late to round: the machine can still get down to the sharp corner's
  // speed, as the corner was where the planned path ended. Wherever corners
  // are rounded, one that could not be (a move beside it too short to hold a
  // blend, however short; too little tolerance left for one) is run sharp too:
  // at the speed of a rounded corner every axis would step its speed far
  // beyond a cycle's acceleration there.
  if (!blended && (late || st.enable_blend_arcs || st.enable_overlap_blend)) outgoing.corner_unblended = 1;
  if (!blended && corner_tolerance(incoming, outgoing, st.junction_deviation) > 0.0 &&
      !(blend_tolerance(incoming, outgoing, st.junction_deviation) > 0.0)) {
    // Merges took all the tolerance: the corner is taken sharp.
    outgoing.corner_unblended = 1;
  }
  if (blended) {
    outgoing.stop_before = 0;
  } else if (outgoing.corner_unblended && index + 1 == segments_.size()) {
    stop_if_too_late(index, outgoing);  // outgoing follows the newest segment
  }
  if (blended) blend.blend_corner = corner;
  return blended;
}

// Whether the machine, braking from where it is now at each segment's cycle
// acceleration, is down to speed by the end of segment index.
// Segment index itself is never taken from the kept floors: a blend asks
// while it has trimmed it.
bool BxTP::slows_to(size_t index, double speed, const BxVelocityLimits& lim) const noexcept {
  size_t& known = exec_.floor_count;
  size_t j = std::min(known, index);
  double w = j > 0 ? exec_.floor_after[j - 1] : exec_.path_speed;
  for (; j <= index && w > speed; ++j) {
    const BxTPSegment& s = segments_[j];
    double accel = s.a_cycle;
    if (!(accel > 0.0)) {  // not planned yet
      double cap = 0.0, a = 0.0;
      segment_caps(s, lim, &cap, &a, &accel);
    }
    const double left = j == 0 ? std::max(0.0, s.length - exec_.seg_distance) : s.length;
    w = cycle_braked_speed_after(accel, left, w, lim.cycle_time);
    if (j == known && j < index) exec_.floor_after[known++] = w;
  }
  return w <= speed * (1.0 + 1e-9);
}

// Whether the machine, braking from where it is now, gets down to the speed
// of the corner from segment before into after, taken sharp. (A merge turns
// the corner after segment before to the direction of the merged line that
// now follows it; the machine, braking for that corner as it was, must still
// make the new one, taken sharp if need be.) A merged line ends what is
// planned, so with ends_plan the machine must also come to rest by its end: a
// merge that turns back brings that end nearer than the path it replaces.
bool BxTP::sharp_corner_reachable(size_t before, BxTPSegment after, bool ends_plan) const noexcept {
  const BxVelocityLimits lim = velocity_limits();
  BxTPSegment q = segments_[before];
  if (!(q.a_max > 0.0)) segment_limits(q, lim);
  after.compute_length();
  after.corner_unblended = 1;
  segment_limits(after, lim);
  double speed = junction_corner_cap(q, after, lim);
  if (ends_plan) speed = std::min(speed, reachable_speed(after.a_cycle, after.length, 0.0));
  return slows_to(before, speed, lim);
}

// A sharp corner from segment index into outgoing, where the planned path
// ended (the machine was braking to rest there), come too late for the
// machine to slow down to the corner's speed: the machine comes to rest there
// as it was about to, rather than turn the corner faster. Only a corner a few
// cycles' travel ahead can come too late: by one farther off, braking to rest
// there as planned, the machine still gets down to any speed.
void BxTP::stop_if_too_late(size_t index, BxTPSegment& outgoing) noexcept {
  if (outgoing.stop_before || segments_.empty()) return;
  const double g = cycle_time();
  const double near = 4.0 * (exec_.path_speed + max_accel_.load(std::memory_order_relaxed) * g) * g;
  size_t& known = exec_.ahead_count;
  if (known == 0) exec_.ahead_to[known++] = segments_.front().length - exec_.seg_distance;
  size_t j = std::min(known - 1, index);
  double ahead = exec_.ahead_to[j];
  while (ahead < near && j < index) {
    ahead += segments_[++j].length;
    if (j == known && j < index) exec_.ahead_to[known++] = ahead;
  }
  if (ahead < near && !sharp_corner_reachable(index, outgoing)) outgoing.stop_before = 1;
}

// The blend at index + 1 goes; the segments before and after it get back the
// corner it rounded (an outgoing arc keeps its centre).
void BxTP::remove_blend_after(size_t index) noexcept {
  const BxPose corner = segments_[index + 1].blend_corner;
  segments_[index].end = corner;
  BxTPSegment& out = segments_[index + 2];
  if (out.kind == kSegArc) {
    out.centre_offset = {out.start.x + out.centre_offset[0] - corner.x,
                         out.start.y + out.centre_offset[1] - corner.y,
                         out.start.z + out.centre_offset[2] - corner.z};
  }
  out.start = corner;
  out.start_trimmed = 0;
  out.start_trim = 0.0;
  out.corner_unblended = 0;
  out.compute_length();
  segments_.erase(index + 1);
}

// A card-run cycle ended where the card left the machine, at: what was
// converted from where the cycle began is planned again from there, as it
// would have been converted had the cycle's end been known. Only the first
// motion after the cycle (and what holds in place before it) started there;
// its outgoing corner is blended anew for its new direction.
void BxTP::plan_again_from(const BxPose& at) noexcept {
  exec_.floor_count = exec_.ahead_count = 0;  // the machine stands elsewhere now
  size_t i = 0;
  for (; i < segments_.size() && holds_in_place(segments_[i]); ++i) {
    BxTPSegment& s = segments_[i];
    s.start = s.line_start = s.end = at;
    mark_changed(i);
  }
  // Nothing planned moves: the next command starts there. (A blend never
  // follows a cycle.)
  if (i == segments_.size()) {
    plan_from_joints(at);
  } else if (!segments_[i].is_blend()) {
    const bool blended = i + 2 < segments_.size() && segments_[i + 1].is_blend();
    if (blended) remove_blend_after(i);
    BxTPSegment& s = segments_[i];
    s.start = s.line_start = kin_reframe(at, BxKinFrame{}, s.frame(), kinematics_);
    s.start_trim = 0.0;
    if (s.kind == kSegLine && !s.probe) {
      s.length_basis = line_basis(s.start, s.end);
      s.rotary_only = s.length_basis == 1 ? 1 : 0;
      if (s.rotary_only && cycle_config_.rotary_feed > 0.0)
        s.feed = std::max(s.feed, cycle_config_.rotary_feed);
    }
    s.compute_length();
    mark_changed(i);
    BxTPSegment blend;
    if (blended && blend_before(i, segments_[i + 1], blend)) segments_.insert(i + 1, blend);
  }
  refresh_path_starts();
  refresh_stale_turn_caps();
  publish_planned();
}

// Closes the newest segment's open corner: merges it into the incoming line
// (returning the deviation the merge accumulated), into the segment before
// it, or blends the corner before it; -1 when not merged into incoming.
double BxTP::merge_or_close_corner(BxTPSegment* incoming) noexcept {
  BxTPSegment& p = segments_.back();
  p.open_corner = 0;
  const bool front_running = exec_.seg_elapsed > 0.0 || exec_.seg_distance > 0.0;
  if (segments_.size() == 1 && front_running) return -1.0;
  const double jd = cycle_config_.junction_deviation;
  if (BxTPSegment* n = incoming;
      n != nullptr && !p.start_trimmed && plain_line(*n) && same_motion(p, *n) && n->length > 1e-6) {
    const double t = corner_tolerance(p, *n, jd);
    const double e = deviation_from_chord(p.end, p.start, n->end) + p.merge_deviation;
    if (t > 0.0 && e <= t && merge_keeps_length(p.start, n->end) &&
        (segments_.size() < 2 ||
         sharp_corner_reachable(segments_.size() - 2, with_ends(*n, p.start, n->end), true))) {
      n->start = p.start;
      n->compute_length();
      take_synced_outputs(p, *n);
      remember_merged_line(p);
      segments_.pop_back();
      mark_changed(segments_.size());  // the list now ends earlier
      return e;
    }
  }
  if (segments_.size() == 1) return -1.0;
  const size_t qi = segments_.size() - 2;
  BxTPSegment& q = segments_[qi];
  if (!(qi == 0 && front_running) && plain_line(q) && !q.start_trimmed && same_motion(p, q) &&
      !p.exact_stop && p.synced_mask == 0 && q.length > 1e-6) {
    const double t = corner_tolerance(q, p, jd);
    const double e = deviation_from_chord(p.start, q.start, p.end) + p.merge_deviation + q.merge_deviation;
    if (t > 0.0 && t >= e && merge_keeps_length(q.start, p.end) &&
        (qi == 0 || sharp_corner_reachable(qi - 1, with_ends(q, q.start, p.end), true))) {
      q.end = p.end;
      q.merge_deviation = e;
      // The corner before q, whose blend was decided for q's old direction,
      // now turns to its new one unrounded.
      if (qi > 0) q.corner_unblended = 1;
      q.compute_length();
      remember_merged_line(p);
      segments_.pop_back();
      mark_changed(qi);
      return -1.0;
    }
  }
  BxTPSegment blend;
  if (blend_before(qi, segments_.back(), blend)) segments_.insert_before_back(blend);
  mark_changed(qi);
  return -1.0;
}

// A line the machine comes to rest before (it starts in another frame)
// waits for no merge: merged into the next line, it would take its stop along.
bool BxTP::is_short_line(const BxTPSegment& line) const noexcept {
  if (!plain_line(line) || line.rapid || line.stop_before || segments_.empty()) return false;
  const BxTPSegment& newest = segments_.back();
  if (newest.probe || newest.exact_stop || newest.rapid) return false;
  const double t = corner_tolerance(newest, line, cycle_config_.junction_deviation);
  return t > 0.0 && line.length > 1e-6 && line.length <= 2.0 * t;
}

void BxTP::append_line(BxTPSegment& line) noexcept {
  double carried = 0.0;
  if (!segments_.empty() && segments_.back().open_corner) {
    carried = std::max(0.0, merge_or_close_corner(&line));
  }
  // A merged line keeps how far it strays from the lines it stands for: the
  // blends of its corners have only the rest of the tolerance.
  line.merge_deviation = carried;
  if (is_short_line(line)) {
    line.open_corner = 1;
    append_segment(line, false);
  } else {
    append_segment(line, true);
  }
}

// Appends s, blending the corner before it first when asked.
void BxTP::append_segment(const BxTPSegment& s, bool blend_corner) noexcept {
  BxTPSegment seg = s;
  seg.v_entry = seg.v_exit = seg.v_max = seg.a_max = 0.0;
  if (blend_corner && !segments_.empty()) {
    BxTPSegment blend;
    if (blend_before(segments_.size() - 1, seg, blend)) segments_.push_back(blend);
  } else if (seg.open_corner && !segments_.empty()) {
    stop_if_too_late(segments_.size() - 1, seg);  // an open corner runs sharp until it is closed
  }
  if (segments_.push_back(seg)) {
    mark_changed(segments_.size() - 1);
    if (!holds_in_place(seg)) {  // those stay where the planned end is, as it is given
      exec_.planned_end = seg.end;
      exec_.planned_frame = seg.frame();
    }
  }
}

// A move whose poses stand for other things than the planned end's (tool-
// centre-point control turned on or off, another tool under it) starts where
// the machine will be: the same joints, given in its own frame. Nothing plans
// a speed across such a change, so the machine comes to rest there.
void BxTP::start_in_own_frame(BxTPSegment& seg) const noexcept {
  const BxKinFrame frame = seg.frame();
  if (frame == exec_.planned_frame) return;
  seg.start = seg.line_start = kin_reframe(exec_.planned_end, exec_.planned_frame, frame, kinematics_);
  seg.stop_before = 1;
}

void BxTP::plan_from_joints(const BxPose& joints) noexcept {
  exec_.planned_end = joints;
  exec_.planned_frame = BxKinFrame{};
}

void BxTP::convert_command(BxTPCommand& command) noexcept {
  const BxPose at = exec_.planned_end;
  auto close_open_corner = [&] {
    if (!segments_.empty() && segments_.back().open_corner) merge_or_close_corner(nullptr);
  };
  if (auto* c = std::get_if<BxTPLineCommand>(&command.body)) {
    BxTPSegment seg = make_line_segment(*c);
    append_line(seg);
  } else if (auto* c = std::get_if<BxTPArcCommand>(&command.body)) {
    BxTPSegment seg = segment_from_stamp(c->stamp, at);
    apply_path_stamp(seg, c->path);
    start_in_own_frame(seg);
    seg.kind = kSegArc;
    seg.motion_code = kMotionArc;
    seg.end = c->end;
    seg.centre_offset = c->centre;
    seg.ccw = c->ccw ? 1 : 0;
    seg.plane = c->plane;
    seg.feed = c->feed;
    seg.compute_length();
    // Inverse time: the F word is moves per minute, so the feed scales with length.
    if (c->path.inverse_time > 0.0 && seg.length > 1e-9) seg.feed = c->path.inverse_time * seg.length;
    close_open_corner();
    append_segment(seg, true);  // arcs take no fillet; blend_before tries the overlap
  } else if (auto* c = std::get_if<BxTPDwellCommand>(&command.body)) {
    BxTPSegment seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegDwell;
    seg.motion_code = kMotionDwell;
    seg.dwell_seconds = c->seconds;
    close_open_corner();
    append_segment(seg, false);
  } else if (auto* c = std::get_if<BxTPProbeCommand>(&command.body)) {
    BxTPSegment seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegLine;
    seg.motion_code = kMotionProbe;
    seg.probe = 1;
    seg.end = c->target;
    seg.feed = c->feed;
    seg.probe_toward = c->toward ? 1 : 0;
    seg.probe_index = c->probe_index;
    start_in_own_frame(seg);
    seg.compute_length();
    close_open_corner();
    append_segment(seg, false);
  } else if (auto* c = std::get_if<BxTPRigidTapCommand>(&command.body)) {
    BxTPSegment seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegRigidTap;
    seg.motion_code = kMotionRigidTap;
    seg.exact_stop = 1;
    close_open_corner();
    append_segment(seg, false);
  } else if (auto* c = std::get_if<BxTPThreadCommand>(&command.body)) {
    BxTPSegment seg = segment_from_stamp(c->stamp, at);
    seg.kind = kSegThread;
    seg.motion_code = kMotionThread;
    seg.exact_stop = 1;
    close_open_corner();
    append_segment(seg, false);
  }
}

// Takes the fence at the queue's front once nothing is planned before it.
// Called with queue_mutex_ held.
bool BxTP::activate_fence_locked(BxTPCommand& command) noexcept {
  if (!segments_.empty()) return false;
  auto& fence = std::get<BxTPFenceCommand>(command.body);
  fence_action_ = std::move(fence.action);
  fence_promise_ = std::move(fence.promise);
  active_driver_flags_.store(requested_driver_flags_.load(std::memory_order_acquire),
                             std::memory_order_release);
  fence_active_.store(true, std::memory_order_release);
  queue_.pop_front();
  take_queued_locked(0.0);
  return true;
}

// The path distance of every segment's start, worked out again from the
// first one a conversion changed (conversions change only the newest few).
void BxTP::refresh_path_starts() noexcept {
  const size_t m = segments_.size();
  for (size_t i = std::max<size_t>(exec_.path_from, 1); i < m; ++i)
    segments_[i].path_start = segments_[i - 1].path_start + segments_[i - 1].length;
  for (size_t i = exec_.path_from; i < m; ++i) {
    BxTPSegment& s = segments_[i];
    keep_arc_shapes(s);
    if (s.kind == kSegLine) {  // the same all along it
      s.rates_known = end_rates(s, false, s.rate_in) ? 1 : 0;
      std::copy(s.rate_in, s.rate_in + kBxAxisCount, s.rate_out);
    } else {
      s.rates_known = end_rates(s, false, s.rate_in) && end_rates(s, true, s.rate_out) ? 1 : 0;
    }
    s.bends = 0;
    s.rate_axes = 0;
    for (int a = 0; a < kBxAxisCount; ++a) {
      s.bends |= s.rate_in[a] != s.rate_out[a] ? 1 : 0;
      if (s.rate_in[a] != 0.0 || s.rate_out[a] != 0.0) s.rate_axes |= static_cast<uint16_t>(1u << a);
    }
  }
  if (exec_.path_from < m) exec_.turn_from = std::min(exec_.turn_from, exec_.path_from);
  exec_.path_from = SIZE_MAX;
}

void BxTP::refresh_stale_turn_caps() noexcept {
  if (exec_.turn_from < segments_.size()) refresh_turn_caps(exec_.turn_from);
  exec_.turn_from = SIZE_MAX;
}

// The crossing caps of the junctions from `from` on: each reads only the
// segments before it, so a change reaches no junction before it.
void BxTP::refresh_turn_caps(size_t from) noexcept {
  const BxVelocityLimits lim = velocity_limits();
  for (size_t j = std::max<size_t>(from, 1); j < segments_.size(); ++j) {
    BxTPSegment& s = segments_[j];
    const BxTPSegment& p = segments_[j - 1];
    s.runs_in = runs_through(p, s) ? 1 : 0;
    s.corner_accel = weakest_turned(p.rate_out, s.rate_in, s.rate_axes | p.rate_axes, lim, &s.corner_turn);
    const CrossingCaps caps = crossing_caps(segments_, j, lim, exec_.corner_walk);
    segments_[j].turn_cap = caps.turn;
    segments_[j].whole_turn_cap = caps.whole;
  }
}

// Whether planning may stop for this cycle: at least as many commands
// converted as segments ran out since the last planning (and one more, so
// the window grows to its depth), at least three segments planned (so the
// newest is never the running one when the next command arrives: blends and
// merges come out as with the whole queue planned), and known path ahead of
// the machine for twice the braking distance from the speed it may reach in
// two cycles, plus four cycles of travel: the end of what is known never
// holds the motion back.
bool BxTP::window_ahead_enough(size_t converted, size_t wanted) const noexcept {
  if (converted < wanted || segments_.size() < 3) return false;
  const BxTPSegment& front = segments_.front();
  const double accel =
      exec_.speeds.front_caps_current() ? front.a_cycle : max_accel_.load(std::memory_order_relaxed);
  if (!(accel > 0.0)) return false;  // no braking limit: plan all there is
  const double g = cycle_time();
  const double top = exec_.path_speed + 2.0 * accel * g;
  const double needed = top * top / accel + 4.0 * g * top;
  const BxTPSegment& back = segments_.back();
  return back.path_start + back.length - (front.path_start + exec_.seg_distance) >= needed;
}

void BxTP::plan_pending() noexcept {
  // Nothing behind an active fence is planned before the fence completes.
  if (fence_active_.load(std::memory_order_acquire) || exec_.abort_stages != 0) return;
  std::unique_lock lock(queue_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  cycle_config_ = config_;
  exec_.floor_count = exec_.ahead_count = 0;  // the machine moved since the last planning
  bool removed = false;
  // A burst of queued commands is planned over several cycles, as fast as
  // the motion needs it.
  const size_t wanted = exec_.executed_since_plan + 1;
  exec_.executed_since_plan = 0;
  size_t converted = 0;
  while (!queue_.empty() && segments_.size() < static_cast<size_t>(queue_depth_) &&
         converted < kMaxConversionsPerCycle && !window_ahead_enough(converted, wanted)) {
    BxTPCommand& c = queue_.front();
    if (c.kind() == kCmdFence) {
      if (!segments_.empty()) {
        if (segments_.back().open_corner) merge_or_close_corner(nullptr);
        refresh_path_starts();
      } else {
        removed = activate_fence_locked(c) || removed;
      }
      break;
    }
    convert_command(c);
    refresh_path_starts();
    const double seconds = c.seconds;
    queue_.pop_front();
    take_queued_locked(seconds);
    removed = true;
    ++converted;
  }
  // Producers are woken once a quarter of the queue is free, so a producer
  // that keeps it full costs one wake-up per quarter queue, not one system
  // call per command on this thread. (A cycle plans three commands at least
  // while fewer segments are planned, so even the smallest queue of 8 wakes
  // its producer at the first cycle.) A queue of tiny moves wakes it once a
  // quarter of its least motion is free.
  const size_t depth = static_cast<size_t>(queue_depth_);
  if (removed && (queue_.size() <= depth - depth / 4 || queued_seconds_ <= 0.75 * kMinQueuedSeconds))
    queue_space_.notify_all();
  refresh_stale_turn_caps();
  queue_empty_.store(queue_.empty(), std::memory_order_release);
  if (done_.load(std::memory_order_acquire)) exec_.done_seen = true;
  if (!segments_.empty()) published_work_offset_.store(segments_.front().work_offset);
  publish_planned();
}

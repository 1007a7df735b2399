// The passes work in squared speeds, so the forward and backward steps take no
// square roots; a junction's speed is the root of what the backward walk (or
// the near pass, or the braking floor) gives it.

#include "planner/speed_replan.h"

#include <algorithm>
#include <cmath>

namespace {

double squared_cap(double v) { return v > 0.0 ? v * v : 0.0; }

double front_left(const BxSegmentStore& segs, const BxFrontProgress& front) {
  return std::max(0.0, segs[0].length - front.travelled);
}

// What raised a junction to the braking floor: 2 the cycles' floor (its
// planned speed was the cruise speed beside it), 1 the steady floor.
uint8_t raised_kind(const BxTPSegment& p, const BxTPSegment& n, double planned) {
  return BxCycleBrakingFloor::on_cruise(p, n, planned) ? 2 : 1;
}

void set_junction(BxSegmentStore& segs, size_t j, double v) {
  segs[j].v_entry = v;
  segs[j - 1].v_exit = v;
}

// Forward speed squared of junction i (>= 1): its cap, and what the machine
// reaches by it from junction i - 1, or from where it is on the front. The
// machine steps its speed at the start of a cycle: from the front it may be a
// cycle's step above its speed before it covers any of the way (the cycle that
// crosses a junction close ahead runs at that step).
double forward_sq(const BxSegmentStore& segs, size_t i, const BxFrontProgress& front, double cycle) {
  const BxTPSegment& p = segs[i - 1];
  const BxTPSegment& s = segs[i];
  const double cap = squared_cap(std::min({p.v_max, s.v_max, s.corner_cap}));
  double reach = 0.0;
  if (i > 1) {
    reach = 2.0 * p.a_max * p.length + p.fwd_sq;
  } else if (front.elapsed > 1e-12) {  // the front runs: from where it is
    const double stepped = front.speed + p.a_cycle * cycle;
    reach = 2.0 * p.a_max * front_left(segs, front) + stepped * stepped;
  } else {
    reach = 2.0 * p.a_max * p.length + p.v_entry * p.v_entry;
  }
  return std::min(cap, reach);
}

}  // namespace

void BxSpeedReplan::segments_changed(size_t index) noexcept {
  caps_from_ = std::min(caps_from_, index);
  vmax_from_ = std::min(vmax_from_, index);
  fwd_from_ = std::min(fwd_from_, index);
}

void BxSpeedReplan::limits_changed(bool settings) noexcept {
  if (settings) caps_from_ = 0;
  vmax_from_ = 0;
  fwd_from_ = 0;
  walk_at_ = 0;  // the newest change wins: its forward sweep starts a new walk
}

void BxSpeedReplan::front_removed() noexcept {
  auto down = [](size_t& i) {
    if (i != kNone && i > 0) --i;
  };
  down(caps_from_);
  down(vmax_from_);
  down(fwd_from_);
  down(bwd_must_);
  down(walk_must_);
  down(raised_to_);
  down(near_to_);
  // Junction 1 becomes the new front's start, which no walk plans.
  if (walk_at_ > 0) --walk_at_;
}

void BxSpeedReplan::clear() noexcept { *this = BxSpeedReplan{}; }

size_t BxSpeedReplan::forward_step(BxSegmentStore& segs, size_t i, const BxVelocityLimits& lim,
                                   const BxFrontProgress& front) noexcept {
  const size_t m = segs.size();
  size_t cost = 1;
  BxTPSegment& s = segs[i];
  if (i >= caps_from_) {
    segment_caps(s, lim, &s.v_cap, &s.a_own, &s.a_own_cycle);
    if (i > 0) s.corner_cap = junction_corner_cap(segs[i - 1], s, lim);
    caps_from_ = i + 1 < m ? i + 1 : kNone;
    cost += kCapsCost;
  }
  if (i >= vmax_from_) {
    s.v_max = capped_feed_speed(s, lim, s.v_cap);
    vmax_from_ = i + 1 < m ? i + 1 : kNone;
  }
  if (i > 0) s.brake_room = segs[i - 1].brake_room + 2.0 * segs[i - 1].a_cycle * segs[i - 1].length;
  // A segment never planned keeps nothing the machine was planned with (its
  // own acceleration, with no turning room, is only where it starts from):
  // where the look-ahead reaches less far than the machine brakes, every new
  // segment joins the plan past where the machine could come to rest.
  apply_neighbourhood_accel(segs, i, lim, !s.neighbours_known || !settled(segs, i, front));
  if (i == 0) {
    s.fwd_sq = s.plan_sq = s.v_entry * s.v_entry;
  } else {
    s.fwd_sq = forward_sq(segs, i, front, lim.cycle_time);
    bwd_must_ = std::min(bwd_must_, i);
  }
  fwd_from_ = i + 1 < m ? i + 1 : kNone;
  return cost;
}

bool BxSpeedReplan::walk_step(BxSegmentStore& segs, size_t j, size_t must) noexcept {
  BxTPSegment& n = segs[j];
  const double next_sq = j + 1 < segs.size() ? segs[j + 1].plan_sq : 0.0;
  const double v_sq = std::min(n.fwd_sq, 2.0 * n.a_max * n.length + next_sq);
  if (j < must && v_sq == n.plan_sq) return false;  // settled: nothing before it changes
  n.plan_sq = v_sq;
  n.raised = 0;
  set_junction(segs, j, std::sqrt(std::max(0.0, v_sq)));
  return true;
}

size_t BxSpeedReplan::start_walk(BxSegmentStore& segs, size_t budget) noexcept {
  const size_t m = segs.size();
  const size_t must = bwd_must_;
  bwd_must_ = kNone;
  segs[m - 1].v_exit = 0.0;  // the newest segment ends at rest
  if (m < 2) {
    walk_at_ = 0;
    return 0;
  }
  if (walk_at_ == 0) {
    walk_at_ = m - 1;
    walk_must_ = must;
    return 0;
  }
  // A walk is under way lower down: bring the junctions above it up to date
  // first; unless they settle, the walk goes on with both bounds. When the
  // budget runs out on the way down, one walk goes on from there, bound not
  // to stop before it has passed the junction the running walk stood at.
  size_t spent = 0;
  for (size_t j = m - 1; j > walk_at_; --j, ++spent) {
    if (spent >= budget) {
      walk_must_ = std::min({walk_must_, must, walk_at_});
      walk_at_ = j;
      return spent;
    }
    if (!walk_step(segs, j, must)) return spent + 1;
  }
  walk_must_ = std::min(walk_must_, must);
  return spent;
}

void BxSpeedReplan::near_pass(BxSegmentStore& segs, const BxVelocityLimits& lim,
                              const BxFrontProgress& front) noexcept {
  const size_t m = segs.size();
  if (fwd_from_ == 0) forward_step(segs, 0, lim, front);
  // The machine may reach top in this cycle and run up to top * g; each
  // junction it could read lies within the distance it needs to brake from
  // there at the cycle's acceleration a. need bounds, in units of 2 a d,
  // that distance plus the cycle's travel.
  const double a = segs[0].a_cycle;
  const double g = lim.cycle_time > 0.0 ? lim.cycle_time : 0.0;
  const double top = front.speed + a * g;
  const double need = top * top + 2.0 * a * g * top;
  const double left = front_left(segs, front);
  double room = 0.0;  // braking room so far, 2 a d at the slower acceleration
  size_t end = m;     // the walk starts at junction end (m: the newest's end)
  for (size_t i = 0; i + 1 < m; ++i) {
    while (fwd_from_ <= i + 1) forward_step(segs, fwd_from_, lim, front);
    const double ai = a > 0.0 ? std::min(segs[i].a_max, a) : segs[i].a_max;
    room += 2.0 * std::max(0.0, ai) * (i == 0 ? left : segs[i].length);
    if (room >= need) {
      end = i + 1;
      break;
    }
  }
  double next_sq = end < m ? std::min(segs[end].fwd_sq, segs[end].plan_sq) : 0.0;
  segs[end - 1].v_exit = std::sqrt(next_sq);
  for (size_t j = end - 1; j >= 1; --j) {
    BxTPSegment& n = segs[j];
    n.near_sq = std::min(n.fwd_sq, 2.0 * n.a_max * n.length + next_sq);
    next_sq = n.near_sq;
  }
  // Never below what braking from now allows (at the cycle's acceleration:
  // it brakes in an overlap blend too).
  BxCycleBrakingFloor braking(front.speed);
  braking.next(segs[0].a_cycle, left, lim.cycle_time);
  for (size_t j = 1; j < end; ++j) {
    BxTPSegment& n = segs[j];
    const double near = std::sqrt(std::max(0.0, n.near_sq));
    const double floor = braking.at(segs[j - 1], n, near);
    n.raised = floor > near ? raised_kind(segs[j - 1], n, near) : 0;
    set_junction(segs, j, std::max(near, floor));
    braking.next(n.a_cycle, n.length, lim.cycle_time);
  }
  near_to_ = std::max(near_to_, end);
}

void BxSpeedReplan::front_reach_pass(BxSegmentStore& segs, const BxVelocityLimits& lim,
                                     const BxFrontProgress& front) noexcept {
  const size_t m = segs.size();
  size_t i = 1;
  for (; i < m; ++i) {
    const double v_sq = forward_sq(segs, i, front, lim.cycle_time);
    if (v_sq == segs[i].fwd_sq) break;
    segs[i].fwd_sq = v_sq;
  }
  for (size_t j = i - 1; j >= 1; --j) walk_step(segs, j, 0);
}

void BxSpeedReplan::floor_pass(BxSegmentStore& segs, const BxVelocityLimits& lim,
                               const BxFrontProgress& front) noexcept {
  const size_t m = segs.size();
  BxCycleBrakingFloor braking(front.speed);
  braking.next(segs[0].a_cycle, front_left(segs, front), lim.cycle_time);
  size_t last = 0;
  for (size_t j = 1; j < m && (!braking.stopped() || j < raised_to_); ++j) {
    BxTPSegment& n = segs[j];
    const double planned = std::sqrt(std::max(0.0, n.plan_sq));
    const double floor = braking.at(segs[j - 1], n, planned);
    if (floor > planned) {
      n.raised = raised_kind(segs[j - 1], n, planned);
      set_junction(segs, j, floor);
      last = j;
    } else if (n.raised) {
      n.raised = 0;
      set_junction(segs, j, planned);
    }
    braking.next(n.a_cycle, n.length, lim.cycle_time);
  }
  raised_to_ = last + 1;
}

bool BxSpeedReplan::settled(const BxSegmentStore& segs, size_t i, const BxFrontProgress& front) noexcept {
  if (i == 0) return true;
  // At a steady braking from where it is (which gets down later than the
  // cycles' steps do: the longer reach), braking at each segment's cycle
  // acceleration, the machine's speed squared left at segment i's start.
  const BxTPSegment& f = segs[0];
  const double left = front_left(segs, front);
  const double sq =
      front.speed * front.speed - 2.0 * f.a_cycle * left - (segs[i].brake_room - segs[1].brake_room);
  return sq > 0.0;
}

void BxSpeedReplan::run(BxSegmentStore& segs, const BxVelocityLimits& lim, const BxFrontProgress& front,
                        bool fresh, size_t budget) noexcept {
  const size_t m = segs.size();
  if (m == 0) {
    clear();
    return;
  }
  // Merges may have shortened the list: a cursor past its end means the end
  // itself moved, which the walk from the newest segment takes care of.
  if (caps_from_ >= m) caps_from_ = kNone;
  if (vmax_from_ >= m) vmax_from_ = kNone;
  if (fwd_from_ != kNone && fwd_from_ >= m) {
    fwd_from_ = kNone;
    bwd_must_ = std::min(bwd_must_, m - 1);
  }
  if (walk_at_ >= m) walk_at_ = m - 1;

  if (!fresh) {
    size_t spent = 0;
    while (fwd_from_ != kNone && spent < budget) spent += forward_step(segs, fwd_from_, lim, front);
    if (fwd_from_ == kNone && bwd_must_ != kNone && spent < budget) spent += start_walk(segs, budget - spent);
    for (; walk_at_ != 0 && spent < budget; ++spent) {
      walk_at_ = walk_step(segs, walk_at_, walk_must_) ? walk_at_ - 1 : 0;
    }
  }
  if (pending()) {
    spreading_ = true;
    near_pass(segs, lim, front);
    return;
  }
  if (spreading_) {
    // Done: the near passes' speeds give way to the whole plan's.
    spreading_ = false;
    for (size_t j = 1; j < std::min(near_to_, m); ++j) {
      segs[j].raised = 0;
      set_junction(segs, j, std::sqrt(std::max(0.0, segs[j].plan_sq)));
    }
    near_to_ = 0;
    raised_to_ = 0;
  }
  front_reach_pass(segs, lim, front);
  floor_pass(segs, lim, front);
}

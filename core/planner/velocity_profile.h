#pragma once
// Velocity planning over the planned segments, and the speed control of one
// cycle. Every segment gets a speed cap and an acceleration, every junction a
// speed, so that the machine runs as fast as the programmed feed, the
// overrides, the axis limits, the centripetal acceleration and the corner
// tolerance allow and stops at the end of what is known.
//
// The override scales the programmed feed only; the velocity caps (global,
// per axis, centripetal, overlap) apply after it, so an override above 1 never
// drives an axis or the path past a limit. Junction speeds never ask the
// machine to brake harder than it can from its current speed, so an override
// dropped to 0 brings it to rest along the path at its acceleration (as a feed
// hold does). Everything here runs on the per-cycle thread: noexcept, no
// allocation, no locks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "bxcore/kinematics.h"
#include "planner/corner_blend.h"
#include "planner/segment.h"

// Limits and overrides of one planning pass.
struct BxVelocityLimits {
  double feed_override = 1.0;  // factors, 1.0 = 100 %
  double rapid_override = 1.0;
  double rotary_override = 1.0;
  double global_velocity = 0.0;  // the planner's global limits; 0 or less: none
  double global_accel = 0.0;
  double max_accel = 0.0;  // BxTPConfig::max_accel
  double junction_deviation = 0.01;
  double axis_max_velocity[kBxAxisCount] = {};  // 0 or less: unset
  double axis_max_accel[kBxAxisCount] = {};
  double cycle_time = 0.001;
  // Under TCP the axis limits hold for the joints: segments with TCP on are
  // limited by the joints' shares through these kinematics (null: none).
  const BxKinematics* kinematics = nullptr;
};

// The share of its acceleration an overlap blend speeds up and slows down
// by. Its turn takes up to each axis's whole acceleration at its speed cap,
// and the path's acceleration falls on the same axes: with this share the
// two together stay within sqrt(2) of each axis's acceleration, as on an arc.
inline constexpr double kBxOverlapAccelShare = std::numbers::sqrt2 - 1.0;

// Below this an override stops the machine.
constexpr double kBxMinOverride = 0.001;

// The override that applies to a segment: rapid, rotary or feed; a NaN or
// negative override counts as 0.
double segment_override(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim) noexcept;

// Share of the path speed each axis carries at worst (all 0 for dwells and
// segments shorter than 1e-12). Also the acceleration shares: for arcs and
// fillets the in-plane axes count the turning (centripetal) direction too.
void axis_factors(const BxTPHistoryEntry& seg, double out[kBxAxisCount]) noexcept;

// Velocity shares: as axis_factors, but arcs and fillets count only the
// directions their tangent sweeps through.
void arc_axis_factors(const BxTPHistoryEntry& seg, double out[kBxAxisCount]) noexcept;

// Whether an arc starting at angle a0 (radians) and sweeping sweep passes
// through angle.
bool arc_sweeps_through(double a0, double sweep, bool ccw, double angle) noexcept;

// Highest speed at which the curvature of an arc or fillet keeps within
// accel; 0 means no limit (straight kinds, accel 0 or less).
double centripetal_speed_limit(const BxTPHistoryEntry& seg, double accel) noexcept;

// Speed cap and accelerations of one segment: sets seg.v_max, seg.a_max and
// seg.a_cycle.
void segment_limits(BxTPSegment& seg, const BxVelocityLimits& lim) noexcept;

// The part of segment_limits the overrides do not change: every speed cap
// (global, axis, centripetal, overlap; +inf when none) and the acceleration;
// cycle_accel (when given) gets the acceleration cycle_limits runs it at.
void segment_caps(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double* v_cap, double* accel,
                  double* cycle_accel = nullptr) noexcept;
// The override-scaled feed under v_cap: segment_limits' v_max.
double capped_feed_speed(const BxTPHistoryEntry& seg, const BxVelocityLimits& lim, double v_cap) noexcept;

// An axis's acceleration limit: its own, else the global one.
double axis_accel_limit(const BxVelocityLimits& lim, int i) noexcept;

// The acceleration of the weakest axis among those in mask that the change
// of rates from `from` to `to` moves (+inf when it moves none), and the size
// of the change.
double weakest_turned(const double* from, const double* to, unsigned mask, const BxVelocityLimits& lim,
                      double* size) noexcept;

// Whether a cycle may run on from a into b without coming to rest.
bool runs_through(const BxTPSegment& a, const BxTPSegment& b) noexcept;

// The acceleration the turn of the path into s leaves its path acceleration,
// p the segment before it (+inf: no bound). The cycles that cross s turn with
// the corner and the bend before it (and, on a curve of short moves, with
// those after it, which turn alike) while its path acceleration falls on the
// same axes: together each axis keeps within sqrt(2) of its acceleration, as
// on an arc (its centripetal and its path acceleration each within the
// weakest axis's, at right angles). Only what lies before s counts, so that
// the bound is known once s is planned.
double turning_room(const BxTPSegment& p, const BxTPSegment& s, const BxVelocityLimits& lim) noexcept;

// a_max and a_cycle of segment i: its own, below what the segments around it
// leave it: what those before it leave (the cycles that run along a segment
// crossed in less than one of them begin on the segments up to a cycle's
// travel before it, and brake at their accelerations: the plan brakes no
// faster along it) and turning_room. Worked out afresh only with fresh:
// otherwise as kept from when the machine could still come to rest before
// the segment, as a lower acceleration there now could ask it to brake
// harder than it can. (The front segment, which the machine runs, keeps what
// it had.) Marks the segment's neighbours_known.
template <typename SegmentList>
void apply_neighbourhood_accel(SegmentList& segs, size_t i, const BxVelocityLimits& lim,
                               bool fresh) noexcept {
  BxTPSegment& s = segs[i];
  if (fresh && i > 0) {
    s.neighbours_known = 1;
    s.neighbour_accel = std::numeric_limits<double>::infinity();
    const double reach = s.v_max * lim.cycle_time;
    if (s.kind != kSegOverlap && s.rates_known && s.length < reach) {
      double back = 0.0;
      for (size_t q = i; q > 0 && back < reach; --q) {
        const BxTPSegment& p = segs[q - 1];
        if (!segs[q].runs_in) break;
        // Not an overlap blend's: its cycles take a share of their
        // acceleration only to leave the axes room for its turn, and counting
        // that share would cut every short line's between two blends as much
        // (a cycle behind the plan catches up by half a step).
        if (p.kind != kSegOverlap) s.neighbour_accel = std::min(s.neighbour_accel, p.a_own_cycle);
        back += p.length;
      }
    }
    // A line shorter than two cycles' travel leaves no cycle between the
    // turns at its ends that turns neither: every cycle on it may turn.
    if (s.kind == kSegLine && s.rates_known && s.length < 2.0 * reach)
      s.neighbour_accel = std::min(s.neighbour_accel, turning_room(segs[i - 1], s, lim));
  }
  s.a_max = std::min(s.a_own, s.neighbour_accel);
  s.a_cycle = std::min(s.a_own_cycle, s.neighbour_accel);
}

// Highest speed through the junction from p into n.
double junction_speed(const BxTPSegment& p, const BxTPSegment& n, const BxVelocityLimits& lim) noexcept;
// The part of junction_speed that does not depend on the speed caps (corner
// geometry, tolerance, sharp-corner steps; +inf when none). Reads a_max.
double junction_corner_cap(const BxTPSegment& p, const BxTPSegment& n, const BxVelocityLimits& lim) noexcept;

// Speed reachable from v over distance at accel (sqrt(2 a d + v^2)).
inline double reachable_speed(double accel, double distance, double v) noexcept {
  return std::sqrt(std::max(0.0, 2.0 * accel * distance + v * v));
}

// Lowest speed reachable from v over distance when braking at accel.
inline double lowest_speed_after(double accel, double distance, double v) noexcept {
  return std::sqrt(std::max(0.0, v * v - 2.0 * std::max(0.0, accel) * std::max(0.0, distance)));
}

// The same for the cycle's braking, which lowers the speed by accel * cycle
// each cycle and then travels a cycle at the lower speed: from v it covers
// (v^2 - w^2 - a g (v - w)) / 2a before it is down to w, less than a steady
// braking, so it gets lower. Below one cycle's step the floor is 0: the
// braking lands wherever the plan asks there.
inline double cycle_braked_speed_after(double accel, double distance, double v, double cycle) noexcept {
  const double a = std::max(0.0, accel);
  const double step = a * std::max(0.0, cycle);
  const double c = v * v - step * v - 2.0 * a * std::max(0.0, distance);
  if (!(c > 0.0)) return 0.0;
  return 0.5 * (step + std::sqrt(step * step + 4.0 * c));
}

// The lowest speeds the machine can cross the junctions ahead at, braking
// from the speed of the cycle it last ran, walked junction by junction.
// Two floors: the speed of the cycle whose travel reaches the junction,
// every cycle a step of the acceleration of the segment it begins on below
// the one before (a cycle crosses all junctions within its travel at one
// speed); and a steady braking from the cycle that crosses the first, which
// gets lower than the cycles where short segments of a higher acceleration
// lie between those they begin on, so that a machine behind a plan it has to
// keep (a corner, a stop) brakes a little harder to meet it. A junction whose
// planned speed is only the cruise speed of the segments beside it (as after
// a feed override dropped) takes the first: the machine then brakes a step a
// cycle down to it, as it does to the cruise speed of the segment it runs.
struct BxCycleBrakingFloor {
  double cycles = 0.0;  // the cycles' floor at the last junction
  double steady = 0.0;  // the steady floor there

  explicit BxCycleBrakingFloor(double now) noexcept : cycles(now), steady(now) {}

  // Walks on to the junction length further on, braking at accel.
  void next(double accel, double length, double cycle) noexcept {
    const double g = std::max(0.0, cycle);
    const double step = std::max(0.0, accel) * g;
    if (first_) {
      first_ = false;
      // The cycle that crosses the front's end: a whole number of steps
      // below the speed now (a hair under a whole step counts as that step:
      // the higher speed is the safe side).
      const double w = cycle_braked_speed_after(accel, length, steady, cycle);
      if (w > 0.0 && step > 0.0 && w < steady)
        steady = std::max(0.0, steady - std::ceil((steady - w) / step - 1e-9) * step);
      else
        steady = w;
    } else {
      steady = cycle_braked_speed_after(accel, length, steady, cycle);
    }
    if (past_ >= length) {  // the same cycle crosses it
      past_ -= length;
      return;
    }
    const double d = length - past_ - 2e-9;  // a cycle within 1e-9 of an end finishes it
    past_ = 0.0;
    if (!(d > 0.0) || !(cycles > 0.0)) return;
    if (!(g > 0.0)) {
      cycles = lowest_speed_after(accel, d, cycles);
      return;
    }
    // From v, k cycles stepping down by s cover g (k v - s k (k + 1) / 2).
    const double v = cycles;
    auto covered = [&](double k) { return g * (k * v - step * k * (k + 1.0) / 2.0); };
    double k = std::max(1.0, std::ceil(d / (g * v)));
    if (step > 0.0) {
      const double b = v - step / 2.0;
      const double disc = b * b - 2.0 * step * d / g;
      if (!(disc >= 0.0)) {
        cycles = 0.0;
        return;
      }
      k = std::max(1.0, std::ceil((b - std::sqrt(disc)) / step));
      if (covered(k) < d) k += 1.0;
    }
    cycles = std::max(0.0, v - k * step);
    if (cycles > 0.0) past_ = std::max(0.0, covered(k) - d);
  }
  // The floor of the junction from p into n, planned at speed: never above
  // what the segments beside it and the corner allow (v_cap, corner_cap). A
  // junction raised beyond them would run the segment after it above its own
  // cap (an axis's speed, a blend's turn) for as long as it takes to get down
  // to it; a machine a little behind its plan brakes a little harder before
  // the junction instead.
  double at(const BxTPSegment& p, const BxTPSegment& n, double speed) const noexcept {
    return std::min({on_cruise(p, n, speed) ? cycles : steady, p.v_cap, n.v_cap, n.corner_cap});
  }
  // Whether a junction planned at speed is held there only by the feed of
  // the segments beside it (no corner, no braking for what comes later, no
  // cap from an axis or a bend).
  static bool on_cruise(const BxTPSegment& p, const BxTPSegment& n, double speed) noexcept {
    const double cruise = std::min(p.v_max, n.v_max);
    auto feed_only = [&](const BxTPSegment& s) {
      return s.v_max > cruise * (1.0 + 1e-12) || s.v_max < s.v_cap * (1.0 - 1e-12);
    };
    return speed >= cruise * (1.0 - 1e-12) && feed_only(p) && feed_only(n);
  }
  bool stopped() const noexcept { return !(cycles > 0.0) && !(steady > 0.0); }

 private:
  double past_ = 0.0;  // how far the cycle that crossed the last junction runs beyond it
  bool first_ = true;
};

// Re-plans every segment of segs (front = executing) for the limits: caps,
// junction speeds, forward and backward passes; the newest segment ends at 0.
// segs is any random-access list of BxTPSegment (size(), operator[]).
// front is the progress on segs[0].
template <typename SegmentList>
void plan_velocities(SegmentList& segs, const BxVelocityLimits& lim, const BxFrontProgress& front) noexcept {
  const size_t m = segs.size();
  if (m == 0) return;
  for (size_t i = 0; i < m; ++i) segment_limits(segs[i], lim);
  for (size_t i = 0; i < m; ++i) apply_neighbourhood_accel(segs, i, lim, false);
  // While planning, junction j (the start of segment j) lives in
  // segs[j].v_entry; junction 0 is the front's own v_entry and junction m is 0.
  for (size_t j = 1; j < m; ++j) {
    segs[j].corner_cap = junction_corner_cap(segs[j - 1], segs[j], lim);
    segs[j].v_entry = std::min({segs[j - 1].v_max, segs[j].v_max, segs[j].corner_cap});
  }
  auto junction = [&](size_t j) { return j < m ? segs[j].v_entry : 0.0; };

  const bool running = front.elapsed > 1e-12;
  const double front_left = std::max(0.0, segs[0].length - front.travelled);
  size_t first = 1;
  if (running) {
    if (m > 1)
      segs[1].v_entry = std::min(
          segs[1].v_entry,
          reachable_speed(segs[0].a_max, front_left, front.speed + segs[0].a_cycle * lim.cycle_time));
    first = 2;
  }
  for (size_t j = first; j < m; ++j) {
    segs[j].v_entry =
        std::min(segs[j].v_entry, reachable_speed(segs[j - 1].a_max, segs[j - 1].length, junction(j - 1)));
  }
  for (size_t j = m - 1; j >= 1; --j) {
    segs[j].v_entry =
        std::min(segs[j].v_entry, reachable_speed(segs[j].a_max, segs[j].length, junction(j + 1)));
  }
  // Never below what the machine reaches when braking from where it is now
  // (at the cycle's acceleration: it brakes in an overlap blend too).
  BxCycleBrakingFloor braking(front.speed);
  braking.next(segs[0].a_cycle, front_left, lim.cycle_time);
  for (size_t j = 1; j < m && !braking.stopped(); ++j) {
    segs[j].v_entry = std::max(segs[j].v_entry, braking.at(segs[j - 1], segs[j], segs[j].v_entry));
    braking.next(segs[j].a_cycle, segs[j].length, lim.cycle_time);
  }
  for (size_t j = 0; j + 1 < m; ++j) segs[j].v_exit = segs[j + 1].v_entry;
  segs[m - 1].v_exit = 0.0;
}

// Speed cap and acceleration for executing seg in this cycle.
struct BxCycleLimits {
  double speed = 0.0;  // K
  double accel = 0.0;  // A
};
BxCycleLimits cycle_limits(const BxTPSegment& seg, const BxVelocityLimits& lim) noexcept;
// The same from the caps kept on the segment (v_cap, a_cycle), for the
// overrides of lim: no axis shares or curvature worked out again.
BxCycleLimits cycle_limits_from_caps(const BxTPSegment& seg, const BxVelocityLimits& lim) noexcept;

// Highest speed for this cycle toward a junction distance ahead (this
// cycle's travel included) whose speed is exit, such that the cycle that
// reaches the junction, the cycles before it braking by a step of accel each,
// runs no faster than exit.
double junction_approach_speed(double accel, double distance, double exit, double g) noexcept;

// Bound on the speed now so the machine can still meet the planned exit
// speeds ahead: walks segs from index current, whose remaining length is
// remaining, and stops after the first segment whose v_exit reaches limit.
// travel_this_cycle (speed times cycle time) is taken off the nearest
// distances. The current segment brakes at accel, each later one at the
// acceleration its cycles run it at, as the plan has it.
template <typename SegmentList>
double lookahead_stop_bound(const SegmentList& segs, size_t current, double remaining,
                            double travel_this_cycle, double accel, double limit) noexcept {
  double bound = limit;
  double distance = 0.0;
  double room = 0.0;  // 2 a d over the segments walked
  double travel = travel_this_cycle;
  for (size_t i = current; i < segs.size(); ++i) {
    const double length = i > current ? segs[i].length : remaining;
    const double a = i > current && segs[i].a_cycle > 0.0 ? segs[i].a_cycle : accel;
    distance += length;
    const double d = std::max(0.0, length - travel);
    travel = std::max(0.0, travel - length);
    room += 2.0 * std::max(0.0, a) * d;
    // Farther segments add room, so once it alone reaches the bound none of
    // them can lower it.
    if (room >= bound * bound) break;
    bound = std::min(bound, std::sqrt(room + segs[i].v_exit * segs[i].v_exit));
    // A cycle that runs past the segment's end goes on into the next one,
    // so that one's braking must still hold.
    if (segs[i].v_exit >= limit && distance > travel_this_cycle) break;
  }
  return bound;
}

// Target speed of a cycle: 0 under feed hold or an override below
// kBxMinOverride (the machine then brakes at its acceleration, it does not
// stop dead), else the smaller of the cap and the look-ahead bound.
double cycle_target_speed(double cap, double bound, bool feed_hold, double override_factor) noexcept;

// One cycle of the speed ramp: toward target by at most accel * dt, never
// below 0.
double ramp_speed(double speed, double target, double accel, double dt) noexcept;

#pragma once
// Re-planning the speeds of the planned segments a bounded piece per cycle.
//
// Speeds come from three passes over the list: the caps of each segment, a
// forward pass from the front (how fast each junction can be reached) and a
// backward pass from the newest segment, which ends at rest (how fast each
// junction may be passed and still brake for everything after it). A segment
// appended at the back costs little: its caps, its forward step, and a
// backward walk that stops where entry speeds stop changing. An override or
// a settings change touches every segment, too much for one cycle with a
// long window, so that work is spread over the following cycles: a forward
// sweep, then a backward walk, both resumable and restarted by a newer
// change.
//
// Until the whole window is current, every cycle makes the near part of it
// current: the junctions the motion can read in this cycle (the look-ahead
// bound and the segment-end caps reach no farther than the machine needs to
// brake to rest from the speed it may reach in this cycle), planned by a
// backward walk that starts just past them. Where that walk starts does not
// matter to them: from any junction there to the start of the walk the path
// has room to brake from the highest speed the cycle could use. So the
// motion of every cycle follows the plan of the whole window, and once the
// work is done every speed is what one pass over the whole list gives.
//
// Everything here runs on the cycle's thread: noexcept, no allocation.

#include <cstddef>
#include <cstdint>

#include "planner/corner_blend.h"
#include "planner/segment_store.h"
#include "planner/velocity_profile.h"

class BxSpeedReplan {
 public:
  // Work units one call spends on a spread re-plan: one per forward step or
  // backward step, more for a segment whose caps are worked out again.
  static constexpr size_t kStepsPerCycle = 128;
  static constexpr size_t kCapsCost = 8;

  // Segment index (and every later one) changed: appended, trimmed, merged.
  void segments_changed(size_t index) noexcept;
  // The overrides changed (every speed cap), or the settings (every cap).
  void limits_changed(bool settings) noexcept;
  // The front segment was executed and removed: every index moves down.
  void front_removed() noexcept;
  // The list was emptied.
  void clear() noexcept;
  // Work is waiting (something changed, or a spread re-plan is under way).
  bool pending() const noexcept { return fwd_from_ != kNone || bwd_must_ != kNone || walk_at_ != 0; }
  // A spread re-plan is under way (the near part is made current each call).
  bool spreading() const noexcept { return spreading_; }
  // The front segment's caps (v_cap, a_cycle) are current.
  bool front_caps_current() const noexcept { return caps_from_ != 0; }

  // One call's share: when fresh (a change came this call), only the near
  // part; else up to budget work units, then the near part when work is
  // left, or the braking floor. front is the progress on segs[0].
  void run(BxSegmentStore& segs, const BxVelocityLimits& lim, const BxFrontProgress& front, bool fresh,
           size_t budget = kStepsPerCycle) noexcept;

 private:
  // Forward step at segment i: its caps and speed cap when stale, and the
  // forward speed of junction i.
  size_t forward_step(BxSegmentStore& segs, size_t i, const BxVelocityLimits& lim,
                      const BxFrontProgress& front) noexcept;
  // Backward step at junction j; false when the walk settled there.
  bool walk_step(BxSegmentStore& segs, size_t j, size_t must) noexcept;
  // Starts (or joins the running walk with) the backward walk that a
  // completed forward sweep asks for, within budget steps; the steps spent.
  size_t start_walk(BxSegmentStore& segs, size_t budget) noexcept;
  void near_pass(BxSegmentStore& segs, const BxVelocityLimits& lim, const BxFrontProgress& front) noexcept;
  // The machine's progress on the front changes what it reaches by the
  // junctions after it: their forward speeds are brought up to date from the
  // front on, as far as they change, and planned again back to the front.
  void front_reach_pass(BxSegmentStore& segs, const BxVelocityLimits& lim,
                        const BxFrontProgress& front) noexcept;
  void floor_pass(BxSegmentStore& segs, const BxVelocityLimits& lim, const BxFrontProgress& front) noexcept;

  // Whether the machine, braking from where it is, reaches segment i before
  // it could come to rest (its accelerations then stay as planned). Reads
  // the braking rooms up to i, which the forward steps keep.
  static bool settled(const BxSegmentStore& segs, size_t i, const BxFrontProgress& front) noexcept;

  static constexpr size_t kNone = SIZE_MAX;
  // The lowest index whose caps, speed cap or forward speed is stale; every
  // later one is stale too.
  size_t caps_from_ = kNone;
  size_t vmax_from_ = kNone;
  size_t fwd_from_ = kNone;
  // The lowest junction whose forward speed changed since the backward walk
  // last passed it: the walk may not stop above it.
  size_t bwd_must_ = kNone;
  // The backward walk under way: next junction (0: none) and its bound.
  size_t walk_at_ = 0;
  size_t walk_must_ = 0;
  bool spreading_ = false;  // a re-plan is spread over cycles
  size_t near_to_ = 0;      // junctions below it hold near-pass speeds
  size_t raised_to_ = 0;    // junctions below it may have been raised
};

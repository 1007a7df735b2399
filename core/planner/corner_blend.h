#pragma once
// Corner blends: where two planned segments meet at an angle, a short blend
// segment replaces the sharp corner so the machine runs through it within the
// corner tolerance. A fillet is a tangent arc between two lines; an overlap
// blend fades the incoming path out while the outgoing one fades in (lines
// and arcs). Both trim the two segments they join; the caller inserts the
// blend between them. Runs inside the per-cycle update: noexcept, no
// allocation.

#include "planner/segment.h"

// Settings the blends read (from BxTPConfig, the planner's global limits and
// the per-axis limits).
struct BxBlendSettings {
  bool enable_blend_arcs = true;
  bool enable_overlap_blend = true;
  double max_velocity = 0.0;  // BxTPConfig::max_velocity; 0 or less: none
  double max_accel = 0.0;     // BxTPConfig::max_accel
  double junction_deviation = 0.01;
  double global_accel = 0.0;                 // the planner's global acceleration limit
  double axis_max_accel[kBxAxisCount] = {};  // 0 or less: unset
  double cycle_time = 0.001;
};

// Progress on the front segment (the one being executed).
struct BxFrontProgress {
  double elapsed = 0.0;    // seconds spent in it
  double travelled = 0.0;  // distance covered in it
  double speed = 0.0;      // current path speed
};

// Fillet between the lines a (incoming) and b (outgoing). front is the
// progress on a when a is the front segment, else null. True: a and b are
// trimmed and blend holds the fillet to insert between them. False: nothing
// changed, except that b's corner_unblended is set when a was already running
// and could not slow down in time.
bool fillet_blend(BxTPSegment& a, BxTPSegment& b, const BxBlendSettings& settings,
                  const BxFrontProgress* front, BxTPSegment& blend) noexcept;

// Overlap blend between a and b (each a line or an arc); as fillet_blend.
bool overlap_blend(BxTPSegment& a, BxTPSegment& b, const BxBlendSettings& settings,
                   const BxFrontProgress* front, BxTPSegment& blend) noexcept;

// The tolerance a blend of the corner between a and b may take: what merged
// lines on either side already stray from the programmed path is not its to
// use.
double blend_tolerance(const BxTPSegment& a, const BxTPSegment& b, double junction_deviation) noexcept;

// Whether s moves one of A, B, C, U, V, W. A fillet rounds XYZ only: such an
// axis would change its speed in a step at each end of the arc, where the
// overlap blend changes it smoothly.
bool moves_other_axis(const BxTPSegment& s) noexcept;

// Whether the running segment a can still slow to speed by the point
// distance before its end (decelerating at 90 % of its acceleration);
// max_accel stands in when a has no a_max.
bool can_slow_before(const BxTPSegment& a, double distance, double speed, const BxFrontProgress& front,
                     double max_accel) noexcept;

#pragma once
// A planned segment: the unit the per-cycle update interpolates. The executed
// history keeps the leading part of it (everything through tool_vector), so
// that part is a base record of its own and history copies slice cleanly.

#include <cstdint>
#include <limits>

#include "bxcore/types.h"
#include "planner/kinematics.h"

enum BxTPSegmentKind : int32_t {
  kSegLine = 0,
  kSegArc = 1,
  kSegDwell = 2,
  kSegFillet = 3,
  kSegOverlap = 4,
  kSegRigidTap = 5,
  kSegThread = 6,
};

enum BxTPMotionCode : int32_t {
  kMotionRapid = 0,
  kMotionFeed = 1,
  kMotionArc = 2,
  kMotionDwell = 3,
  kMotionProbe = 4,
  kMotionBlend = 5,  // only as reported by the history
  kMotionRigidTap = 6,
  kMotionThread = 7,
};

// An arc in its plane: around the centre (c1, c2) from radius r0 at the start
// to r1 at the end, the radius changing evenly with the angle, and climbing
// evenly with the angle along the plane's normal. An end off the start's
// circle makes it a spiral; the planner runs it as such, so its length, its
// tangents and its bend are the spiral's.
struct BxArcShape {
  int first = 0, second = 1, normal = 2;  // axis indexes
  double c1 = 0.0, c2 = 0.0;
  double r0 = 0.0, r1 = 0.0;
  double start_angle = 0.0;
  double sweep = 0.0;  // signed, counter-clockwise positive
  double normal_travel = 0.0;

  // The end lies off the start's circle by more than the rounding of its
  // coordinates: it runs as a spiral, not as a circle.
  bool is_spiral() const;
  // How fast the radius and the normal axis change per radian of travel.
  double radius_rate() const;
  double climb_rate() const;
  // Path length.
  double length() const;
  // The fraction of the sweep at fraction s of the length, which the arc's
  // length (as length() gives it) turns into a distance.
  double sweep_fraction(double s, double length) const;
  // Radius of curvature at the end whose radius is r (r0 or r1); the
  // smallest one along the arc is at its smaller radius.
  double bend_radius(double r) const;
};

// One half of an overlap blend.
struct BxTPSubCurve {
  uint8_t is_arc = 0;
  BxPose start;
  BxPose end;
  BxVec3 centre_offset{};  // centre minus this sub-curve's start
  uint8_t ccw = 0;
  int32_t plane = 0;
};

// The fields a history entry and the stop snapshot keep.
struct BxTPHistoryEntry {
  int32_t kind = kSegLine;
  BxPose start;
  BxPose line_start;
  uint8_t start_trimmed = 0;
  uint8_t corner_unblended = 0;
  BxPose end;
  double feed = 0.0;  // units per minute
  uint8_t rapid = 0;
  BxVec3 centre_offset{};
  uint8_t ccw = 0;
  int32_t plane = 0;
  double dwell_seconds = 0.0;
  BxVec3 fillet_centre{};
  BxVec3 fillet_normal{};
  BxVec3 fillet_radial{};
  double fillet_sweep = 0.0;
  double fillet_radius = 0.0;
  BxVec3 dir_in{};
  BxVec3 dir_out{};
  int32_t line = 0;
  int32_t motion_code = kMotionFeed;
  int32_t length_basis = 0;  // 0 XYZ, 1 ABC angles, 2 UVW
  uint8_t rotary_only = 0;
  BxPose work_offset;
  uint8_t probe = 0;
  uint8_t probe_toward = 1;
  int32_t probe_index = 0;
  BxTPSubCurve overlap_in;
  BxTPSubCurve overlap_out;
  double tangent_in[kBxAxisCount] = {};
  double tangent_out[kBxAxisCount] = {};
  double overlap_half_length = 0.0;
  double overlap_speed_cap = 0.0;  // 0: no cap
  uint8_t exact_stop = 0;
  double tolerance = -1.0;  // negative: none
  double length = 0.0;
  double spindle_rpm = 0.0;
  int32_t spindle_dir = 2;
  double css_speed = 0.0;
  double css_max_rpm = 0.0;
  int32_t coolant_word = 0;
  uint32_t synced_mask = 0;
  uint32_t synced_values = 0;
  uint8_t tcp_on = 0;
  BxVec3 tool_vector{};

  // What its poses stand for: tool-tip poses under tool-centre-point
  // control, else joint poses.
  BxKinFrame frame() const { return {tcp_on != 0, tool_vector}; }
  bool is_blend() const { return kind == kSegFillet || kind == kSegOverlap; }
  // The kind the history reports: 5 for blends, else the motion code.
  int32_t history_kind() const { return is_blend() ? kMotionBlend : motion_code; }

  // Path length by kind, from the current start and end.
  void compute_length();
  // Nine axes interpolated linearly; s outside 0..1 extrapolates.
  BxPose line_point(double s) const;
};

struct BxTPSegment : BxTPHistoryEntry {
  double v_entry = 0.0;
  double v_exit = 0.0;
  uint8_t open_corner = 0;
  // The machine comes to rest before this segment: a sharp corner that came
  // too late, at the end of what was planned, to slow down to its speed.
  uint8_t stop_before = 0;
  // How much of its length a blend took from its start.
  double start_trim = 0.0;
  double merge_deviation = 0.0;
  double v_max = 0.0;
  double a_max = 0.0;
  // Its own accelerations, before what the segments around it leave it
  // (a_max and a_cycle are the lower of the two).
  double a_own = 0.0;
  double a_own_cycle = 0.0;
  double neighbour_accel = std::numeric_limits<double>::infinity();
  uint8_t neighbours_known = 0;  // neighbour_accel was worked out for it once
  // Twice the braking at each segment's cycle acceleration over its length,
  // summed from an origin of the list to this segment's start (as
  // path_start sums lengths): how far the machine's speed squared falls
  // between two segments at a steady braking.
  double brake_room = 0.0;
  uint8_t runs_in = 0;  // a cycle may run on into it from the segment before
  // Re-planning caches: what the overrides leave alone is kept from the
  // last time the segment (or its corner) changed.
  double v_cap = 0.0;       // every speed cap but the feed (+inf: none)
  double a_cycle = 0.0;     // the acceleration the cycle runs it at
  double corner_cap = 0.0;  // the junction into this segment, from geometry
  double fwd_sq = 0.0;      // entry speed squared after the forward pass
  double plan_sq = 0.0;     // entry speed squared after both passes
  double near_sq = 0.0;     // entry speed squared of the near pass (scratch)
  uint8_t raised = 0;       // v_entry raised to what braking from now allows (2: the cycles' floor)
  // Path distance from an origin of the list to this segment's start, so
  // the distance known ahead of the machine costs no walk.
  double path_start = 0.0;
  // A blend's corner: where its incoming segment ended and its outgoing one
  // began before the blend trimmed them.
  BxPose blend_corner;
  // The junction into this segment, from the corners before it that a
  // cycle's travel crosses together with it (+inf: none).
  double turn_cap = std::numeric_limits<double>::infinity();
  // The same with every corner's turn counted whole, as if the cycle ran on
  // it from end to end: the bound of runs that turn one way and back.
  double whole_turn_cap = std::numeric_limits<double>::infinity();
  // How fast each axis moves per unit of path at the start and at the end
  // (rates_known: the segment moves and has them), kept from when its ends
  // last changed.
  double rate_in[kBxAxisCount] = {};
  double rate_out[kBxAxisCount] = {};
  uint8_t rates_known = 0;
  uint8_t bends = 0;       // the rates at its two ends differ
  uint16_t rate_axes = 0;  // bit i: axis i has a rate at one of its ends
  // The corner into this segment: the size of its turn and the acceleration
  // of the weakest axis it turns (+inf: none), kept with the caps above.
  double corner_turn = 0.0;
  double corner_accel = std::numeric_limits<double>::infinity();
  // An arc's shape (an overlap blend's: the shapes of its arc pieces, in
  // and out, and their lengths), kept with the rates: the cycles read the
  // points of a spiral from them without working them out again.
  BxArcShape arcs[2];
  double piece_length[2] = {};
  uint8_t arcs_kept = 0;
};

BxArcShape arc_shape(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw,
                     int plane);

// Point at fraction s of the length of an arc from start to end around start +
// centre_offset in plane; the axes off the plane move linearly.
BxPose arc_point(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane,
                 double s);
// The same with the arc's shape and length known.
BxPose arc_point(const BxPose& start, const BxPose& end, const BxArcShape& a, double length, double s);

// Signed sweep (radians) of an arc, as arc_sweep_between gives it: an end on
// the start (to within kArcClosure) sweeps a full turn.
double arc_sweep(const BxPose& start, const BxPose& end, const BxVec3& centre_offset, bool ccw, int plane);

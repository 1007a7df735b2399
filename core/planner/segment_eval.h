#pragma once
// Evaluation of planned segments: the pose at a fraction of any segment kind,
// the direction at either end, and the distance of a pose from a segment.
// The per-cycle update calls these for the running segment every cycle, so
// they are pure, noexcept and allocation-free. They take the history part of
// a segment, so history entries and stop snapshots evaluate the same way.

#include "bxcore/types.h"
#include "planner/segment.h"

// Pose at fraction s (0 at start, 1 at end; proportional to path length for
// lines, arcs and fillets). Lines, dwells and card-run cycles extrapolate
// outside 0..1; an overlap blend clamps.
BxPose point_at(const BxTPHistoryEntry& seg, double s) noexcept;

// XYZ on the fillet's circle; the other six axes linear from start to end.
BxPose fillet_point(const BxTPHistoryEntry& seg, double s) noexcept;

// The incoming half fading out while the outgoing half fades in: at s = 0 the
// blend's start, at s = 1 its end, tangent to both paths there.
BxPose overlap_point(const BxTPHistoryEntry& seg, double s) noexcept;

// point_at for a planned segment, from the arc shapes kept in it (as
// keep_arc_shapes left them when its ends last changed): the per-cycle path.
BxPose running_point(const BxTPSegment& seg, double s) noexcept;

// Keeps the shapes of a planned segment's arcs (an arc, an overlap blend's
// arc pieces) for running_point; called whenever its ends change.
void keep_arc_shapes(BxTPSegment& seg) noexcept;

// One half of an overlap blend at fraction s: an arc or a nine-axis line.
BxPose sub_curve_point(const BxTPSubCurve& curve, double s) noexcept;

// Euclidean distance over all nine axes (degrees counted like lengths).
double pose_distance(const BxPose& a, const BxPose& b) noexcept;

// Distance from p to the segment: exact for lines and dwells, the nearest of
// 65 evenly spaced samples for the other kinds.
double distance_to_point(const BxTPHistoryEntry& seg, const BxPose& p) noexcept;

// Nine-axis unit direction of travel at the start or the end. Lines: start to
// end; overlap blends: the stored tangents; arcs and fillets: the XYZ tangent
// with the other axes 0. False (out zeroed) when there is none, as for
// dwells, card-run cycles and zero-length moves.
bool unit_tangent(const BxTPHistoryEntry& seg, bool at_end, double out[kBxAxisCount]) noexcept;

// XYZ unit direction of travel at the start or the end; zero when it has none.
BxVec3 unit_tangent_xyz(const BxTPHistoryEntry& seg, bool at_end) noexcept;

// How fast each of the nine axes moves per unit of the segment's length at
// its start or its end: the XYZ tangent of arcs and fillets, the straight
// share of every other axis. Lines, arcs and fillets only; false otherwise.
bool path_rates(const BxTPHistoryEntry& seg, bool at_end, double out[kBxAxisCount]) noexcept;

// Start radius of an arc in its plane.
double arc_radius(const BxTPHistoryEntry& seg) noexcept;

// Axis indexes of an arc plane: 0 XY, 1 ZX, 2 YZ.
struct BxPlaneAxes {
  int first, second, normal;
};
BxPlaneAxes plane_axes_of(int plane) noexcept;

// Path tolerance of the corner between a and b: the smaller of their own
// tolerances (negative = none), else the configured junction deviation.
double corner_tolerance(const BxTPHistoryEntry& a, const BxTPHistoryEntry& b,
                        double junction_deviation) noexcept;

// True when one of A, B, C, U, V, W moves more than 0.001 in a and more than
// 0.001 in b, in opposite directions: such a corner is never run through.
bool reverses_other_axis(const BxTPHistoryEntry& a, const BxTPHistoryEntry& b) noexcept;

#pragma once
// How far an arc turns round its centre. The interpreter (soft limits,
// preview) and the planner (length, points, speed caps) all take an arc's
// sweep from here, so that they agree on which arcs are full circles.

// An end this close to the start along the circle (machine units) closes
// the circle. Far above the rounding of end minus centre against minus the
// centre offset (about 1e-12 at 10 m), far below any count a motor makes and
// any step a program writes, so a short arc never becomes a circle.
inline constexpr double kArcClosure = 1e-7;

// Signed sweep in radians (counter-clockwise positive) of an arc from the
// radius vector (s1, s2) of its start to (e1, e2) of its end, in the plane's
// (first, second) axis order. An end on the start's ray, to within
// kArcClosure along the circle, sweeps a full turn in the arc's direction;
// any other sweep lies strictly inside one turn. The turn is taken between
// the two vectors rather than as a difference of their angles, so a rounding
// never moves it across the half-turn seam and turns a circle into nothing.
double arc_sweep_between(double s1, double s2, double e1, double e2, bool ccw) noexcept;
